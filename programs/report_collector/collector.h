// A local report collector: listens on 127.0.0.1, takes the reporting SDK's framed requests apart
// (frame, socket package, RSA-wrapped session key, AES, gzip, request package, event records), records
// every accepted event as one JSON line, and answers as the real collector does - or misbehaves on
// purpose, by mode, so that the SDK's failure paths can be exercised over real TCP.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace report_collector {

// The private key that belongs to the SDK's built-in public key (a file of this source tree).
std::filesystem::path DefaultPrivateKeyFile();
std::string ReadFile(const std::filesystem::path& path);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One event record, every field of it.
struct ReceivedEvent {
  std::string event_code;
  int64_t event_time = 0;
  Pairs params;  // keys and values as sent (values escaped by the SDK)
  std::string reserved0, reserved1, reserved2, reserved10;
  int32_t reserved4 = 0;
  int8_t flag = 0;
  int16_t version = 0;
};

// One request, taken apart.
struct DecodedRequest {
  Pairs headers;
  std::string session_key;
  int32_t package_version = 0;
  std::string app_key;
  std::string sdk_version;
  std::string platform;
  std::vector<ReceivedEvent> events;
};

// Decodes one request frame with the collector's private key (PEM). Nothing, with a reason in `error`,
// when any layer is malformed.
std::optional<DecodedRequest> DecodeRequestFrame(std::string_view frame, const std::string& private_key_pem,
                                                 std::string* error);
// RSA PKCS#1 v1.5 decryption of a base64 "tly_key".
std::optional<std::string> UnwrapSessionKey(const std::string& wrapped, const std::string& private_key_pem);
// The reply frame: a ResponsePackage with `result` under "detail", in a reply packet, sealed with the
// session key, in a SocketResponsePackage, framed.
std::optional<std::string> BuildReplyFrame(int32_t result, const std::string& session_key);
// One JSON object per event: everything the record and its package hold. The collector adds "answer",
// the mode the request was answered in.
nlohmann::json EventToJson(const DecodedRequest& request, const ReceivedEvent& event);

enum class Mode {
  kNormal,   // result 0
  kRefuse,   // result -1
  kSilent,   // closes without answering
  kHang,     // keeps the connection open without answering
  kGarbage,  // answers random bytes
  kSlow,     // answers after a delay, in two segments
  kReset,    // resets the connection
  kFlood,    // answers more than a reply frame can hold
};
std::optional<Mode> ParseMode(std::string_view name);
const char* ModeName(Mode mode);

struct CollectorOptions {
  uint16_t port = 0;                   // 0: an ephemeral port
  std::filesystem::path events_file;    // JSON lines of accepted events; empty: kept in memory only
  std::filesystem::path requests_file;  // JSON lines of every decoded event, whatever the answer
  std::string private_key_pem;         // empty: the default key file
  Mode mode = Mode::kNormal;
  int fail_first = 0;                  // > 0: only the first N requests get `mode`, later ones kNormal
  int slow_ms = 1000;                  // delay of kSlow
  int hang_ms = 30000;                 // longest hold of kHang
};

class Collector {
 public:
  explicit Collector(CollectorOptions options);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  bool Start(std::string* error);
  // Closes the listener and every connection, joins every thread.
  void Stop();
  uint16_t port() const { return port_; }

  void SetMode(Mode mode, int fail_first = 0);
  // Requests received (whatever the answer) and events accepted.
  size_t requests() const;
  size_t undecodable() const;
  std::vector<nlohmann::json> events() const;
  // Waits until at least `count` events were accepted.
  bool WaitForEvents(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(int fd);
  void ReapConnections(bool all);
  bool Pause(std::chrono::milliseconds duration);  // false when stopping

  CollectorOptions options_;
  std::string private_key_pem_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::list<Connection> connections_;  // touched by the accept thread, and by Stop after joining it

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Mode mode_ = Mode::kNormal;
  int fail_left_ = 0;
  bool counted_ = false;
  size_t requests_ = 0;
  size_t undecodable_ = 0;
  std::vector<nlohmann::json> events_;
};

}  // namespace report_collector
