// The receiving side of the bus: the own channel's receive loop, the filters and the handlers of
// message ids, each handler call on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ipc/ipc_packet.h"
#include "ipc/shm/channel.h"

namespace ipc {

// A channel opened for one use: the receiver's own channel, one send, one query or one reply.
struct ChannelHolder {
  ChannelHolder(const std::string& name, bool global, int mode);
  std::unique_ptr<shm::IpcChannel> channel;  // null when the name is empty
  bool global = false;
  bool named = false;
  bool connected = false;
};

// The threads that run handlers and responders: counted, reaped as they end, and waited for (with a
// deadline) when the bus leaves.
class WorkerThreads {
 public:
  ~WorkerThreads();
  // Runs `fn` on a new thread; false when the thread cannot be made or the group is closed.
  bool Spawn(std::function<void()> fn);
  // Closes the group and waits until every thread has ended or the deadline has passed; threads that
  // are still running then are detached and keep what they hold alive. Returns how many were left.
  size_t JoinAll(std::chrono::steady_clock::time_point deadline);
  size_t active() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void ReapLocked();
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::list<Worker> workers_;
  size_t active_ = 0;
  bool closed_ = false;
};

using MsgHandlerFn = std::function<bool(IpcPacketPtr)>;

struct MsgHandlerRegistration {
  int32_t msg_id = 0;
  MsgHandlerFn handler;
};

class IpcMsgHandler {
 public:
  bool Register(const MsgHandlerRegistration& record);
  void Dispatch(const IpcPacketPtr& packet);

 private:
  std::mutex lock_;
  std::map<int32_t, std::shared_ptr<const MsgHandlerRegistration>> handlers_;
};

// True when a filter rejects the packet (another client type, another process, or our own packet).
bool Filtered(const IpcPacketPtr& packet);

// Largest message the receive loop reads as a packet. The bus carries commands and states a few
// kilobytes long; a longer message on a process's own channel is dropped unread, so that nobody can
// hold the loop, and the messages queued behind it, for seconds with texts to parse.
inline constexpr size_t kMaxReceivedPacketSize = 1u << 20;

class IpcReceiver {
 public:
  ~IpcReceiver();
  void Start();
  // The receive loop; ends when the bus is stopping.
  void Run();
  // Wakes the loop from its wait for a message; with the bus stopping, it ends at once.
  void Interrupt();
  // Whether the loop task has ended (or never started) by `deadline`.
  bool WaitLoop(std::chrono::steady_clock::time_point deadline);

 private:
  std::unique_ptr<ChannelHolder> holder_;
  std::future<void> loop_;
};

}  // namespace ipc
