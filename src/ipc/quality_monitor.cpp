/*
 * Counts sends (total and successes) and receives (count and mean latency) per (from, to, msg_id)
 * key, under one mutex, with at most kMaxStatisticsKeys keys per map. Each save first loads the
 * stored totals and deletes them from the current store, merges them into the live map, and writes
 * the result back as one JSON text. The text is an array of [key object, value object] pairs.
 * Parsing all-or-nothing rejects a text with any malformed entry.
 */
#include "ipc/quality_monitor.h"

#include <nlohmann/json.hpp>

#include "common/log/install_logger.h"
#include "common/registry_util.h"
#include "ipc/ipc_packet.h"

namespace ipc {
namespace {

// Guards only the swap and copy of g_store; callers keep their own shared_ptr, so a store replaced
// during a save stays alive until that save ends.
std::mutex g_store_lock;
std::shared_ptr<StatisticsStore> g_store = std::make_shared<RegistryStatisticsStore>();

const char* kSendValue = "ipc_send_analysis";
const char* kRecvValue = "ipc_recv_analysis";

// Mean of n values averaging a and m values averaging b, truncated: n=3, a=10, m=1, b=30 gives
// (30+30)/4 = 15.
uint64_t WeightedMean(uint64_t n, uint64_t a, uint64_t m, uint64_t b) {
  // Wide arithmetic: totals times averages must not overflow.
  const unsigned __int128 sum = static_cast<unsigned __int128>(n) * a + static_cast<unsigned __int128>(m) * b;
  const unsigned __int128 count = static_cast<unsigned __int128>(n) + m;
  return count == 0 ? 0 : static_cast<uint64_t>(sum / count);
}

json KeyJson(const IpcStatKey& k) { return json{{"from", k.from}, {"msg_id", k.msg_id}, {"to", k.to}}; }

bool ReadKey(const json& j, IpcStatKey& k) {
  if (!j.is_object()) return false;
  for (const char* name : {"from", "msg_id", "to"}) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer()) return false;
  }
  k.from = j["from"].get<int32_t>();
  k.msg_id = j["msg_id"].get<int32_t>();
  k.to = j["to"].get<int32_t>();
  return true;
}

bool ReadU64(const json& j, const char* name, uint64_t& out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return false;
  out = it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(it->get<int64_t>());
  return true;
}

// One malformed entry empties the whole result rather than keeping a partial map; a key given
// twice keeps its last value.
template <typename Map, typename ReadValue>
Map ParseEntries(const std::string& text, ReadValue read_value) {
  Map map;
  auto j = ParseForeignJson(text);
  if (!j || !j->is_array()) return {};
  for (const auto& e : *j) {
    IpcStatKey key;
    typename Map::mapped_type value;
    if (!e.is_array() || e.size() < 2 || !ReadKey(e[0], key) || !e[1].is_object() || !read_value(e[1], value)) {
      return {};
    }
    map[key] = value;
  }
  return map;
}

// The live entry of a key; a new one only while the map holds fewer than kMaxStatisticsKeys.
template <typename Map>
typename Map::mapped_type* Entry(Map& map, const IpcStatKey& key, bool& full_logged, const char* what) {
  // The full-map message is logged once per map of each monitor; after that, new keys are dropped
  // silently.
  auto it = map.find(key);
  if (it != map.end()) return &it->second;
  if (map.size() >= kMaxStatisticsKeys) {
    if (!full_logged) {
      QLOG("ipc: {} statistics hold {} kinds of message; from ({}, {}, {}) on, new kinds are not counted", what,
           map.size(), key.from, key.to, key.msg_id);
      full_logged = true;
    }
    return nullptr;
  }
  return &map[key];
}

}  // namespace

std::optional<std::string> RegistryStatisticsStore::Read(const std::string& value_name) {
  // Used as the read default so that a missing value can be told apart from a stored empty one.
  static const std::string kMissing("\x01missing");
  std::string text = ReadRegistryString(platform::HKEY_CURRENT_USER, key_, value_name, kMissing);
  if (text == kMissing) return std::nullopt;
  return text;
}

bool RegistryStatisticsStore::Write(const std::string& value_name, const std::string& text) {
  return WriteRegistryString(platform::HKEY_CURRENT_USER, key_, value_name, text);
}

void RegistryStatisticsStore::Delete(const std::string& value_name) { DeleteRegistryValues(key_, {value_name}); }

void SetStatisticsStore(std::shared_ptr<StatisticsStore> store) {
  std::lock_guard guard(g_store_lock);
  g_store = std::move(store);
}

std::shared_ptr<StatisticsStore> GetStatisticsStore() {
  std::lock_guard guard(g_store_lock);
  return g_store;
}

// Example: now 5,000,000 and sent 4,000,000 give 1,000,000; a zero send time or one at or after
// now gives 0.
uint64_t LatencyUs(uint64_t now_us, uint64_t send_time_us) {
  if (send_time_us == 0 || send_time_us >= now_us) return 0;
  const uint64_t d = now_us - send_time_us;
  return d > kMaxLatencyUs ? kMaxLatencyUs : d;
}

void IpcQualityMonitor::CountSend(const IpcStatKey& key, bool success) {
  std::lock_guard guard(lock_);
  auto* s = Entry(send_, key, send_full_logged_, "send");
  if (s == nullptr) return;
  ++s->total;
  if (success) ++s->success;
}

void IpcQualityMonitor::CountRecv(const IpcStatKey& key, uint64_t latency_us) {
  std::lock_guard guard(lock_);
  auto* r = Entry(recv_, key, recv_full_logged_, "receive");
  if (r == nullptr) return;
  // Running mean over the count before the increment: total 3 with avg 10 and a latency of 30 give
  // avg 15, then total 4.
  r->avg_cost = WeightedMean(r->total, r->avg_cost, 1, latency_us);
  ++r->total;
}

IpcQualityMonitor::SendMap IpcQualityMonitor::send_statistics() const {
  std::lock_guard guard(lock_);
  return send_;
}

IpcQualityMonitor::RecvMap IpcQualityMonitor::recv_statistics() const {
  std::lock_guard guard(lock_);
  return recv_;
}

std::string IpcQualityMonitor::SendText(const SendMap& map) {
  json arr = json::array();
  for (const auto& [k, v] : map) arr.push_back(json::array({KeyJson(k), json{{"success", v.success}, {"total", v.total}}}));
  return arr.dump();
}

std::string IpcQualityMonitor::RecvText(const RecvMap& map) {
  json arr = json::array();
  for (const auto& [k, v] : map) arr.push_back(json::array({KeyJson(k), json{{"avg_cost", v.avg_cost}, {"total", v.total}}}));
  return arr.dump();
}

IpcQualityMonitor::SendMap IpcQualityMonitor::ParseSend(const std::string& text) {
  return ParseEntries<SendMap>(text, [](const json& j, IpcSendStat& v) {
    return ReadU64(j, "success", v.success) && ReadU64(j, "total", v.total);
  });
}

IpcQualityMonitor::RecvMap IpcQualityMonitor::ParseRecv(const std::string& text) {
  return ParseEntries<RecvMap>(text, [](const json& j, IpcRecvStat& v) {
    return ReadU64(j, "avg_cost", v.avg_cost) && ReadU64(j, "total", v.total);
  });
}

// Reading then deleting moves the stored totals out, so the following save writes them back merged
// once rather than adding them again. A missing value becomes a text that parses to no entries.
IpcQualityMonitor::SendMap IpcQualityMonitor::LoadSendStatistics() {
  auto store = GetStatisticsStore();
  if (!store) return {};
  SendMap map = ParseSend(store->Read(kSendValue).value_or("DEFAULT_VALUE"));
  store->Delete(kSendValue);
  return map;
}

IpcQualityMonitor::RecvMap IpcQualityMonitor::LoadRecvStatistics() {
  auto store = GetStatisticsStore();
  if (!store) return {};
  RecvMap map = ParseRecv(store->Read(kRecvValue).value_or("DEFAULT_VALUE"));
  store->Delete(kRecvValue);
  return map;
}

void IpcQualityMonitor::SaveSendStatistics() {
  auto store = GetStatisticsStore();
  if (!store) return;
  const SendMap loaded = LoadSendStatistics();
  std::string text;
  {
    std::lock_guard guard(lock_);
    // This run's kinds first; stored ones only while there is room.
    for (const auto& [k, v] : loaded) {
      auto it = send_.find(k);
      if (it == send_.end()) {
        // The map is already at its bound, so stored kinds not seen this run are dropped; kinds
        // already live still take their stored counts.
        if (send_.size() >= kMaxStatisticsKeys) continue;
        it = send_.emplace(k, IpcSendStat{}).first;
      }
      it->second.total += v.total;
      it->second.success += v.success;
    }
    text = SendText(send_);
  }
  store->Write(kSendValue, text);
}

void IpcQualityMonitor::SaveRecvStatistics() {
  auto store = GetStatisticsStore();
  if (!store) return;
  const RecvMap loaded = LoadRecvStatistics();
  std::string text;
  {
    std::lock_guard guard(lock_);
    for (const auto& [k, v] : loaded) {
      auto it = recv_.find(k);
      if (it == recv_.end()) {
        if (recv_.size() >= kMaxStatisticsKeys) continue;
        it = recv_.emplace(k, IpcRecvStat{}).first;
      }
      // Merges the two averages weighted by their counts: live total 4 at 15 and stored total 6 at
      // 20 give (60+120)/10 = 18, total 10.
      it->second.avg_cost = WeightedMean(it->second.total, it->second.avg_cost, v.total, v.avg_cost);
      it->second.total += v.total;
    }
    text = RecvText(recv_);
  }
  store->Write(kRecvValue, text);
}

}  // namespace ipc
