/*
 * Runs the receive side of the bus and the threads that handle what arrives. IpcReceiver opens
 * this client's channel and runs a loop in an async task; the loop reads in 2 s slices, drops
 * oversized or unparseable messages, counts the rest and passes them to IpcMsgHandler::Dispatch.
 * Dispatch drops packets through three filters, sends those that name a reply channel to the query
 * responder, and runs a registered handler on a WorkerThreads thread. WorkerThreads reaps finished
 * threads on each Spawn, starts no new ones once JoinAll has run, and detaches whatever is still
 * running at its deadline.
 */
#include "ipc/ipc_receiver.h"

#include <unistd.h>

#include <exception>

#include "common/log/install_logger.h"
#include "ipc/ipc_manager.h"
#include "ipc/ipc_query.h"

namespace ipc {

ChannelHolder::ChannelHolder(const std::string& name, bool global_, int mode) : global(global_), named(!name.empty()) {
  // An empty name opens no channel; callers test `connected` before they use `channel`.
  if (!named) return;
  channel = std::make_unique<shm::IpcChannel>(name, global);
  connected = channel->Connect(mode);
}

// --- WorkerThreads -------------------------------------------------------------------------------

WorkerThreads::~WorkerThreads() { JoinAll(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

// The caller must hold lock_. A thread sets `done` while it holds lock_, so a thread seen here as
// done has finished its work and only has to exit, which keeps the join short.
void WorkerThreads::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Each thread keeps an iterator to its own entry, so that entry must stay valid while other
// entries are added and erased. active_ is raised while lock_ is still held, and the thread needs
// lock_ to lower it, so the count never drops below zero.
bool WorkerThreads::Spawn(std::function<void()> fn) {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  ReapLocked();
  auto it = workers_.emplace(workers_.end());
  try {
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      // Everything fn throws is swallowed, so the done mark and the decrement of active_ always
      // happen.
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard g(lock_);
      it->done = true;
      --active_;
      cv_.notify_all();
    });
  } catch (...) {
    // When no thread can be created, the empty entry is removed and the caller gets false.
    workers_.erase(it);
    return false;
  }
  ++active_;
  return true;
}

size_t WorkerThreads::JoinAll(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  // The pool is closed before the wait, so no thread can start while JoinAll waits. The return
  // value is the number of entries not finished by the deadline.
  closed_ = true;
  cv_.wait_until(guard, deadline, [this] { return active_ == 0; });
  ReapLocked();
  const size_t left = workers_.size();
  // Past the deadline: the remaining threads own what they use (their packet and registration are
  // shared pointers) and end on their own; the list entries they write stay alive with this object.
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.detach();
  }
  return left;
}

size_t WorkerThreads::active() const {
  std::lock_guard guard(lock_);
  return active_;
}

// --- handlers ------------------------------------------------------------------------------------

bool IpcMsgHandler::Register(const MsgHandlerRegistration& record) {
  std::lock_guard guard(lock_);
  if (handlers_.count(record.msg_id) != 0) return false;
  handlers_.emplace(record.msg_id, std::make_shared<const MsgHandlerRegistration>(record));
  return true;
}

// Drops the packet if any filter gives a reason: the target type is not this client, a non-zero
// target pid is not this process, or the packet comes from this process and does not set
// handle_self_ipc. Only whether a reason exists is used here.
bool Filtered(const IpcPacketPtr& packet) {
  using Filter = std::function<std::optional<std::string>(const IpcPacket&)>;
  static const std::vector<Filter> filters = {
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (p.to == IpcManager::Instance().client_type()) return std::nullopt;
        return "Target client not matched.";
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        // An absent or zero target pid matches every process of the target type.
        const uint64_t to_pid = p.to_process_id.value_or(0);
        if (to_pid == 0 || to_pid == static_cast<uint64_t>(::getpid())) return std::nullopt;
        return "Target pid not matched.";
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (p.handle_self_ipc.value_or(false) ||
            p.from_process_id.value_or(0) != static_cast<uint64_t>(::getpid())) {
          return std::nullopt;
        }
        return "Skip self ipc message.";
      },
  };
  for (const auto& f : filters) {
    if (f(*packet)) return true;
  }
  return false;
}

void IpcMsgHandler::Dispatch(const IpcPacketPtr& packet) {
  if (Filtered(packet)) return;
  IpcManager& manager = IpcManager::Instance();
  // Any packet with a non-empty response_channel is handled as a query, whatever its msg_id.
  if (packet->response_channel && !packet->response_channel->empty()) {
    manager.responder()->Respond(packet);
    return;
  }
  std::shared_ptr<const MsgHandlerRegistration> entry;
  {
    std::lock_guard guard(lock_);
    auto it = handlers_.find(packet->msg_id);
    if (it == handlers_.end()) return;
    entry = it->second;
  }
  // The handler runs off the receive loop's thread, so a slow handler does not hold up receiving;
  // exceptions are logged, not passed on.
  const bool started = manager.workers().Spawn([entry, packet] {
    try {
      entry->handler(packet);
    } catch (const std::exception& e) {
      QLOG("ipc handler of msg_id {} failed: {}", packet->msg_id, e.what());
    } catch (...) {
      QLOG("ipc handler of msg_id {} failed", packet->msg_id);
    }
  });
  if (!started) QLOG("ipc handler thread for msg_id {} not started", packet->msg_id);
}

// --- receiver ------------------------------------------------------------------------------------

IpcReceiver::~IpcReceiver() {
  // The loop uses the channel, so it must finish before the channel is closed.
  if (loop_.valid()) loop_.wait();  // the loop uses the channel: it ends before the channel closes
  holder_.reset();
}

void IpcReceiver::Start() {
  const std::string name = ClientTypeName(IpcManager::Instance().client_type());
  // With no channel name the loop is never started, so WaitLoop returns true at once.
  if (name == "UNKNOWN") return;
  holder_ = std::make_unique<ChannelHolder>(name, IsProcessElevated(), shm::IpcChannel::kReceiver);
  loop_ = std::async(std::launch::async, [this] { Run(); });
}

void IpcReceiver::Interrupt() {
  // Wakes a Recv that is blocked, so Uninitialize does not have to wait out the 2 s slice.
  if (holder_ && holder_->channel) holder_->channel->InterruptRecv();
}

bool IpcReceiver::WaitLoop(std::chrono::steady_clock::time_point deadline) {
  if (!loop_.valid()) return true;
  return loop_.wait_until(deadline) == std::future_status::ready;
}

void IpcReceiver::Run() {
  IpcManager& manager = IpcManager::Instance();
  constexpr uint64_t kReceiveSliceMs = 2000;
  uint64_t lost = 0;
  for (;;) {
    std::vector<uint8_t> buffer;
    const auto started = std::chrono::steady_clock::now();
    if (holder_ && holder_->channel && holder_->connected) {
      buffer = holder_->channel->Recv(kReceiveSliceMs);
      // The channel's lost-message count is logged only when it changes.
      if (const uint64_t now_lost = holder_->channel->lost_messages(); now_lost != lost) {
        QLOG("ipc: channel {} lost messages ({} so far, {} reconnects)", holder_->channel->name(), now_lost,
             holder_->channel->reconnects());
        lost = now_lost;
      }
    }
    // Checked after every receive, so after Interrupt the loop returns without handling what it
    // read.
    if (manager.stopping()) return;
    if (buffer.empty()) {
      if (!(holder_ && holder_->connected)) {
        // No channel: keep the loop's rhythm instead of spinning, and notice the stopping flag.
        const auto until = started + std::chrono::milliseconds(kReceiveSliceMs);
        while (!manager.stopping() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      continue;
    }
    // The size is checked before any parsing, so an oversized buffer is never read as JSON.
    if (buffer.size() > kMaxReceivedPacketSize) {
      QLOG("ipc: message of {} bytes on channel {} is longer than a packet may be ({}); dropped unread",
           buffer.size(), holder_->channel->name(), kMaxReceivedPacketSize);
      continue;
    }
    auto packet = ParsePacket(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
    if (!packet) continue;
    // A packet without a send time is counted with latency 0.
    const uint64_t latency = packet->send_time_us ? LatencyUs(NowMicrosSinceEpoch(), *packet->send_time_us) : 0;
    manager.monitor()->CountRecv({packet->from, packet->to, packet->msg_id}, latency);
    // The packet is moved into a shared pointer so that the handler thread and Dispatch share one
    // copy.
    manager.handler()->Dispatch(std::make_shared<IpcPacket>(std::move(*packet)));
  }
}

}  // namespace ipc
