#include "ipc/shm/channel.h"

#include <algorithm>
#include <deque>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log/install_logger.h"
#include "ipc/shm/chunk_storage.h"
#include "ipc/shm/slot_queue.h"

namespace ipc::shm {
namespace {

// One TryPop call handles at most this many lost slots, reconnects and skips before it reports nothing
// to read: four times the queue's slots, so that a receiver can skip a whole overwritten queue and
// still return, and a queue that keeps changing under it never holds the caller forever.
constexpr int kMaxPopTurns = 4 * static_cast<int>(kSlotCount);

// A sender finding the queue full, and a receiver finding it empty, yield this many times before they
// sleep on the channel's waiter: a peer in the middle of a push or a pop is usually done by then, and a
// yield costs far less than a sleep and a wake-up.
constexpr int kYieldsBeforeWait = 32;

// A receiving thread with more than this many partly received messages looks for stale ones: only a
// few messages are in flight at a time, so more than this means that some will never be completed
// (their sender died, or their slots were overwritten before they were read).
constexpr size_t kRecvCacheSweepEntries = 1024;
// A partly received message whose id lies more than this many message ids from the arriving one is
// stale (ids grow by one per message over every sender of the channel): dropped in the sweep.
constexpr uint32_t kStaleMessageIdDistance = 8192;
// Most partly received messages one thread keeps; past it the oldest-looking ones go.
constexpr size_t kMaxRecvCacheEntries = 4096;
// Messages given up before their end whose further fragments a thread recognises and drops.
constexpr size_t kGivenUpMemory = 64;
// A receiver looks whether its queue's name still names its queue at most this often, and only when a
// receive's wait ran out: one system call, never per message.
constexpr auto kQueueLookInterval = std::chrono::milliseconds(200);

// Next connection id of a channel object. One counter for every process of the product, elevated or
// not, so that two channel objects never share an id (a receiver skips records stamped with its own).
struct ConnectionCounter {
  std::mutex lock;
  SharedMemoryHandle counter{true};
};

ConnectionCounter& Counter() {
  static ConnectionCounter c;
  return c;
}

uint32_t NextConnectionId() {
  auto& [lock, counter] = Counter();
  std::lock_guard guard(lock);
  if (counter.get() == nullptr && !counter.acquire("__CA_CONN__", sizeof(uint32_t), true)) return 0;
  if (counter.mapped_size() < sizeof(uint32_t)) return 0;
  uint32_t id = 0;
  counter.guarded([&] { id = std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(counter.get())).fetch_add(1); });
  return id;
}

// A message whose fragments are still arriving. Its buffer grows with the fragments that came, never
// to the size the first one announced before the rest is there: a first fragment costs its 64 bytes.
struct CacheEntry {
  uint32_t conn_id = 0;      // the sender's connection id, the same on every fragment
  size_t size = 0;           // the whole size the first fragment announced
  std::vector<uint8_t> buffer;
};

// Messages whose fragments are still arriving, per receiving thread. `bytes` counts the memory their
// buffers hold.
struct RecvCache {
  std::unordered_map<uint32_t, CacheEntry> entries;
  size_t bytes = 0;
  // (message id, connection id) of messages given up before their last fragment: what still comes
  // of them is dropped, not taken for the start of a message of its own. The most recent few.
  std::deque<std::pair<uint32_t, uint32_t>> given_up;

  void Erase(std::unordered_map<uint32_t, CacheEntry>::iterator it) {
    bytes -= it->second.buffer.capacity();
    if (given_up.size() >= kGivenUpMemory) given_up.pop_front();
    given_up.emplace_back(it->first, it->second.conn_id);
    entries.erase(it);
  }
  void Clear() {
    entries.clear();
    bytes = 0;
    given_up.clear();
  }
  // Whether the record belongs to a message given up; its last fragment ends the memory of it.
  bool GivenUp(const SlotMessage& rec) {
    auto it = std::find(given_up.begin(), given_up.end(), std::make_pair(rec.msg_id, rec.conn_id));
    if (it == given_up.end()) return false;
    if (rec.remain <= 0) given_up.erase(it);
    return true;
  }
  // Bytes that appending `n` bytes to `e` adds to `bytes`: the buffer doubles, up to the announced size.
  static size_t Growth(const CacheEntry& e, size_t n) {
    const size_t cap = e.buffer.capacity();
    if (e.buffer.size() + n <= cap) return 0;
    return std::min(e.size, std::max({cap * 2, e.buffer.size() + n, size_t{1024}})) - cap;
  }
  // Appends a fragment's bytes (never past the announced size), keeping `bytes` true.
  void Append(CacheEntry& e, const uint8_t* data, size_t n) {
    if (const size_t grow = Growth(e, n); grow != 0) {
      const size_t before = e.buffer.capacity();
      e.buffer.reserve(before + grow);
      bytes += e.buffer.capacity() - before;
    }
    e.buffer.insert(e.buffer.end(), data, data + n);
  }
};

RecvCache& ThreadCache() {
  thread_local RecvCache cache;
  return cache;
}

}  // namespace

std::string QueueObjectName(const std::string& name) { return "__QU_CONN__64__8__" + name; }

// Runs `body`, which touches the queue, under a guard of the queue's mapping: another process can cut
// the queue's memory short at any moment. A fault ends `body`; it is logged once per channel end, and
// the operation reports failure (nothing sent, nothing received).
template <typename Body>
bool IpcChannel::OnQueue(Body&& body) {
  if (queue_mem_.guarded(std::forward<Body>(body))) return true;
  if (!queue_fault_logged_) {
    queue_fault_logged_ = true;
    QLOG("shm: queue of channel {} cut short by another process ({} bytes left); its operation failed", name_,
         queue_mem_.file_size());
  }
  return false;
}

uint32_t IpcChannel::ReadersNow() {
  uint32_t m = 0;
  OnQueue([&] { m = Connections(queue_); });
  return m;
}

size_t ThreadRecvCacheBytes() { return ThreadCache().bytes; }

void InitProcessObjects() {
  Counter();
  chunk_storages_map_init();
}

IpcChannel::IpcChannel(std::string name, bool global)
    : name_(std::move(name)), global_(global), cc_waiter_(global), wt_waiter_(global), rd_waiter_(global),
      msg_counter_(global), queue_mem_(global) {
  conn_id_ = NextConnectionId();
  // Every end signals readers after a write. The connection and write waiters are opened on first
  // use (a receiver's connect, a read, a send that waits for room): the short-lived sender of a bus
  // packet never needs them, and every object opened is paid for on each send.
  rd_waiter_.open("__RD_CONN__" + name_);
  msg_counter_.acquire("__AC_CONN__" + name_, sizeof(uint32_t), global_);
  if (msg_counter_.get() != nullptr && msg_counter_.mapped_size() < sizeof(uint32_t)) msg_counter_.release();
  if (name_.empty()) {
    QLOG("shm: channel without a name not opened");
    return;
  }
  queue_key_ = std::string(NamespacePrefix(global_)) + "\\" + QueueObjectName(name_);
  queue_ = OpenQueue(queue_mem_);
}

ChannelQueue* IpcChannel::OpenQueue(SharedMemoryHandle& mem) {
  if (!mem.acquire(QueueObjectName(name_), sizeof(ChannelQueue), global_)) return nullptr;
  if (mem.mapped_size() < sizeof(ChannelQueue)) {
    // Too small to be a queue (made by something else): never touch it.
    QLOG("shm: queue of channel {} is {} bytes, below the {} of a queue; not used", name_, mem.mapped_size(),
         sizeof(ChannelQueue));
    mem.release();
    return nullptr;
  }
  auto* queue = static_cast<ChannelQueue*>(mem.get());
  // Cut short while it was set up: the queue is lost, and every operation on it fails at once.
  if (!InitializeHead(queue, queue_key_)) {
    queue_fault_logged_ = true;
    QLOG("shm: queue of channel {} cut short by another process while it was set up; its operations fail", name_);
  }
  return queue;
}

Waiter& IpcChannel::ConnectionWaiter() {
  if (!cc_waiter_.valid()) cc_waiter_.open("__CC_CONN__" + name_);
  return cc_waiter_;
}

Waiter& IpcChannel::WriteWaiter() {
  if (!wt_waiter_.valid()) {
    wt_waiter_.open("__WT_CONN__" + name_);
    // Opening clears the quit flag: a disconnect from another thread that came first (it ends a
    // sender's wait for room) must still end the wait that follows.
    if (closing_.load()) wt_waiter_.quit();
  }
  return wt_waiter_;
}

IpcChannel::~IpcChannel() {
  Disconnect();
  queue_ = nullptr;
  queue_mem_.release();
  msg_counter_.release();
  cc_waiter_.close();
  wt_waiter_.close();
  rd_waiter_.close();
}

bool IpcChannel::Connect(int mode) {
  if (mode == kSender) {
    if (receiver_id_ != 0 || receiving_) Disconnect();
    closing_.store(false);
    if (queue_ == nullptr) return false;
    sending_ = true;
    return true;
  }
  closing_.store(false);
  if (queue_ == nullptr) return false;
  if (receiver_id_ == 0) {
    uint32_t id = 0;
    uint32_t cursor = 0;
    if (!OnQueue([&] {
          id = ConnectReceiver(queue_);
          if (id != 0) cursor = CommitIndex(queue_);
        })) {
      id = 0;
    }
    receiver_id_ = id;
    if (receiver_id_ == 0) return false;
    cursor_ = cursor;
    stalled_.reset();
    receiving_ = true;
  }
  ConnectionWaiter().broadcast();
  return true;
}

void IpcChannel::Disconnect() {
  closing_.store(true);
  bool gave_back = false;
  if (receiver_id_ != 0 && queue_ != nullptr) {
    const uint32_t id = receiver_id_;
    OnQueue([&] { DisconnectReceiver(queue_, id); });
    gave_back = true;
  }
  receiver_id_ = 0;
  receiving_ = false;
  // A receiver's leaving is announced on the connection waiter; waiters this end never opened have
  // no wait of this end to end.
  if (gave_back) ConnectionWaiter();
  for (Waiter* w : {&cc_waiter_, &wt_waiter_, &rd_waiter_}) {
    w->quit();
    w->broadcast();
  }
  if (gave_back) ThreadCache().Clear();
}

bool IpcChannel::Reconnect() {
  if (receiver_id_ != 0) {
    // Dropped from the mask by a writer that forced its way past us: every message since is gone.
    receiver_id_ = 0;
    ++lost_;
    ThreadCache().Clear();
  }
  // A queue cut to nothing and grown back has no head any more: it is set up before the place is
  // taken, or the next end to open the channel would set it up and clear the place again.
  InitializeHead(queue_, queue_key_);
  receiver_id_ = ConnectReceiver(queue_);
  if (receiver_id_ == 0) {
    // All 32 places taken: try again on the next receive (which waits its time-out), log once.
    if (!place_wanted_) {
      QLOG("shm: receiver dropped from channel {} and every receiver place is taken; waiting for one", name_);
      place_wanted_ = true;
    }
    return false;
  }
  place_wanted_ = false;
  cursor_ = CommitIndex(queue_);
  stalled_.reset();
  ++reconnects_;
  QLOG("shm: receiver dropped from channel {}, reconnected (id {}); messages lost", name_, receiver_id_);
  ConnectionWaiter().broadcast();
  return true;
}

bool IpcChannel::TryPop(SlotMessage& out) {
  bool got = false;
  if (!OnQueue([&] { got = PopOnce(out); })) return false;
  return got;
}

bool IpcChannel::PopOnce(SlotMessage& out) {
  for (int turn = 0; turn < kMaxPopTurns; ++turn) {
    if (receiver_id_ == 0 || (Connections(queue_) & receiver_id_) == 0) {
      // Zero pages where the queue was (cut short): nobody dropped this receiver.
      if (queue_mem_.lost() || !Reconnect()) return false;
      continue;
    }
    switch (Pop(queue_, receiver_id_, cursor_, out)) {
      case PopResult::kOk:
        // A claim watched and then committed: this queue's writers are alive.
        if (stalled_) Stuck().Record(queue_key_, false);
        stalled_.reset();
        return true;
      case PopResult::kTorn:
        ++lost_;
        QLOG("shm: slot of channel {} overwritten while read; message lost", name_);
        continue;
      case PopResult::kGap: {
        ++lost_;
        const uint32_t head = CommitIndex(queue_);
        cursor_ = static_cast<int32_t>(head - cursor_) > static_cast<int32_t>(kSlotCount)
                      ? head - static_cast<uint32_t>(kSlotCount)
                      : cursor_ + 1;
        QLOG("shm: messages of channel {} overwritten before read; skipped to slot {}", name_, cursor_);
        continue;
      }
      case PopResult::kEmpty: {
        if (CommitIndex(queue_) == cursor_) {
          stalled_.reset();
          return false;
        }
        // Writers have gone past the cursor but its slot is not committed: a writer is between claim
        // and commit, or died there. Give up on it only after the stall time-out.
        const auto now = std::chrono::steady_clock::now();
        if (!stalled_ || stalled_->first != cursor_) {
          stalled_.emplace(cursor_, now);
          return false;
        }
        const auto limit = ClaimStallLimit(queue_key_);
        if (now - stalled_->second < limit) return false;
        ++lost_;
        NoteAbandonedClaim(queue_key_, cursor_, limit);  // logged once while claims stay abandoned
        Skip(queue_, receiver_id_, cursor_);
        stalled_.reset();
        continue;
      }
    }
  }
  return false;
}

bool IpcChannel::PushFragment(uint64_t timeout_ms, uint32_t msg_id, int32_t remain, const void* data,
                              size_t length, bool storage) {
  SlotMessage rec{};
  rec.conn_id = conn_id_;
  rec.remain = remain;
  rec.msg_id = msg_id;
  rec.storage = storage ? 1 : 0;
  if (data != nullptr && length > 0) std::memcpy(rec.data, data, length < kSlotDataSize ? length : kSlotDataSize);

  // A push whose queue faulted counts as one with no reader: the fragment is not sent.
  auto push = [&] {
    PushResult got = PushResult::kNoReader;
    if (!OnQueue([&] { got = Push(queue_, rec, queue_key_); })) return PushResult::kNoReader;
    return got;
  };
  PushResult r = push();
  if (r == PushResult::kNoReader) return false;
  if (r != PushResult::kOk && timeout_ms > 0) {
    for (int k = 0; k < kYieldsBeforeWait && r == PushResult::kFull; ++k) {
      std::this_thread::yield();
      r = push();
    }
    if (r == PushResult::kFull) {
      const int waited = WriteWaiter().wait_for(
          [&] {
            r = push();
            return r != PushResult::kFull;
          },
          timeout_ms);
      // A quit ends the fragment unwritten: that is a failed send, not a sent one.
      if (waited < 0) return false;
    }
    if (r == PushResult::kNoReader) return false;
  }
  if (r != PushResult::kOk) {
    QLOG("shm: queue of channel {} full; message {} ({} bytes) overwrites the oldest slot", name_, msg_id, length);
    const std::function<void(unsigned, uint32_t, uint32_t)> on_evict = [this](unsigned, uint32_t, uint32_t evicted) {
      QLOG("shm: receivers {:#x} of channel {} dropped: they had not read the overwritten slot", evicted, name_);
    };
    if (!OnQueue([&] { r = ForcedPush(queue_, rec, on_evict, queue_key_); })) return false;
    if (r != PushResult::kOk) return false;
  }
  rd_waiter_.broadcast();
  return true;
}

bool IpcChannel::Send(uint64_t timeout_ms, const void* data, size_t size) {
  if (data == nullptr || size == 0) {
    QLOG("shm: empty message not sent on channel {}", name_);
    return false;
  }
  if (queue_ == nullptr) {
    QLOG("shm: message not sent: channel {} has no queue", name_);
    return false;
  }
  if (size > kMaxMessageSize) {
    QLOG("shm: message of {} bytes not sent on channel {}: the limit is {}", size, name_, kMaxMessageSize);
    return false;
  }
  sending_ = true;
  const uint32_t readers = ReadersNow();
  if (readers == 0) {
    QLOG("shm: message not sent: channel {} has no receiver", name_);
    return false;
  }
  if (msg_counter_.get() == nullptr) {
    QLOG("shm: message not sent: the message counter of channel {} is not open", name_);
    return false;
  }
  uint32_t msg_id = 0;
  if (!msg_counter_.guarded(
          [&] { msg_id = std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(msg_counter_.get())).fetch_add(1); })) {
    QLOG("shm: message not sent: the message counter of channel {} was cut short by another process", name_);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size > kSlotDataSize) {
    const StorageRef chunk = acquire_storage(size, readers);
    const uint32_t tag = ChunkTag(conn_id_, msg_id);
    if (chunk.data != nullptr && !write_storage(chunk, size, bytes, tag)) {
      // The store's memory faulted under the copy (another process cut it): the message goes in
      // fragments.
      return_storage(chunk, size);
    } else if (chunk.data != nullptr) {
      uint8_t id_bytes[4];
      std::memcpy(id_bytes, &chunk.id, sizeof id_bytes);
      const bool ok = PushFragment(timeout_ms, msg_id, static_cast<int32_t>(size - kSlotDataSize), id_bytes,
                                   sizeof id_bytes, true);
      // A chunk whose slot never made it into the queue goes back to the store; a queued one must
      // outlive this process's handle of the store until a receiver has it.
      if (ok) {
        note_sent_storage(chunk, tag);
      } else {
        return_storage(chunk, size);
      }
      return ok;
    }
  }
  const size_t full = size / kSlotDataSize;
  for (size_t j = 0; j < full; ++j) {
    const int32_t remain = static_cast<int32_t>(size - kSlotDataSize - kSlotDataSize * j);
    if (!PushFragment(timeout_ms, msg_id, remain, bytes + kSlotDataSize * j, kSlotDataSize, false)) return false;
  }
  const size_t tail = size % kSlotDataSize;
  if (tail != 0) {
    return PushFragment(timeout_ms, msg_id, static_cast<int32_t>(tail) - static_cast<int32_t>(kSlotDataSize),
                        bytes + kSlotDataSize * full, tail, false);
  }
  return true;
}

void IpcChannel::InterruptRecv() {
  std::lock_guard guard(interrupt_lock_);
  interrupted_ = true;
  rd_waiter_.quit();
  rd_waiter_.broadcast();
}

// Another process can put another file at the queue's name while this end maps the old one: a sender
// that took the queue's holders for gone (its table of holders says so, written by any process of
// the prefix), or the last holder of the old one removing it. Senders then write into the queue at
// the name, and this end would wait on the old one for good. So a receiver looks at the name when a
// wait ran out, and moves to the queue there (made anew when the name names none).
void IpcChannel::FollowReplacedQueue() {
  const auto now = std::chrono::steady_clock::now();
  if (queue_ == nullptr || now - queue_looked_ < kQueueLookInterval) return;
  queue_looked_ = now;
  if (queue_mem_.still_named()) return;
  SharedMemoryHandle fresh(global_);
  const bool fault_logged = queue_fault_logged_;
  queue_fault_logged_ = false;
  ChannelQueue* queue = OpenQueue(fresh);
  if (queue == nullptr) {
    // Nothing usable at the name: this end stays where it is and looks again after a later wait.
    queue_fault_logged_ = fault_logged;
    return;
  }
  if (receiver_id_ != 0) {
    // The old queue's place is given back for the senders that still have it (a fault there is
    // nobody's loss any more: not logged).
    const uint32_t id = receiver_id_;
    queue_mem_.guarded([&] { DisconnectReceiver(queue_, id); });
  }
  queue_ = queue;
  queue_mem_ = std::move(fresh);
  // The channel's other objects may have been replaced with it: they are opened again as well.
  msg_counter_.acquire("__AC_CONN__" + name_, sizeof(uint32_t), global_);
  if (msg_counter_.get() != nullptr && msg_counter_.mapped_size() < sizeof(uint32_t)) msg_counter_.release();
  {
    std::lock_guard guard(interrupt_lock_);
    rd_waiter_.open("__RD_CONN__" + name_);
    if (interrupted_) rd_waiter_.quit();
  }
  if (wt_waiter_.valid()) {
    wt_waiter_.open("__WT_CONN__" + name_);
    if (closing_.load()) wt_waiter_.quit();
  }
  if (cc_waiter_.valid()) cc_waiter_.open("__CC_CONN__" + name_);
  uint32_t id = 0;
  uint32_t cursor = 0;
  OnQueue([&] {
    id = ConnectReceiver(queue_);
    if (id != 0) cursor = CommitIndex(queue_);
  });
  receiver_id_ = id;
  cursor_ = cursor;
  stalled_.reset();
  place_wanted_ = false;
  ThreadCache().Clear();
  ++reconnects_;
  QLOG("shm: queue of channel {} was replaced or removed by another process; the receiver moved to the queue at its "
       "name (id {}); messages sent meanwhile are lost",
       name_, receiver_id_);
  if (receiver_id_ != 0) ConnectionWaiter().broadcast();
}

std::vector<uint8_t> IpcChannel::Recv(uint64_t timeout_ms) {
  if (queue_ == nullptr) {
    QLOG("shm: nothing received: channel {} has no queue", name_);
    return {};
  }
  if (!receiving_) return {};
  RecvCache& cache = ThreadCache();
  for (;;) {
    SlotMessage rec;
    bool got = TryPop(rec);
    if (!got && timeout_ms > 0) {
      for (int k = 0; k < kYieldsBeforeWait && !got; ++k) {
        std::this_thread::yield();
        got = TryPop(rec);
      }
      if (!got) {
        const int waited = rd_waiter_.wait_for([&] { return got = TryPop(rec); }, timeout_ms);
        if (waited == 0) FollowReplacedQueue();
        if (waited <= 0) return {};
      }
    }
    if (!got) return {};
    WriteWaiter().broadcast();
    if (msg_counter_.get() != nullptr && rec.conn_id == conn_id_) continue;  // our own message
    const int64_t n = static_cast<int64_t>(kSlotDataSize) + rec.remain;
    if (n <= 0 || static_cast<uint64_t>(n) > kMaxMessageSize) {
      QLOG("shm: slot of channel {} announces a message of {} bytes; dropped", name_, n);
      if (n <= 0) return {};
      continue;
    }
    const size_t size = static_cast<size_t>(n);
    if (rec.storage != 0) {
      int32_t id;
      std::memcpy(&id, rec.data, sizeof id);
      // Only a store a sender made, a chunk whose pages a sender wrote, tagged for this message and
      // held for this receiver; copied out at once.
      std::vector<uint8_t> out;
      switch (copy_storage(id, size, ChunkTag(rec.conn_id, rec.msg_id), {id, ReadersNow(), receiver_id_}, out)) {
        case ChunkCopy::kCopied:
          return out;
        case ChunkCopy::kNotFound:
          QLOG("shm: chunk {} of message {} ({} bytes) on channel {} not found; message lost", id, rec.msg_id, size,
               name_);
          break;
        case ChunkCopy::kOtherMessage:
          QLOG("shm: chunk {} of channel {} holds another message; message lost", id, name_);
          break;
        case ChunkCopy::kNotHeld:
          QLOG("shm: chunk {} of channel {} is not held for this receiver; message {} dropped", id, name_, rec.msg_id);
          break;
        case ChunkCopy::kReused:
          QLOG("shm: chunk {} of channel {} reused while read; message lost", id, name_);
          break;
        case ChunkCopy::kCut:
          QLOG("shm: chunk {} of message {} on channel {}: its store was cut short; message dropped", id, rec.msg_id,
               name_);
          break;
      }
      ++lost_;
      continue;
    }
    auto it = cache.entries.find(rec.msg_id);
    if (it == cache.entries.end()) {
      if (!cache.given_up.empty() && cache.GivenUp(rec)) continue;
      if (size <= kSlotDataSize) return std::vector<uint8_t>(rec.data, rec.data + size);
      // First fragment of a longer message.
      if (cache.entries.size() > kRecvCacheSweepEntries) {
        for (auto e = cache.entries.begin(); e != cache.entries.end();) {
          const uint32_t d = e->first > rec.msg_id ? e->first - rec.msg_id : rec.msg_id - e->first;
          if (d > kStaleMessageIdDistance) {
            auto next = std::next(e);
            cache.Erase(e);
            e = next;
          } else {
            ++e;
          }
        }
      }
      CacheEntry entry;
      entry.conn_id = rec.conn_id;
      entry.size = size;
      const size_t first_bytes = RecvCache::Growth(entry, kSlotDataSize);
      while (!cache.entries.empty() &&
             (cache.entries.size() >= kMaxRecvCacheEntries || cache.bytes + first_bytes > kMaxRecvCacheBytes)) {
        ++lost_;
        cache.Erase(cache.entries.begin());
      }
      auto added = cache.entries.emplace(rec.msg_id, std::move(entry)).first;
      cache.Append(added->second, rec.data, kSlotDataSize);
      continue;
    }
    CacheEntry& entry = it->second;
    // The next fragment of a message of `size` bytes of which `fill` came carries remain
    // size - 64 - fill, and its sender's connection id: a record that does not is none of its.
    const int64_t fill = static_cast<int64_t>(entry.buffer.size());
    const int64_t expected = static_cast<int64_t>(entry.size) - static_cast<int64_t>(kSlotDataSize) - fill;
    if (rec.conn_id != entry.conn_id || rec.remain != expected) {
      QLOG("shm: fragment of message {} on channel {} (remain {}) does not follow the {} bytes received; dropped",
           rec.msg_id, name_, rec.remain, fill);
      continue;
    }
    if (rec.remain <= 0) {
      const size_t take = static_cast<size_t>(static_cast<int64_t>(kSlotDataSize) + rec.remain);
      cache.Append(entry, rec.data, take);
      std::vector<uint8_t> out = std::move(entry.buffer);
      cache.bytes -= out.capacity();
      cache.entries.erase(it);
      return out;
    }
    if (cache.bytes + RecvCache::Growth(entry, kSlotDataSize) > kMaxRecvCacheBytes) {
      // Growing this one would pass the bound: it goes, and what follows of it is dropped.
      ++lost_;
      QLOG("shm: partly received messages of channel {} reached {} bytes; message {} dropped", name_, cache.bytes,
           rec.msg_id);
      cache.Erase(it);
      continue;
    }
    cache.Append(entry, rec.data, kSlotDataSize);
  }
}

}  // namespace ipc::shm
