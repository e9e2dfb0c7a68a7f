#include "ipc/shm/slot_queue.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "ipc/shm/chunk_storage.h"
#include "ipc/shm/shm_objects.h"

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
  // True once the slot at `index` with read word `w` has stayed as it is for the stall time-out.
  bool Expired(uint32_t index, uint64_t w) {
    const auto now = std::chrono::steady_clock::now();
    if (!since_ || index != index_ || w != word_) {
      since_ = now;
      index_ = index;
      word_ = w;
      return false;
    }
    return now - *since_ >= kClaimStallTimeout;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> since_;
  uint32_t index_ = 0;
  uint64_t word_ = 0;
};

}  // namespace

void InitializeHead(ChannelQueue* q) {
  if (A(q->constructed).load(std::memory_order_acquire) != 0) return;
  SpinLock guard(&q->head_lock);
  if (A(q->constructed).load(std::memory_order_acquire) == 0) {
    A(q->connections).store(0);
    A(q->constructed).store(1, std::memory_order_release);
  }
}

uint32_t Connections(const ChannelQueue* q) { return A(q->connections).load(std::memory_order_acquire); }
uint32_t CommitIndex(const ChannelQueue* q) { return A(q->commit_index).load(std::memory_order_acquire); }
uint8_t Epoch(const ChannelQueue* q) {
  return static_cast<uint8_t>(EpochBits(A(q->epoch).load(std::memory_order_acquire)));
}

PushResult Push(ChannelQueue* q, const SlotMessage& record) {
  uint64_t e = A(q->epoch).load(std::memory_order_acquire);
  StallWatch stall;
  for (unsigned k = 0;; ++k) {
    const uint32_t m = A(q->connections).load(std::memory_order_acquire);
    if (m == 0) return PushResult::kNoReader;
    const uint32_t i = A(q->commit_index).load(std::memory_order_acquire);
    QueueSlot& s = SlotOf(q, i);
    uint64_t w = A(s.read_word).load(std::memory_order_acquire);
    const uint32_t rem = static_cast<uint32_t>(Rem(w));
    const uint64_t cw = A(s.commit_word).load(std::memory_order_acquire);
    if ((m & rem) != 0 && EpochBits(w) == EpochBits(e)) {
      if (cw == Committed(i - 256)) {
        // The previous round of this slot is still unread by a current receiver.
        if (A(q->commit_index).load(std::memory_order_acquire) != i) continue;
        return PushResult::kFull;
      }
      // Another writer has claimed index i and not committed it yet: wait for it, unless it has
      // stayed so long that its process must have died between claim and commit.
      if (A(q->commit_index).load(std::memory_order_acquire) != i || !stall.Expired(i, w)) {
        Backoff(k);
        continue;
      }
    } else if (rem == 0 && cw != Released(i - 256) && cw != 0) {
      if (A(q->commit_index).load(std::memory_order_acquire) != i) continue;
      return PushResult::kFull;
    }
    const uint64_t claimed = MakeWord(m, Counter(w) + 1, e);
    if (!A(s.read_word).compare_exchange_strong(w, claimed, std::memory_order_acq_rel)) {
      e = A(q->epoch).load(std::memory_order_acquire);
      Backoff(k);
      continue;
    }
    // The slot is ours. A forced push since we read the epoch: carry the new epoch, so that the
    // slot counts as current.
    const uint64_t e2 = A(q->epoch).load(std::memory_order_acquire);
    if (EpochBits(e2) != EpochBits(e)) {
      uint64_t cur = claimed;
      A(s.read_word).compare_exchange_strong(cur, MakeWord(m, Counter(w) + 2, e2), std::memory_order_acq_rel);
    }
    A(q->commit_index).store(i + 1, std::memory_order_release);
    WriteRecord(s, record, i);
    return PushResult::kOk;
  }
}

PushResult ForcedPush(ChannelQueue* q, const SlotMessage& record,
                      const std::function<void(unsigned, uint32_t, uint32_t)>& on_evict) {
  uint64_t e = A(q->epoch).fetch_add(kEpochUnit, std::memory_order_acq_rel) + kEpochUnit;
  StallWatch stall;
  for (unsigned k = 0;; ++k) {
    uint32_t m = A(q->connections).load(std::memory_order_acquire);
    if (m == 0) return PushResult::kNoReader;
    const uint32_t i = A(q->commit_index).load(std::memory_order_acquire);
    QueueSlot& s = SlotOf(q, i);
    uint64_t w = A(s.read_word).load(std::memory_order_acquire);
    const uint32_t rem = static_cast<uint32_t>(Rem(w));
    const uint64_t cw = A(s.commit_word).load(std::memory_order_acquire);
    bool overwrites_unread = false;
    if ((m & rem) != 0) {
      const bool old_round = cw == Committed(i - 256) || EpochBits(w) != EpochBits(e);
      if (!old_round && A(q->commit_index).load(std::memory_order_acquire) == i && !stall.Expired(i, w)) {
        // Claimed by a writer that is about to commit: its readers are healthy; wait.
        Backoff(k);
        continue;
      }
      if (A(q->commit_index).load(std::memory_order_acquire) != i) continue;
      if (old_round) {
        if (on_evict) on_evict(k, m, rem);
        uint32_t cur = m;
        while (!A(q->connections).compare_exchange_weak(cur, cur & ~rem, std::memory_order_acq_rel)) {
        }
        m = cur & ~rem;
        if (m == 0) return PushResult::kNoReader;
        overwrites_unread = cw == Committed(i - 256);
      }
    }
    const uint64_t claimed = MakeWord(m, Counter(w) + 1, e);
    if (!A(s.read_word).compare_exchange_strong(w, claimed, std::memory_order_acq_rel)) {
      // Someone else changed the slot; an ordinary push may go through now.
      if (Push(q, record) == PushResult::kOk) return PushResult::kOk;
      e = A(q->epoch).fetch_add(kEpochUnit, std::memory_order_acq_rel) + kEpochUnit;
      Backoff(k);
      continue;
    }
    const uint64_t e2 = A(q->epoch).load(std::memory_order_acquire);
    if (EpochBits(e2) != EpochBits(e)) {
      uint64_t cur = claimed;
      A(s.read_word).compare_exchange_strong(cur, MakeWord(m, Counter(w) + 2, e2), std::memory_order_acq_rel);
    }
    A(q->commit_index).store(i + 1, std::memory_order_release);
    if (overwrites_unread) {
      SlotMessage old;
      std::memcpy(&old, &s.msg, sizeof old);
      if (old.storage != 0) clear_message(old);
    }
    WriteRecord(s, record, i);
    return PushResult::kOk;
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
  for (unsigned k = 0;; ++k) {
    uint64_t w = A(s.read_word).load(std::memory_order_acquire);
    // Re-check after the copy: a writer that took the slot meanwhile changed its epoch or dropped
    // this receiver, or committed another index.
    if (EpochBits(w) != EpochBits(w0) || A(s.commit_word).load(std::memory_order_acquire) != Committed(c) ||
        ((Rem(w0) & receiver_id) != 0 && (Rem(w) & receiver_id) == 0)) {
      return PopResult::kTorn;
    }
    const uint64_t rem = Rem(w);
    if (rem == 0) {
      A(s.commit_word).store(Released(c), std::memory_order_release);
      return PopResult::kOk;
    }
    const bool last = (rem & ~static_cast<uint64_t>(receiver_id)) == 0;
    const uint64_t next = MakeWord(rem & ~static_cast<uint64_t>(receiver_id), Counter(w) + 1, w);
    if (last) {
      // Release the slot only once our claim is gone; the swap below fails if a writer changed it.
      if (A(s.read_word).compare_exchange_strong(w, next, std::memory_order_acq_rel)) {
        A(s.commit_word).store(Released(c), std::memory_order_release);
        return PopResult::kOk;
      }
    } else if (A(s.read_word).compare_exchange_strong(w, next, std::memory_order_acq_rel)) {
      return PopResult::kOk;
    }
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
