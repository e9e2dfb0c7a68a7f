#include "ipc/shm/slot_queue.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "common/log/install_logger.h"
#include "ipc/shm/chunk_storage.h"
#include "ipc/shm/shm_objects.h"
#include "platform/memory_guard.h"

namespace ipc::shm {
namespace {

template <typename T>
std::atomic_ref<T> A(T& v) {
  return std::atomic_ref<T>(v);
}
template <typename T>
std::atomic_ref<T> A(const T& v) {
  return std::atomic_ref<T>(const_cast<T&>(v));
}

constexpr uint64_t kEpochUnit = uint64_t{1} << 56;
constexpr uint64_t Rem(uint64_t w) { return w & 0xFFFFFFFFu; }
constexpr uint64_t Counter(uint64_t w) { return (w >> 32) & 0xFFFFFFu; }
constexpr uint64_t EpochBits(uint64_t w) { return w >> 56; }
constexpr uint64_t MakeWord(uint64_t mask, uint64_t counter, uint64_t epoch_word) {
  return (mask & 0xFFFFFFFFu) | ((counter & 0xFFFFFFu) << 32) | (epoch_word & 0xFF00000000000000ull);
}
constexpr uint64_t Committed(uint32_t index) { return ~static_cast<uint64_t>(index); }
constexpr uint64_t Released(uint32_t index) { return static_cast<uint64_t>(static_cast<uint32_t>(index + 256)); }

QueueSlot& SlotOf(ChannelQueue* q, uint32_t index) { return q->slots[index % kSlotCount]; }

void WriteRecord(QueueSlot& s, const SlotMessage& record, uint32_t index) {
  std::memcpy(&s.msg, &record, sizeof record);
  A(s.commit_word).store(Committed(index), std::memory_order_release);
}

// Tracks how long one writer has watched the same claimed-but-uncommitted slot.
class StallWatch {
 public:
  explicit StallWatch(const std::string& key) : key_(key) {}
  ~StallWatch() {
    // A claim that was watched and then committed: the writers of this queue are alive.
    if (since_ && !expired_ && !key_.empty()) Stuck().Record(key_, false);
  }
  // True once the slot at `index` with read word `w` has stayed as it is for the stall time-out.
  bool Expired(uint32_t index, uint64_t w) {
    const auto now = std::chrono::steady_clock::now();
    if (!since_ || index != index_ || w != word_) {
      since_ = now;
      index_ = index;
      word_ = w;
      expired_ = false;
      limit_ = key_.empty() ? kClaimStallTimeout : ClaimStallLimit(key_);
      return false;
    }
    if (now - *since_ < limit_) return false;
    if (!expired_) {
      expired_ = true;
      if (!key_.empty()) NoteAbandonedClaim(key_, index, limit_);
    }
    return true;
  }

 private:
  const std::string& key_;
  std::optional<std::chrono::steady_clock::time_point> since_;
  uint32_t index_ = 0;
  uint64_t word_ = 0;
  bool expired_ = false;
  std::chrono::milliseconds limit_{kClaimStallTimeout};
};

}  // namespace

std::chrono::milliseconds ClaimStallLimit(const std::string& key) {
  return Stuck().Limit(key, kClaimStallTimeout, kStuckClaimStallTimeout);
}

void NoteAbandonedClaim(const std::string& key, uint32_t index, std::chrono::milliseconds waited) {
  if (Stuck().Record(key, true)) {
    QLOG("shm: slot {} of {} claimed and not written for {} ms; later claims of it are waited for {} ms",
         index, key, waited.count(), kStuckClaimStallTimeout.count());
  }
}

namespace {
void InitializeHeadIn(ChannelQueue* q, const std::string& key, const std::string& lock_key) {
  if (A(q->constructed).load(std::memory_order_acquire) != 0) return;
  // Bounded and remembered: a head lock that a peer holds for good must not hold up every channel
  // end made after it.
  RememberedSpinLock guard(&q->head_lock, lock_key, kHeadLockLimit, kStuckHeadLockLimit);
  if (guard.newly_stuck()) {
    QLOG("shm: head lock of {} held as {:#x} for {} ms; the queue is used as it is", key, guard.holder(),
         kHeadLockLimit.count());
  }
  if (!guard.owns()) return;
  if (A(q->constructed).load(std::memory_order_acquire) == 0) {
    A(q->connections).store(0);
    A(q->constructed).store(1, std::memory_order_release);
  }
}
}  // namespace

bool InitializeHead(ChannelQueue* q, const std::string& key) {
  const std::string lock_key = "head lock of " + key;
  // The queue's memory can be cut short by another process: a fault leaves the head as it is.
  return platform::GuardedAccess(q, sizeof *q, [&] { InitializeHeadIn(q, key, lock_key); });
}

uint32_t Connections(const ChannelQueue* q) { return A(q->connections).load(std::memory_order_acquire); }
uint32_t CommitIndex(const ChannelQueue* q) { return A(q->commit_index).load(std::memory_order_acquire); }
uint8_t Epoch(const ChannelQueue* q) {
  return static_cast<uint8_t>(EpochBits(A(q->epoch).load(std::memory_order_acquire)));
}

namespace {

enum class SlotState { kFree, kFull, kClaimed, kRetry };

// What a writer may do with the slot of index i. A slot whose read word names readers but whose
// commit word does not hold the previous round (index i - 256) is claimed by a writer that has not
// committed yet, or is being released by its last reader: it is waited for, never taken, unless it
// stays so for the stall time-out (its process died in between).
SlotState Classify(ChannelQueue* q, uint32_t i, uint64_t w, uint64_t cw, StallWatch& stall) {
  const uint32_t rem = static_cast<uint32_t>(Rem(w));
  if (rem != 0 && cw != Committed(i - 256)) {
    if (A(q->commit_index).load(std::memory_order_acquire) != i) return SlotState::kRetry;
    return stall.Expired(i, w) ? SlotState::kFree : SlotState::kClaimed;
  }
  if (rem == 0 && cw != Released(i - 256) && cw != 0) {
    return A(q->commit_index).load(std::memory_order_acquire) != i ? SlotState::kRetry : SlotState::kFull;
  }
  return SlotState::kFree;
}

// Claims index i with the read word w -> {m, counter + 1, epoch e}; then moves the commit index on,
// writes the record and commits it.
bool ClaimAndWrite(ChannelQueue* q, QueueSlot& s, uint32_t i, uint64_t w, uint32_t m, uint64_t e,
                   const SlotMessage& record, bool clear_old) {
  // Between the claim and the commit only memory is written, so that a claim a writer holds longer
  // than the stall time-out is one whose process stopped; the chunk of an overwritten message goes
  // back to its store after the commit.
  const uint64_t claimed = MakeWord(m, Counter(w) + 1, e);
  if (!A(s.read_word).compare_exchange_strong(w, claimed, std::memory_order_acq_rel)) return false;
  // The slot is ours. A forced push since the epoch was read: carry the new epoch, so that the slot
  // counts as current.
  const uint64_t e2 = A(q->epoch).load(std::memory_order_acquire);
  if (EpochBits(e2) != EpochBits(e)) {
    uint64_t cur = claimed;
    A(s.read_word).compare_exchange_strong(cur, MakeWord(m, Counter(claimed) + 1, e2), std::memory_order_acq_rel);
  }
  A(q->commit_index).store(i + 1, std::memory_order_release);
  SlotMessage old;
  if (clear_old) std::memcpy(&old, &s.msg, sizeof old);
  WriteRecord(s, record, i);
  // The message this slot held was never read by everyone: its chunk goes back to the store.
  if (clear_old && old.storage != 0) clear_message(old);
  return true;
}

}  // namespace

PushResult Push(ChannelQueue* q, const SlotMessage& record, const std::string& stall_key) {
  uint64_t e = A(q->epoch).load(std::memory_order_acquire);
  StallWatch stall(stall_key);
  for (unsigned k = 0;; ++k) {
    const uint32_t m = A(q->connections).load(std::memory_order_acquire);
    if (m == 0) return PushResult::kNoReader;
    const uint32_t i = A(q->commit_index).load(std::memory_order_acquire);
    QueueSlot& s = SlotOf(q, i);
    const uint64_t w = A(s.read_word).load(std::memory_order_acquire);
    const uint64_t cw = A(s.commit_word).load(std::memory_order_acquire);
    const uint32_t rem = static_cast<uint32_t>(Rem(w));
    switch (Classify(q, i, w, cw, stall)) {
      case SlotState::kRetry:
        continue;
      case SlotState::kClaimed:
        Backoff(k);
        continue;
      case SlotState::kFull:
        return PushResult::kFull;
      case SlotState::kFree:
        break;
    }
    const bool unread = rem != 0 && cw == Committed(i - 256);
    if (unread && (m & rem) != 0 && EpochBits(w) == EpochBits(e)) {
      // A current receiver has not read the previous round of this slot.
      if (A(q->commit_index).load(std::memory_order_acquire) != i) continue;
      return PushResult::kFull;
    }
    if (ClaimAndWrite(q, s, i, w, m, e, record, unread)) return PushResult::kOk;
    e = A(q->epoch).load(std::memory_order_acquire);
    Backoff(k);
  }
}

PushResult ForcedPush(ChannelQueue* q, const SlotMessage& record,
                      const std::function<void(unsigned, uint32_t, uint32_t)>& on_evict, const std::string& stall_key) {
  uint64_t e = A(q->epoch).fetch_add(kEpochUnit, std::memory_order_acq_rel) + kEpochUnit;
  StallWatch stall(stall_key);
  for (unsigned k = 0;; ++k) {
    uint32_t m = A(q->connections).load(std::memory_order_acquire);
    if (m == 0) return PushResult::kNoReader;
    const uint32_t i = A(q->commit_index).load(std::memory_order_acquire);
    QueueSlot& s = SlotOf(q, i);
    const uint64_t w = A(s.read_word).load(std::memory_order_acquire);
    const uint64_t cw = A(s.commit_word).load(std::memory_order_acquire);
    const uint32_t rem = static_cast<uint32_t>(Rem(w));
    const SlotState state = Classify(q, i, w, cw, stall);
    if (state == SlotState::kRetry) continue;
    if (state == SlotState::kClaimed) {
      Backoff(k);
      continue;
    }
    const bool unread = rem != 0 && cw == Committed(i - 256);
    if (unread && (m & rem) != 0) {
      if (A(q->commit_index).load(std::memory_order_acquire) != i) continue;
      // Receivers that have not read this slot's previous round lose their place.
      if (on_evict) on_evict(k, m, rem);
      uint32_t cur = m;
      while (!A(q->connections).compare_exchange_weak(cur, cur & ~rem, std::memory_order_acq_rel)) {
      }
      m = cur & ~rem;
      if (m == 0) return PushResult::kNoReader;
    }
    if (ClaimAndWrite(q, s, i, w, m, e, record, unread)) return PushResult::kOk;
    if (Push(q, record, stall_key) == PushResult::kOk) return PushResult::kOk;
    e = A(q->epoch).fetch_add(kEpochUnit, std::memory_order_acq_rel) + kEpochUnit;
    Backoff(k);
  }
}

PopResult Pop(ChannelQueue* q, uint32_t receiver_id, uint32_t& cursor, SlotMessage& out) {
  const uint32_t c = cursor;
  QueueSlot& s = SlotOf(q, c);
  const uint64_t cw = A(s.commit_word).load(std::memory_order_acquire);
  if (cw != Committed(c)) {
    if (cw == 0) return PopResult::kEmpty;
    if ((cw >> 32) == 0xFFFFFFFFu) {
      const uint32_t j = static_cast<uint32_t>(~cw);
      return static_cast<int32_t>(j - c) > 0 ? PopResult::kGap : PopResult::kEmpty;
    }
    const uint32_t released_index = static_cast<uint32_t>(cw) - 256;
    return static_cast<int32_t>(released_index - c) >= 0 ? PopResult::kGap : PopResult::kEmpty;
  }
  const uint64_t w0 = A(s.read_word).load(std::memory_order_acquire);
  cursor = c + 1;
  std::memcpy(&out, &s.msg, sizeof out);
  bool released = false;
  for (unsigned k = 0;; ++k) {
    uint64_t w = A(s.read_word).load(std::memory_order_acquire);
    const uint64_t cw_now = A(s.commit_word).load(std::memory_order_acquire);
    // Re-check after the copy: a writer that took the slot meanwhile changed its epoch or dropped
    // this receiver, or committed another index.
    if (EpochBits(w) != EpochBits(w0) || (cw_now != Committed(c) && !(released && cw_now == Released(c))) ||
        ((Rem(w0) & receiver_id) != 0 && (Rem(w) & receiver_id) == 0)) {
      return PopResult::kTorn;
    }
    const uint64_t rem = Rem(w);
    if (rem == 0) {
      A(s.commit_word).store(Released(c), std::memory_order_release);
      return PopResult::kOk;
    }
    if ((rem & ~static_cast<uint64_t>(receiver_id)) == 0 && !released) {
      // The last reader frees the slot for index c + 256 before giving up its bit, so that a writer
      // never finds it without readers and still committed.
      A(s.commit_word).store(Released(c), std::memory_order_release);
      released = true;
    }
    const uint64_t next = MakeWord(rem & ~static_cast<uint64_t>(receiver_id), Counter(w) + 1, w);
    if (A(s.read_word).compare_exchange_strong(w, next, std::memory_order_acq_rel)) return PopResult::kOk;
    Backoff(k);
  }
}

void Skip(ChannelQueue* q, uint32_t receiver_id, uint32_t& cursor) {
  const uint32_t c = cursor;
  QueueSlot& s = SlotOf(q, c);
  cursor = c + 1;
  for (unsigned k = 0;; ++k) {
    uint64_t w = A(s.read_word).load(std::memory_order_acquire);
    if ((Rem(w) & receiver_id) == 0) return;
    const uint64_t rest = Rem(w) & ~static_cast<uint64_t>(receiver_id);
    if (A(s.read_word).compare_exchange_strong(w, MakeWord(rest, Counter(w) + 1, w), std::memory_order_acq_rel)) {
      if (rest == 0) {
        // Nobody will commit this index any more: free the slot for the next round.
        A(s.commit_word).store(Released(c), std::memory_order_release);
      }
      return;
    }
    Backoff(k);
  }
}

uint32_t ConnectReceiver(ChannelQueue* q) {
  uint32_t m = A(q->connections).load(std::memory_order_acquire);
  for (unsigned k = 0;; ++k) {
    if (m == 0xFFFFFFFFu) return 0;
    if (A(q->connections).compare_exchange_weak(m, m | (m + 1), std::memory_order_acq_rel)) {
      return (m + 1) & ~m;
    }
    Backoff(k);
  }
}

void DisconnectReceiver(ChannelQueue* q, uint32_t receiver_id) {
  A(q->connections).fetch_and(~receiver_id, std::memory_order_acq_rel);
}

}  // namespace ipc::shm
