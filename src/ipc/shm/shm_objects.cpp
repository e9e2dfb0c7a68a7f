#include "ipc/shm/shm_objects.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/log/install_logger.h"

namespace ipc::shm {

const char* NamespacePrefix(bool global) { return global ? "Global" : "Local"; }

namespace {
// Objects of the channel that crashed processes leave behind are swept by the last one to close.
[[maybe_unused]] const bool kSweepRegistered = [] {
  for (const char* p : {"__IPC_SHM__", "_cond_sem_", "_cond_lock_", "_waiter_lock_"}) platform::AddSweepPrefix(p);
  return true;
}();
}  // namespace

void Backoff(unsigned attempt) { platform::Backoff(attempt); }

namespace {
// Threads of all processes that can wait on one condition at a time: a channel's receivers (32) and
// the senders waiting for room, a handful per process.
constexpr int32_t kMaxConditionWaiters = 1024;
}  // namespace

// --- SharedMemoryHandle --------------------------------------------------------------------------

bool SharedMemoryHandle::acquire(const std::string& name, size_t size, std::optional<bool> global) {
  if (file_.is_open()) release();
  name_.clear();
  if (global) global_ = *global;
  if (name.empty()) {
    QLOG("shm: shared memory without a name not opened");
    return false;
  }
  const std::string full = std::string(NamespacePrefix(global_)) + "\\__IPC_SHM__" + name;
  if (file_.Open(full, size, platform::SharedObjectFile::Mode::kCreateOrOpen) !=
      platform::SharedObjectFile::Status::kOk) {
    QLOG("shm: shared memory {} not opened (error {})", name, file_.error());
    return false;
  }
  name_ = name;
  return true;
}

bool SharedMemoryHandle::open_existing(const std::string& name, bool global) {
  if (file_.is_open()) release();
  name_.clear();
  global_ = global;
  if (name.empty()) return false;
  const std::string full = std::string(NamespacePrefix(global_)) + "\\__IPC_SHM__" + name;
  if (file_.Open(full, 0, platform::SharedObjectFile::Mode::kOpenExisting) != platform::SharedObjectFile::Status::kOk) {
    return false;
  }
  name_ = name;
  return true;
}

void SharedMemoryHandle::release() {
  file_.Close();
  name_.clear();
}

// --- NamedMutex ----------------------------------------------------------------------------------

bool NamedMutex::create(const std::string& name) {
  mutex_.Close();
  name_ = name;
  if (!mutex_.Create(name)) {
    QLOG("shm: mutex {} not created (error {})", name, mutex_.error());
    return false;
  }
  return true;
}

bool NamedMutex::lock() {
  for (;;) {
    switch (mutex_.Lock()) {
      case platform::SharedMutex::LockResult::kLocked:
        return true;
      case platform::SharedMutex::LockResult::kAbandoned:
        // The owner died holding it: the state it guarded may be half-changed, but the lock is ours.
        QLOG("shm: mutex {} abandoned by a process that ended holding it; taking it again", name_);
        if (!mutex_.Unlock()) {
          QLOG("shm: abandoned mutex {} not released", name_);
          return false;
        }
        continue;
      case platform::SharedMutex::LockResult::kTimeout:
        return false;
      case platform::SharedMutex::LockResult::kError:
        QLOG("shm: mutex {} not locked", name_);
        return false;
    }
  }
}

bool NamedMutex::unlock() {
  if (!mutex_.Unlock()) {
    QLOG("shm: mutex {} not released: not held by this thread", name_);
    return false;
  }
  return true;
}

// --- NamedCondition ------------------------------------------------------------------------------

bool NamedCondition::open(const std::string& name, bool global) {
  close();
  const std::string prefix = NamespacePrefix(global);
  if (!sem_.Create(prefix + "\\_cond_sem_" + name, 0, 2147483647u)) {
    QLOG("shm: semaphore of condition {} not created (error {})", name, sem_.error());
    return false;
  }
  if (!lock_.create(prefix + "\\_cond_lock_" + name) ||
      !counter_.acquire("_cond_shm_" + name, sizeof(int32_t), global) ||
      counter_.mapped_size() < sizeof(int32_t)) {
    close();
    return false;
  }
  return true;
}

int32_t NamedCondition::waiting() const {
  if (counter_.get() == nullptr) return 0;
  return std::atomic_ref<int32_t>(*static_cast<int32_t*>(counter_.get())).load();
}

bool NamedCondition::wait(NamedMutex& outer, uint64_t timeout_ms) {
  if (counter_.get() == nullptr || !lock_.lock()) return false;
  std::atomic_ref<int32_t> counter(*static_cast<int32_t*>(counter_.get()));
  const int32_t c = counter.load();
  counter.store(c < 0 ? 1 : c + 1);
  lock_.unlock();
  // Releasing the outer lock and waiting are two steps here; no wake-up is lost in between, because
  // the semaphore keeps a broadcast's count until this wait takes it.
  outer.unlock();
  const auto ms = timeout_ms > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(timeout_ms);
  const bool signalled =
      sem_.Wait(std::chrono::milliseconds(ms)) == platform::SharedSemaphore::WaitResult::kSignaled;
  const bool relocked = outer.lock();
  if (!signalled) {
    if (lock_.lock()) {
      counter.store(counter.load() - 1);
      lock_.unlock();
    }
  }
  return signalled && relocked;
}

bool NamedCondition::broadcast() {
  if (counter_.get() == nullptr || !lock_.lock()) return false;
  std::atomic_ref<int32_t> counter(*static_cast<int32_t*>(counter_.get()));
  int32_t n = counter.load();
  if (n > kMaxConditionWaiters) {
    // More waits than the product's processes can have: the counter was written by someone else.
    // Releasing that many would leave the semaphore signalled, and every later wait would spin.
    QLOG("shm: condition counts {} waiting threads; waking at most {}", n, kMaxConditionWaiters);
    n = kMaxConditionWaiters;
  }
  bool ok = false;
  if (n > 0) {
    ok = sem_.Release(static_cast<uint32_t>(n));
    if (!ok) QLOG("shm: {} waiters of a condition not woken: its semaphore refused the release", n);
    counter.store(0);
  }
  return lock_.unlock() && ok;
}

void NamedCondition::close() {
  sem_.Close();
  lock_.close();
  counter_.release();
}

// --- Waiter --------------------------------------------------------------------------------------

bool Waiter::open(const std::string& name) {
  close();
  quit_.store(false);
  if (!cond_.open("_waiter_cond_" + name, global_)) return false;
  if (!lock_.create("_waiter_lock_" + name)) {
    cond_.close();
    return false;
  }
  opened_ = true;
  return true;
}

void Waiter::broadcast() {
  if (!valid()) return;
  // A thread between its test and its wait holds the lock: once we had it, that thread is counted.
  if (lock_.lock()) lock_.unlock();
  cond_.broadcast();
}

void Waiter::close() {
  cond_.close();
  lock_.close();
  opened_ = false;
}

// --- BoundedSpinLock -----------------------------------------------------------------------------

BoundedSpinLock::BoundedSpinLock(uint32_t* word, std::chrono::milliseconds limit) : word_(word) {
  std::atomic_ref<uint32_t> w(*word_);
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned k = 0;; ++k) {
    uint32_t expected = 0;
    if (w.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) break;
    // A holder whose process is gone is taken over, as the platform's spin lock does.
    if (k >= 64 && k % 16 == 0 && expected > 1 && expected != self && !platform::ProcessAlive(expected) &&
        w.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      holder_ = expected;
      return;
    }
    Backoff(k);
  }
  owned_ = true;
}

}  // namespace ipc::shm
