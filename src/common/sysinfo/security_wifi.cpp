/*
 * Reads the recorded security-software type from the registry and caches it in an atomic. In the
 * store client it also starts one detached measurement per process, which writes the type under
 * the product's base key. The measurement lists the antivirus display names and sums the table
 * codes of the products found; the SSID is read separately from the wireless LAN service.
 */
#include "common/sysinfo/security_wifi.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <thread>

#include "base/never_destroyed.h"
#include "common/log/install_logger.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "common/string_util.h"
#include "common/module_version.h"
#include "platform/security_center.h"

namespace {

struct SecurityRow {
  const char* text;
  int32_t code;
};
// The codes are distinct powers of ten, so each product found sets its own decimal digit of the
// sum.
constexpr SecurityRow kSecurityTable[] = {
    {"瑞星", 1000}, {"金山", 100}, {"Sentor", 1}, {"Orvel", 10}, {"火绒", 10000},
};

std::atomic<int32_t> g_security_type{-1};

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// State of the store client's measuring thread; never destroyed (the thread is detached).
std::once_flag& MeasureOnce() {
  static base::NeverDestroyed<std::once_flag> once;
  return *once;
}

}  // namespace

bool IsRunningExecutable(const std::string& name) {
  return LowerAscii(GetExecutableName()).find(LowerAscii(name)) != std::string::npos;
}

std::optional<std::vector<std::string>> QueryAntivirusDisplayNames() {
  auto names = platform::QueryAntivirusProducts();
  if (!names) return std::nullopt;
  std::vector<std::string> out;
  for (auto& n : *names) {
    if (!n.empty()) out.push_back(n);
  }
  return out;
}

int32_t SecuritySoftwareCode(const std::vector<std::string>& display_names) {
  int32_t sum = 0;
  std::set<int32_t> counted;
  for (const auto& name : display_names) {
    for (const auto& row : kSecurityTable) {
      if (name.find(row.text) == std::string::npos) continue;
      // Each name counts for its first matching row, and each code is added once: names matching
      // the rows of 1 and 100 give 101, and two names matching the row of 10 give 10.
      if (counted.insert(row.code).second) sum += row.code;
      break;
    }
  }
  return sum;
}

void ClassifySecuritySoftware() {
  auto names = QueryAntivirusDisplayNames();
  if (!names) return;  // a failed query is no measurement
  WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "SecuritySoftwareType",
                     SecuritySoftwareCode(*names));
}

int32_t GetSecuritySoftwareType() {
  const int32_t cached = g_security_type.load();
  if (cached != -1) return cached;
  if (IsRunningExecutable("QuenlixStore.exe")) {
    // The measurement starts only in the store client, once per process, and is not awaited: this
    // call answers with what the registry held before it.
    std::call_once(MeasureOnce(), [] { std::thread(ClassifySecuritySoftware).detach(); });
  }
  const std::string& key = MultiInst::Instance().base_key();
  // A missing value answers 0 and is not cached, so a later call can see a measurement written
  // since; a cached value hides later ones until the reset.
  if (!HasRegistryQword(key, "SecuritySoftwareType")) return 0;
  const int32_t v = static_cast<int32_t>(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "SecuritySoftwareType", 0));
  g_security_type.store(v);
  return v;
}

void ResetSecuritySoftwareCacheForTesting() { g_security_type.store(-1); }

std::string WifiSsid() {
  platform::WlanResult r = platform::QueryWlanInterfaces();
  if (r.open_error != 0) {
    QLOG("WlanOpenHandle failed with error: {}", r.open_error);
    return {};
  }
  if (r.enum_error != 0) {
    QLOG("WlanEnumInterfaces failed with error: {}", r.enum_error);
    return {};
  }
  std::string answer;
  for (const auto& i : r.interfaces) {
    if (!i.connected) continue;
    if (i.query_error != 0) {
      QLOG("WlanQueryInterface failed with error: {}", i.query_error);
      continue;
    }
    // Later connected interfaces overwrite earlier ones, so the last one that answers wins; the
    // round trip through UTF-16 makes its text valid UTF-8.
    answer = WideToUtf8(Utf8ToWide(i.ssid));
  }
  return answer;
}
