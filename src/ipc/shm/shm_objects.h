// The named objects the channel is built from: shared memory, mutexes, conditions made of a
// semaphore, a lock and a shared waiting counter, waiters, spin locks and the back-off schedule.
// Diagnostics are one formatted line each on the standard error stream (the abandoned-mutex notice on
// the standard output stream); nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/memory_guard.h"
#include "platform/shm/named_objects.h"

namespace ipc::shm {

// "Global" or "Local": the kernel namespace of a namespace flag.
const char* NamespacePrefix(bool global);

void Backoff(unsigned attempt);

class SharedMemoryHandle {
 public:
  explicit SharedMemoryHandle(bool global = false) : global_(global) {}
  // Maps the shared memory "<Global|Local>\__IPC_SHM__<name>", creating it with `size` bytes. An
  // existing object keeps its size; `mapped_size()` says what was mapped.
  bool acquire(const std::string& name, size_t size, std::optional<bool> global = std::nullopt);
  // Maps the shared memory only when some process holds it already; never creates it.
  bool open_existing(const std::string& name, bool global);
  // Whether [offset, offset + length) of the mapping is stored memory, no hole: touching a hole
  // allocates memory for it (SIGBUS when the file system of the objects is full).
  bool backed(size_t offset, size_t length) const { return file_.IsBacked(offset, length); }
  // The bytes the memory has now (another process may cut it short); 0 when unknown. A system call:
  // asked after a fault, not per use.
  size_t file_size() const { return file_.FileSize(); }
  // Whether the name still names the memory this handle maps (another process may have replaced or
  // removed its file). A system call: asked now and then, not per use.
  bool still_named() const { return file_.StillNamed(); }
  // Runs `body`, which touches the mapping: any process can cut the memory short at any moment, and
  // the result is then false (see platform/memory_guard.h: `body` may have run on zero pages).
  template <typename Body>
  bool guarded(Body&& body) const {
    return platform::GuardedAccess(file_.data(), file_.size(), std::forward<Body>(body));
  }
  void release();
  void* get() const { return file_.data(); }
  size_t mapped_size() const { return file_.size(); }
  // Cut short by another process: every later guarded access fails at once.
  bool lost() const { return file_.lost(); }
  // errno of the last failed open (EMFILE: this process has no descriptor left).
  int error() const { return file_.error(); }
  // The memory's file (device and inode).
  std::pair<dev_t, ino_t> file_id() const { return {file_.device(), file_.inode()}; }
  const std::string& name() const { return name_; }
  bool global() const { return global_; }

 private:
  bool global_;
  std::string name_;
  platform::SharedObjectFile file_;
};

class NamedMutex {
 public:
  bool create(const std::string& name);
  bool lock();
  bool unlock();
  void close() { mutex_.Close(); }
  bool valid() const { return mutex_.is_open(); }
  // Cut short by another process: every later lock and unlock fails (logged once).
  bool lost() const { return mutex_.lost(); }

 private:
  // Whether the mutex is lost; logs that once.
  bool NoteLost();

  platform::SharedMutex mutex_;
  std::string name_;
};

class NamedCondition {
 public:
  bool open(const std::string& name, bool global);
  // `outer` is held by the caller; it is released for the wait and taken again before returning.
  bool wait(NamedMutex& outer, uint64_t timeout_ms);
  bool broadcast();
  void close();
  // The waiting counter (tests).
  int32_t waiting() const;
  uint32_t semaphore_count() const { return sem_.Count(); }
  // One of its objects was cut short by another process: waits and broadcasts fail from now on.
  bool lost();

 private:
  void TakeBackUnclaimedWakes();

  std::string name_;
  platform::SharedSemaphore sem_;
  NamedMutex lock_;
  SharedMemoryHandle counter_;
};

class Waiter {
 public:
  explicit Waiter(bool global = false) : global_(global) {}
  bool open(const std::string& name);
  void broadcast();
  void quit() { quit_.store(true, std::memory_order_release); }
  bool quitting() const { return quit_.load(std::memory_order_acquire); }
  void close();
  bool valid() const { return opened_.load(std::memory_order_acquire); }

  // Waits while `pred` is false and the quit flag is clear; `pred` is tested under the waiter's
  // lock. Returns 1 when `pred` became true, 0 when a wait timed out or failed, -1 on quit.
  // A waiter whose objects another process cut short (each logged once) waits by testing `pred`
  // every few milliseconds instead, until the time-out or a quit.
  template <typename Pred>
  int wait_for(Pred pred, uint64_t timeout_ms) {
    if (!valid()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (lost()) return poll_for(pred, deadline);
    if (!lock_.lock()) return lost() ? poll_for(pred, deadline) : 0;
    int result = 1;
    while (!pred()) {
      if (quitting()) {
        result = -1;
        break;
      }
      if (!cond_.wait(lock_, timeout_ms)) {
        if (lost()) {
          if (!lock_.lost()) lock_.unlock();
          return poll_for(pred, deadline);
        }
        result = pred() ? 1 : 0;
        break;
      }
    }
    lock_.unlock();
    return result;
  }
  // Whether one of its objects was cut short by another process.
  bool lost() { return lock_.lost() || cond_.lost(); }

 private:
  template <typename Pred>
  int poll_for(Pred& pred, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (pred()) return 1;
      if (quitting()) return -1;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return 0;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kLostWaiterPoll));
    }
  }
  static constexpr std::chrono::milliseconds kLostWaiterPoll{10};

  bool global_;
  std::atomic<bool> opened_{false};
  std::atomic<bool> quit_{false};
  NamedCondition cond_;
  NamedMutex lock_;
};

// Spin lock in a 32-bit word of shared memory (0 free); a holder that died is recovered.
class SpinLock {
 public:
  explicit SpinLock(uint32_t* word) : word_(word) { platform::SpinLockAcquire(word_); }
  ~SpinLock() { platform::SpinLockRelease(word_); }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

 private:
  uint32_t* word_;
};

// A spin lock in shared memory that gives up after `limit`: for words a peer process could hold for
// good (by writing a live process's id, or a value naming none, into them). A holder that died is
// recovered as with `SpinLock`. `owns()` says whether the lock was taken.
class BoundedSpinLock {
 public:
  BoundedSpinLock(uint32_t* word, std::chrono::milliseconds limit);
  ~BoundedSpinLock() {
    if (owned_) platform::SpinLockRelease(word_);
  }
  BoundedSpinLock(const BoundedSpinLock&) = delete;
  BoundedSpinLock& operator=(const BoundedSpinLock&) = delete;
  bool owns() const { return owned_; }
  // The word's value when the wait gave up.
  uint32_t holder() const { return holder_; }

 private:
  uint32_t* word_;
  bool owned_ = false;
  uint32_t holder_ = 0;
};

// What a peer may hold for good (a lock word in shared memory, a slot claimed and never written) is
// waited for a bounded time. Once such a wait has run out, the same object is waited for only briefly
// until it is seen free again, so that a peer that holds it for good costs one full wait, not one per
// use. Objects are named by a key of the caller's (its kind and its shared memory's name).
class StuckObjects {
 public:
  // The wait for `key`: `full`, or `brief` while it is known to be stuck.
  std::chrono::milliseconds Limit(const std::string& key, std::chrono::milliseconds full,
                                  std::chrono::milliseconds brief);
  // Records how a wait for `key` ended; true when the object has just become stuck (the caller logs
  // that, once).
  bool Record(const std::string& key, bool ran_out);

 private:
  std::mutex lock_;
  std::set<std::string> stuck_;
};
StuckObjects& Stuck();

// A `BoundedSpinLock` whose limit is remembered as above: `full` at first, `brief` after a wait for
// the same key ran out, until the lock is taken again; also `brief` while the word holds a value that
// held another such lock for good.
class RememberedSpinLock {
 public:
  RememberedSpinLock(uint32_t* word, const std::string& key, std::chrono::milliseconds full,
                     std::chrono::milliseconds brief);
  bool owns() const { return lock_.owns(); }
  uint32_t holder() const { return lock_.holder(); }
  // The wait ran out where the last one for this key did not: the caller logs it.
  bool newly_stuck() const { return newly_stuck_; }

 private:
  uint32_t seen_ = 0;  // the word's value before the wait
  BoundedSpinLock lock_;
  bool newly_stuck_ = false;
};

}  // namespace ipc::shm
