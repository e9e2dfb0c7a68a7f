/*
 * Keeps each channel's client-update reply as JSON text in the value column of a configs-shaped
 * table, keyed by channel id, and hands it back only when the cache may steer the process.
 * Separately, it sets one registry bit per known edition, at most once per process.
 */
#include "tool/oem_table.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <map>

#include "common/log/install_logger.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "common/security_util.h"
#include "platform/file.h"
#include "platform/registry.h"

namespace oem {

std::string ClientUpdateInfoKey(uint64_t channel_id) {
  return fmt::format("oem.channel.client_update_info.{}", channel_id);
}

OemTable::OemTable() { Open(LocalDbPath("OTable.db"), config_table::kConfigsCreate); }

// Open checked the files when it opened them (an elevated process opens no other); they are checked
// again before a list steers the run.
bool OemTable::CacheTrusted() const {
  if (!IsProcessElevated()) return true;
  return is_open() && LocalDbTrusted(LocalDbPath("OTable.db"));
}

// The text sits in the row's value column, written unencrypted by SetClientUpdateInfo. It is
// converted through the type's JSON reader, so a malformed or ill-shaped entry yields nothing
// rather than an exception.
std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel_id) {
  if (!is_open() || !CacheTrusted()) return std::nullopt;
  auto row = Get(ClientUpdateInfoKey(channel_id));
  if (!row) return std::nullopt;
  try {
    return nlohmann::json::parse(row->value).get<data::ClientUpdateInfo>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void OemTable::SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info) {
  std::string text;
  try {
    // dump with the default strict error handler throws on a string that is not valid UTF-8; such
    // an entry is not written.
    text = nlohmann::json(info).dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  Replace({ClientUpdateInfoKey(channel_id), text, false, ""});
}

}  // namespace oem

namespace {

std::atomic<bool> g_counter_handled{false};

const std::map<std::string, uint64_t>& OemCounterBits() {
  static const std::map<std::string, uint64_t> bits = {{"pmo", 1}, {"ovq", 2}, {"Ravel", 4}, {"hublogame", 8}};
  return bits;
}

}  // namespace

void UpdateOemCounter(const std::string& edition) {
  // The flag is raised before the edition is looked up, so even an unknown edition uses up the one
  // call.
  if (g_counter_handled.exchange(true)) return;
  const auto& bits = OemCounterBits();
  const auto it = bits.find(edition);
  if (it == bits.end()) return;
  const std::string key = MultiInst::Instance().GetRegistryKey(kModuleData);
  // Missing, unreadable or stored with another type: 0 (the write below makes it a REG_QWORD).
  const auto old = static_cast<uint64_t>(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "OemCounter", 0));
  // Example: with 5 stored (pmo and Ravel), edition ovq (2) writes 7; edition pmo finds bit 1
  // already set and writes nothing.
  if (old & it->second) return;
  WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "OemCounter", static_cast<int64_t>(old | it->second));
}

void ResetOemCounterForTesting() { g_counter_handled = false; }
