// Send and receive statistics of the bus, per (from, to, msg_id); added at shutdown to the totals of
// earlier runs that the current user's registry keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ipc {

struct IpcStatKey {
  int32_t from = 0;
  int32_t to = 0;
  int32_t msg_id = 0;
  bool operator==(const IpcStatKey&) const = default;
};

struct IpcStatKeyHash {
  size_t operator()(const IpcStatKey& k) const noexcept {
    uint64_t h = static_cast<uint32_t>(k.from);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(k.to);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(k.msg_id);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

struct IpcSendStat {
  uint64_t total = 0;
  uint64_t success = 0;
};

struct IpcRecvStat {
  uint64_t total = 0;
  uint64_t avg_cost = 0;
};

// Where the totals are kept: REG_SZ values under the product's base key in the user's hive. The
// process frame installs the registry-backed store; without one the totals are not kept.
class StatisticsStore {
 public:
  virtual ~StatisticsStore() = default;
  virtual std::optional<std::string> Read(const std::string& value_name) = 0;
  virtual bool Write(const std::string& value_name, const std::string& text) = 0;
  virtual void Delete(const std::string& value_name) = 0;
};

// The values under HKEY_CURRENT_USER\<key> of the prefix registry.
class RegistryStatisticsStore : public StatisticsStore {
 public:
  explicit RegistryStatisticsStore(std::string key = "SOFTWARE\\Halvern\\Quenlix") : key_(std::move(key)) {}
  std::optional<std::string> Read(const std::string& value_name) override;
  bool Write(const std::string& value_name, const std::string& text) override;
  void Delete(const std::string& value_name) override;

 private:
  std::string key_;
};

// The store in use: a `RegistryStatisticsStore` of the plain product key until the process frame
// sets the one of its instance (multi-instance mode has a key of its own); null keeps nothing.
void SetStatisticsStore(std::shared_ptr<StatisticsStore> store);
std::shared_ptr<StatisticsStore> GetStatisticsStore();

// Latencies above this count as this (a clock step would otherwise weigh like years of delay).
inline constexpr uint64_t kMaxLatencyUs = 3600ull * 1000 * 1000;
// Latency of a packet sent at `send_time_us` and received at `now_us`: 0 when the sender's time lies
// ahead (clock stepped), capped at kMaxLatencyUs.
uint64_t LatencyUs(uint64_t now_us, uint64_t send_time_us);

// Most kinds of message (keys) each statistics map holds, live and saved. The product's processes
// exchange a few dozen kinds; a peer that sends packets of ever new kinds must not make the maps, or
// the registry values they are saved to, grow with it: past the bound, new kinds are not counted.
inline constexpr size_t kMaxStatisticsKeys = 256;

class IpcQualityMonitor {
 public:
  using SendMap = std::unordered_map<IpcStatKey, IpcSendStat, IpcStatKeyHash>;
  using RecvMap = std::unordered_map<IpcStatKey, IpcRecvStat, IpcStatKeyHash>;

  void CountSend(const IpcStatKey& key, bool success);
  void CountRecv(const IpcStatKey& key, uint64_t latency_us);

  void SaveSendStatistics();
  void SaveRecvStatistics();
  SendMap LoadSendStatistics();
  RecvMap LoadRecvStatistics();

  SendMap send_statistics() const;
  RecvMap recv_statistics() const;

  static std::string SendText(const SendMap& map);
  static std::string RecvText(const RecvMap& map);
  static SendMap ParseSend(const std::string& text);
  static RecvMap ParseRecv(const std::string& text);

 private:
  mutable std::mutex lock_;
  SendMap send_;
  RecvMap recv_;
  bool send_full_logged_ = false;
  bool recv_full_logged_ = false;
};

}  // namespace ipc
