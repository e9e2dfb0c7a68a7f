// Queries over the bus: a packet with msg_id 9999 naming a private reply channel, and the responders
// that answer them.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ipc/ipc_packet.h"

namespace ipc {

// A default QueryResult holds kSendFailed, so a result that is never filled in reads as a failure.
enum class QueryStatus : int32_t { kOk = 0, kSendFailed = 2, kTimeout = 3, kStopping = 4 };

struct QueryResult {
  QueryStatus status = QueryStatus::kSendFailed;
  json reply;
};

struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};
void to_json(json& j, const QueryStopDownload& q);

using ResponderFn = std::function<json(const json&)>;

// query_id must equal the QueryId the asker passes, converted to int32; Respond looks it up in
// that form.
struct QueryResponderRegistration {
  int32_t query_id = 0;
  ResponderFn responder;
};

class IpcQuerier {
 public:
  static QueryResult DoQuery(int32_t to, QueryId query_id, const json& payload, uint64_t timeout_ms,
                             std::optional<bool> global = std::nullopt);

  // Runs DoQuery on its own thread. The future holds the reply only for kOk, and no value for any
  // other status or for any exception. Payload must convert to json.
  template <typename Reply = json, typename Payload = json>
  static std::future<std::optional<json>> Query(int32_t to, QueryId query_id, const Payload& payload,
                                                uint64_t timeout_ms, std::optional<bool> global = std::nullopt) {
    // Captures by copy because the task outlives this call.
    return std::async(std::launch::async, [=]() -> std::optional<json> {
      try {
        json j = payload;
        QueryResult r = DoQuery(to, query_id, j, timeout_ms, global);
        if (r.status == QueryStatus::kOk) return r.reply;
      } catch (...) {
      }
      return std::nullopt;
    });
  }
};

class IpcQueryResponser {
 public:
  bool Register(const QueryResponderRegistration& record);
  void Respond(const IpcPacketPtr& packet);

 private:
  std::mutex lock_;
  // Guarded by lock_. The entries point to const records, so a responder that is running keeps its
  // record after the lookup.
  std::map<int32_t, std::shared_ptr<const QueryResponderRegistration>> responders_;
};

}  // namespace ipc
