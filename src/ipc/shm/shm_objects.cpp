#include "ipc/shm/shm_objects.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/log/install_logger.h"
#include "platform/process.h"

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
// Whether the loss of that object (its kind and name) is new to this process: each cut object is
// logged once, however many of its handles the process has.
bool FirstReportOfLoss(const std::string& what) {
  static std::mutex lock;
  static auto* reported = new std::set<std::string>();
  std::lock_guard guard(lock);
  return reported->insert(what).second;
}

// Whether a failure to open an object is worth a line: an object whose file another process cut short
// (too small to be one, EINVAL) stays so while anyone holds it, and every later open of it fails the
// same way: logged once.
bool ReportOpenFailure(const std::string& object, int error) {
  return error != EINVAL || FirstReportOfLoss("open " + object);
}
}  // namespace

namespace {
// Threads of all processes that can wait on one condition at a time: a channel's receivers (32) and
// the senders waiting for room, a handful per process.
constexpr int32_t kMaxConditionWaiters = 1024;
// After a broadcast bounded to that many, how long the waiters are given to take their wakes: until
// the count stayed the same for the quiet time, at most the limit.
constexpr auto kWakeSettleQuiet = std::chrono::milliseconds(5);
constexpr auto kWakeSettleLimit = std::chrono::milliseconds(100);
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
    if (ReportOpenFailure(full, file_.error())) QLOG("shm: shared memory {} not opened (error {})", name, file_.error());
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
    if (ReportOpenFailure(name, mutex_.error())) QLOG("shm: mutex {} not created (error {})", name, mutex_.error());
    return false;
  }
  return true;
}

bool NamedMutex::NoteLost() {
  if (!mutex_.lost()) return false;
  if (FirstReportOfLoss("mutex " + name_)) {
    QLOG("shm: mutex {} cut short by another process; it is not used any more", name_);
  }
  return true;
}

bool NamedMutex::lock() {
  if (NoteLost()) return false;
  for (;;) {
    switch (mutex_.Lock()) {
      case platform::SharedMutex::LockResult::kLocked:
        return true;
      case platform::SharedMutex::LockResult::kAbandoned:
        // The owner died holding it: the state it guarded may be half-changed, but the lock is ours.
        QLOG("shm: mutex {} abandoned by a process that ended holding it; taking it again", name_);
        if (!mutex_.Unlock()) {
          if (!NoteLost()) QLOG("shm: abandoned mutex {} not released", name_);
          return false;
        }
        continue;
      case platform::SharedMutex::LockResult::kTimeout:
        return false;
      case platform::SharedMutex::LockResult::kError:
        if (!NoteLost()) QLOG("shm: mutex {} not locked", name_);
        return false;
    }
  }
}

bool NamedMutex::unlock() {
  if (!mutex_.Unlock()) {
    if (NoteLost()) return false;
    QLOG("shm: mutex {} not released: not held by this thread", name_);
    return false;
  }
  return true;
}

// --- NamedCondition ------------------------------------------------------------------------------

bool NamedCondition::open(const std::string& name, bool global) {
  close();
  name_ = name;
  const std::string prefix = NamespacePrefix(global);
  if (!sem_.Create(prefix + "\\_cond_sem_" + name, 0, 2147483647u)) {
    if (ReportOpenFailure(prefix + "\\_cond_sem_" + name, sem_.error())) {
      QLOG("shm: semaphore of condition {} not created (error {})", name, sem_.error());
    }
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

bool NamedCondition::lost() {
  // The lock logs its own loss.
  if (lock_.lost()) return true;
  if (!sem_.lost() && !counter_.lost()) return false;
  const char* what = sem_.lost() ? "semaphore" : "waiting counter";
  if (FirstReportOfLoss(std::string(what) + " of condition " + name_)) {
    QLOG("shm: {} of condition {} cut short by another process; the condition is not used any more", what, name_);
  }
  return true;
}

int32_t NamedCondition::waiting() const {
  if (counter_.get() == nullptr) return 0;
  int32_t n = 0;
  counter_.guarded([&] { n = std::atomic_ref<int32_t>(*static_cast<int32_t*>(counter_.get())).load(); });
  return n;
}

// The waiting counter lies in shared memory that another process can cut short: every access to it
// is guarded, and a fault counts as a failed wait or broadcast.
bool NamedCondition::wait(NamedMutex& outer, uint64_t timeout_ms) {
  if (counter_.get() == nullptr || !lock_.lock()) return false;
  std::atomic_ref<int32_t> counter(*static_cast<int32_t*>(counter_.get()));
  const bool counted = counter_.guarded([&] {
    const int32_t c = counter.load();
    counter.store(c < 0 ? 1 : c + 1);
  });
  lock_.unlock();
  if (!counted) return false;
  // Releasing the outer lock and waiting are two steps here; no wake-up is lost in between, because
  // the semaphore keeps a broadcast's count until this wait takes it. An outer lock cut short under
  // its holder fails the wait at once: whoever waits goes on without it.
  if (!outer.unlock() && outer.lost()) {
    if (lock_.lock()) {
      counter_.guarded([&] { counter.store(counter.load() - 1); });
      lock_.unlock();
    }
    return false;
  }
  const auto ms = timeout_ms > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(timeout_ms);
  const bool signalled =
      sem_.Wait(std::chrono::milliseconds(ms)) == platform::SharedSemaphore::WaitResult::kSignaled;
  const bool relocked = outer.lock();
  if (!signalled) {
    if (lock_.lock()) {
      counter_.guarded([&] { counter.store(counter.load() - 1); });
      lock_.unlock();
    }
  }
  return signalled && relocked;
}

bool NamedCondition::broadcast() {
  if (counter_.get() == nullptr) return false;
  // Nobody counted as waiting: nothing to wake, and the lock is not needed to know it. A thread that
  // counts itself after this read made its test after the caller's change (the caller's waiter lock
  // orders the two), so it misses nothing. Most broadcasts (one per message sent or read) end here.
  if (waiting() <= 0) return false;
  if (!lock_.lock()) return false;
  std::atomic_ref<int32_t> counter(*static_cast<int32_t*>(counter_.get()));
  int32_t n = 0;
  if (!counter_.guarded([&] { n = counter.load(); })) {
    lock_.unlock();
    return false;
  }
  const bool forged = n > kMaxConditionWaiters;
  if (forged) {
    // More waits than the product's processes can have: the counter was written by someone else.
    // Releasing that many would leave the semaphore signalled, and every later wait would spin.
    QLOG("shm: condition counts {} waiting threads; waking at most {}", n, kMaxConditionWaiters);
    n = kMaxConditionWaiters;
  }
  bool ok = false;
  if (n > 0) {
    ok = sem_.Release(static_cast<uint32_t>(n));
    if (!ok && !lost()) QLOG("shm: {} waiters of a condition not woken: its semaphore refused the release", n);
    // Of a bounded release, what no waiter took is taken back, so that the count is again that of the
    // threads that really wait: left there, every later wait would end at once and count itself again,
    // and each broadcast would wake that many waits for nothing, for good.
    if (forged && ok) TakeBackUnclaimedWakes();
    counter_.guarded([&] { counter.store(0); });
  }
  return lock_.unlock() && ok;
}

void NamedCondition::TakeBackUnclaimedWakes() {
  // The threads that really wait take their wakes within moments; one woken for nothing that waits
  // again blocks on this condition's lock, which the caller holds. Once the count has stopped
  // falling, the rest is nobody's.
  const auto deadline = std::chrono::steady_clock::now() + kWakeSettleLimit;
  uint32_t last = sem_.Count();
  auto steady_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint32_t now = sem_.Count();
    if (now == 0) return;
    if (now != last) {
      last = now;
      steady_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - steady_since >= kWakeSettleQuiet) {
      break;
    }
  }
  uint32_t taken = 0;
  while (sem_.Wait(std::chrono::milliseconds(0)) == platform::SharedSemaphore::WaitResult::kSignaled) ++taken;
  if (taken != 0) QLOG("shm: {} wakes of a condition that nobody waited for taken back", taken);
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
  // A waiter cut short has nobody to wake: its waits poll.
  if (!valid() || lost()) return;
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

BoundedSpinLock::BoundedSpinLock(uint32_t* word, std::chrono::milliseconds limit)
    : word_(word) {
  owned_ = platform::SpinLockAcquireFor(word_, limit, &holder_);
}

// --- StuckObjects --------------------------------------------------------------------------------

std::chrono::milliseconds StuckObjects::Limit(const std::string& key, std::chrono::milliseconds full,
                                              std::chrono::milliseconds brief) {
  std::lock_guard guard(lock_);
  return stuck_.count(key) != 0 ? brief : full;
}

bool StuckObjects::Record(const std::string& key, bool ran_out) {
  std::lock_guard guard(lock_);
  if (!ran_out) {
    stuck_.erase(key);
    return false;
  }
  return stuck_.insert(key).second;
}

StuckObjects& Stuck() {
  static auto* stuck = new StuckObjects();  // used by channel ends destroyed during exit
  return *stuck;
}

namespace {
std::string HolderKey(uint32_t holder) { return "held as " + std::to_string(holder); }

// The limit of a wait for the lock `key` whose word now holds `seen`: brief when the lock, or the
// holder that holds it now, was stuck before (a peer that holds one lock for good often holds others).
std::chrono::milliseconds RememberedLimit(uint32_t* word, const std::string& key, std::chrono::milliseconds full,
                                          std::chrono::milliseconds brief, uint32_t* seen) {
  *seen = std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed);
  if (*seen != 0 && Stuck().Limit(HolderKey(*seen), full, brief) == brief) return brief;
  return Stuck().Limit(key, full, brief);
}
}  // namespace

RememberedSpinLock::RememberedSpinLock(uint32_t* word, const std::string& key, std::chrono::milliseconds full,
                                       std::chrono::milliseconds brief)
    : lock_(word, RememberedLimit(word, key, full, brief, &seen_)) {
  const bool ran_out = !lock_.owns();
  newly_stuck_ = Stuck().Record(key, ran_out);
  // This process's own id in a word is a lock one of its threads holds, never a peer's.
  if (ran_out && lock_.holder() != platform::CurrentProcessId()) {
    Stuck().Record(HolderKey(lock_.holder()), true);
  } else if (!ran_out && seen_ != 0) {
    Stuck().Record(HolderKey(seen_), false);  // whoever held it let go
  }
}

}  // namespace ipc::shm
