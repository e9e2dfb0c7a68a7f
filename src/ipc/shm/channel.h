// A named broadcast channel between processes: many writers, many receivers, each receiver reading
// every message once. Messages up to 64 bytes travel in one queue slot; longer ones in a chunk of the
// shared chunk store, or as 64-byte fragments when no chunk is free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/shm/shm_objects.h"
#include "ipc/shm/slot_layout.h"

namespace ipc::shm {

// Most bytes of partly received fragmented messages one thread keeps.
inline constexpr size_t kMaxRecvCacheBytes = 64u << 20;

std::string QueueObjectName(const std::string& name);  // "__QU_CONN__64__8__" + name

// Makes the process-wide objects of the channel layer (connection counter, chunk stores), so that an
// object made after this call, and relying on them in its destructor, is destroyed before them.
void InitProcessObjects();

// Bytes of partly received messages the calling thread keeps.
size_t ThreadRecvCacheBytes();

class IpcChannel {
 public:
  enum Mode { kSender = 0, kReceiver = 1 };

  IpcChannel(std::string name, bool global);
  ~IpcChannel();
  IpcChannel(const IpcChannel&) = delete;
  IpcChannel& operator=(const IpcChannel&) = delete;

  bool Connect(int mode);
  void Disconnect();
  // Time-out 0: one attempt per fragment, then a forced push. Otherwise waits up to the time-out for
  // a free slot before forcing.
  bool Send(uint64_t timeout_ms, const void* data, size_t size);
  // One whole message; empty on time-out or failure.
  std::vector<uint8_t> Recv(uint64_t timeout_ms);
  // Ends a wait of `Recv` on another thread at once, and every later one: the receiver is closing.
  void InterruptRecv();

  const std::string& name() const { return name_; }
  uint32_t connection_id() const { return conn_id_; }
  uint32_t receiver_id() const { return receiver_id_; }
  bool has_queue() const { return queue_ != nullptr; }
  ChannelQueue* queue() const { return queue_; }
  // Messages this receiver is known to have lost (evicted, overwritten, abandoned claims).
  uint64_t lost_messages() const { return lost_; }
  // Times this receiver was dropped from the channel and connected again.
  uint64_t reconnects() const { return reconnects_; }

 private:
  bool PushFragment(uint64_t timeout_ms, uint32_t msg_id, int32_t remain, const void* data, size_t length,
                    bool storage);
  // One pop with the recovery of a receiver that fell behind; true when `out` holds a record.
  bool TryPop(SlotMessage& out);
  bool PopOnce(SlotMessage& out);  // TryPop's steps, run under the queue's guard
  template <typename Body>
  bool OnQueue(Body&& body);
  uint32_t ReadersNow();  // the connection mask; 0 when the queue faulted
  // Takes a receiver place again after this end lost its own; false when every place is taken.
  bool Reconnect();
  // Maps the channel's queue into `mem` and sets its head up; null when there is none to use (logged).
  ChannelQueue* OpenQueue(SharedMemoryHandle& mem);
  // After a receive whose wait ran out, at most once per kQueueLookInterval: when the queue's name
  // names another file now, or none, opens the channel's objects again and takes a receiver place in
  // the queue at the name.
  void FollowReplacedQueue();
  Waiter& ConnectionWaiter();
  Waiter& WriteWaiter();

  std::string name_;
  bool global_;
  uint32_t conn_id_ = 0;
  Waiter cc_waiter_, wt_waiter_, rd_waiter_;
  SharedMemoryHandle msg_counter_;
  uint32_t receiver_id_ = 0;
  bool receiving_ = false;     // connected as receiver, whether or not it holds a place right now
  bool place_wanted_ = false;  // dropped and found every place taken (logged once)
  SharedMemoryHandle queue_mem_;
  std::string queue_key_;  // the queue's kernel name: its key among stuck locks and claims
  ChannelQueue* queue_ = nullptr;
  uint32_t cursor_ = 0;
  bool sending_ = false;
  std::atomic<bool> closing_{false};  // disconnected since the last connect
  uint64_t lost_ = 0;
  uint64_t reconnects_ = 0;
  std::optional<std::pair<uint32_t, std::chrono::steady_clock::time_point>> stalled_;
  bool queue_fault_logged_ = false;
  std::chrono::steady_clock::time_point queue_looked_{};  // the receiver's last look at the queue's name
  // Orders `InterruptRecv` (another thread) and the read waiter's opening again; an interrupt stays.
  std::mutex interrupt_lock_;
  bool interrupted_ = false;
};

}  // namespace ipc::shm
