/*
 * Runs both ends of a bus query. On the asking side, DoQuery wraps the query id and payload in a
 * msg_id 9999 packet that names a new reply channel "<exe>-<GUID>". It opens that channel for
 * receiving before it sends, then polls the channel until a reply arrives, the process stops or
 * the deadline passes. On the answering side, Respond checks the query id, looks up the registered
 * responder under the lock and runs it on a worker thread, which sends the answer's JSON text,
 * NUL-terminated, to the named channel. The first registration for an id wins.
 */
#include "ipc/ipc_query.h"

#include <chrono>
#include <exception>
#include <limits>

#include "common/log/install_logger.h"
#include "ipc/ipc_manager.h"
#include "ipc/ipc_receiver.h"

namespace ipc {

// Without a channel id, the query payload is JSON null, not an empty object.
void to_json(json& j, const QueryStopDownload& q) {
  if (q.channel_id) {
    j = json{{"channel_id", *q.channel_id}};
  } else {
    j = nullptr;
  }
}

QueryResult IpcQuerier::DoQuery(int32_t to, QueryId query_id, const json& payload, uint64_t timeout_ms,
                                std::optional<bool> global) {
  IpcManager& m = IpcManager::Instance();
  auto packet = std::make_shared<IpcPacket>(m.client_type(), to, kQueryMsgId,
                                            json{{"query_id", static_cast<int32_t>(query_id)}, {"data", payload}},
                                            false);
  packet->uac = IsProcessElevated();
  packet->response_channel = GetExecutableName() + "-" + NewGuidString();
  if (m.stopping()) return {QueryStatus::kStopping, nullptr};

  // The reply channel is opened before Send, so a fast reply cannot arrive before anyone is
  // listening. Its namespace follows the packet's uac flag, and the responder uses the same flag
  // to open its sender.
  ChannelHolder reply(*packet->response_channel, packet->uac.value_or(true), shm::IpcChannel::kReceiver);
  if (!Send(packet, global)) return {QueryStatus::kSendFailed, nullptr};

  // The deadline is checked only after each receive. A query can therefore run up to about one
  // 1000 ms slice past timeout_ms, and a timeout of 0 still gets one attempt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<uint8_t> buffer;
    if (reply.connected) {
      buffer = reply.channel->Recv(1000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (m.stopping()) return {QueryStatus::kStopping, nullptr};
    if (!buffer.empty()) {
      std::string_view text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
      if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
      auto j = ParseForeignJson(text);
      // A reply that is not JSON, or is nested too deeply, throws instead of returning a status;
      // IpcQuerier::Query catches the throw and yields no value.
      if (!j) throw std::runtime_error("query reply is not JSON");
      return {QueryStatus::kOk, std::move(*j)};
    }
    if (std::chrono::steady_clock::now() > deadline) return {QueryStatus::kTimeout, nullptr};
  }
}

bool IpcQueryResponser::Register(const QueryResponderRegistration& record) {
  std::lock_guard guard(lock_);
  // A second registration for the same query_id returns false and leaves the first in place.
  if (responders_.count(record.query_id) != 0) return false;
  responders_.emplace(record.query_id, std::make_shared<const QueryResponderRegistration>(record));
  return true;
}

void IpcQueryResponser::Respond(const IpcPacketPtr& packet) {
  const json& d = packet->data;
  if (!d.is_object()) return;
  auto qid = d.find("query_id");
  auto qdata = d.find("data");
  // Drops the packet without an answer unless data is an object with an integer query_id and a
  // data key; the asker then times out.
  if (qid == d.end() || qdata == d.end() || !qid->is_number_integer()) return;
  // A peer's number: one that does not fit a query id is refused, never cut down to another id.
  int32_t query_id = 0;
  if (qid->is_number_unsigned()) {
    const auto v = qid->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return;
    query_id = static_cast<int32_t>(v);
  } else {
    const auto v = qid->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return;
    query_id = static_cast<int32_t>(v);
  }
  std::shared_ptr<const QueryResponderRegistration> entry;
  {
    std::lock_guard guard(lock_);
    auto it = responders_.find(query_id);
    if (it == responders_.end()) return;
    // Copies the shared pointer under the lock, so the worker keeps the registration alive without
    // holding the lock.
    entry = it->second;
  }
  json query = *qdata;
  // The worker takes copies of the entry, the packet and the query, so it depends on nothing owned
  // by the caller.
  const bool started = IpcManager::Instance().workers().Spawn([entry, packet, query = std::move(query)] {
    const bool global = packet->uac.value_or(true);
    const std::string name = packet->response_channel.value_or("");
    if (name.empty()) return;
    ChannelHolder reply(name, global, shm::IpcChannel::kSender);
    // Checked after the sender channel is opened, so a shutdown that begins meanwhile still stops
    // the responder from running.
    if (IpcManager::Instance().stopping()) return;
    json answer;
    try {
      answer = entry->responder(query);
    } catch (const std::exception& e) {
      QLOG("ipc responder of query {} failed: {}", entry->query_id, e.what());
      return;
    } catch (...) {
      QLOG("ipc responder of query {} failed", entry->query_id);
      return;
    }
    // Uses the same UTF-8 replacement and trailing NUL as PacketWireText; DoQuery cuts the reply
    // at that NUL.
    std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    if (reply.connected) reply.channel->Send(0, text.data(), text.size());
  });
  // When the pool is closed or no thread can be made, the query goes unanswered and the asker
  // times out.
  if (!started) QLOG("ipc responder thread for query {} not started", query_id);
}

}  // namespace ipc
