#include "platform/shm/named_objects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/never_destroyed.h"
#include "platform/object_access.h"
#include "platform/prefix.h"

namespace platform {
namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundToPages(size_t n) {
  const size_t p = PageSize();
  return n == 0 ? p : (n + p - 1) / p * p;
}

// Exclusive lock of an object folder for the time of one create, open or close.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the lock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

struct MutexObject {
  uint32_t ready;  // 1 once initialised
  uint32_t reserved;
  pthread_mutex_t mutex;
};

struct SemaphoreObject {
  uint32_t count;
  uint32_t maximum;
};

// Folders this process has used objects in, and how many of its handles are open. When the last one
// closes, objects left behind by crashed processes in those folders are removed.
struct OpenObjects {
  std::mutex lock;
  std::set<std::string> folders;
  std::set<std::string> sweep_prefixes;
  size_t open = 0;
};

OpenObjects& Registry() {
  static base::NeverDestroyed<OpenObjects> r;  // lives until the process ends
  return *r;
}

void SweepFolder(const std::string& folder, const std::set<std::string>& prefixes) {
  FolderLock lock(folder);
  if (!lock.ok()) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // Only objects of this kind: other kinds of objects in the folder keep their own rules.
    const std::string_view file(e->d_name);
    bool ours = false;
    for (const auto& p : prefixes) ours = ours || file.substr(0, p.size()) == p;
    if (!ours) continue;
    const std::string path = folder + "/" + e->d_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Every opener holds a shared lock outside the folder lock: a file nobody locks is stale.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(dir);
}

long Futex(uint32_t* addr, int op, uint32_t val, const timespec* timeout) {
  return ::syscall(SYS_futex, addr, op, val, timeout, nullptr, 0);
}

}  // namespace

SharedObjectFile::SharedObjectFile(SharedObjectFile&& other) noexcept { *this = std::move(other); }

SharedObjectFile& SharedObjectFile::operator=(SharedObjectFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    created_ = std::exchange(other.created_, false);
    error_ = other.error_;
    path_ = std::move(other.path_);
  }
  return *this;
}

SharedObjectFile::Status SharedObjectFile::Open(std::string_view object_name, size_t size, Mode mode,
                                                const std::function<bool(void*, size_t)>& init) {
  Close();
  error_ = 0;
  path_ = ObjectPath(object_name).string();
  FolderLock folder(ParentOf(path_));
  if (!folder.ok()) {
    error_ = errno;
    return Status::kError;
  }
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::kCreateOrOpen ? O_CREAT : 0);
  int fd = ::open(path_.c_str(), flags, SharedObjectAccess().file_mode);
  if (fd < 0) {
    error_ = errno;
    return errno == ENOENT ? Status::kNotFound : Status::kError;
  }
  auto fail = [&](int err, bool remove) {
    if (remove) ::unlink(path_.c_str());
    ::close(fd);
    error_ = err;
    return err == ENOENT ? Status::kNotFound : Status::kError;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(errno ? errno : EINVAL, false);
  // Nobody else holds the object: it is new, or every process that used it has gone.
  bool fresh = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fresh) {
    if (mode == Mode::kOpenExisting) return fail(ENOENT, true);
    const size_t want = RoundToPages(size);
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(want)) != 0) {
      return fail(errno, true);
    }
    ApplySharedAccess(fd);
    st.st_size = static_cast<off_t>(want);
  }
  if (st.st_size <= 0) return fail(EINVAL, fresh);
  const size_t mapped = RoundToPages(static_cast<size_t>(st.st_size));
  void* view = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return fail(errno, fresh);
  if (fresh && init && !init(view, mapped)) {
    ::munmap(view, mapped);
    return fail(EINVAL, true);
  }
  // Converting to a shared lock cannot race: the folder lock keeps every other opener out.
  if (::flock(fd, LOCK_SH) != 0) {
    ::munmap(view, mapped);
    return fail(errno, fresh);
  }
  fd_ = fd;
  data_ = view;
  size_ = mapped;
  created_ = fresh;
  {
    OpenObjects& r = Registry();
    std::lock_guard guard(r.lock);
    r.folders.insert(ParentOf(path_));
    ++r.open;
  }
  return Status::kOk;
}

void SharedObjectFile::Close() {
  if (fd_ < 0) return;
  {
    FolderLock folder(ParentOf(path_));
    if (data_ != nullptr) ::munmap(data_, size_);
    // The last holder removes the object.
    if (folder.ok() && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) ::unlink(path_.c_str());
    ::close(fd_);
  }
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  created_ = false;
  std::set<std::string> sweep, prefixes;
  {
    OpenObjects& r = Registry();
    std::lock_guard guard(r.lock);
    if (--r.open == 0) {
      sweep = r.folders;
      prefixes = r.sweep_prefixes;
    }
  }
  for (const auto& folder : sweep) SweepFolder(folder, prefixes);
}

void AddSweepPrefix(std::string_view file_name_prefix) {
  OpenObjects& r = Registry();
  std::lock_guard guard(r.lock);
  r.sweep_prefixes.emplace(file_name_prefix);
}

bool SharedObjectExists(std::string_view object_name) {
  const std::string path = ObjectPath(object_name).string();
  FolderLock folder(ParentOf(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held && folder.ok()) ::unlink(path.c_str());  // left behind by crashed processes
  ::close(fd);
  return held;
}

// --- SharedMutex ---------------------------------------------------------------------------------

bool SharedMutex::Attach() {
  if (file_.size() < sizeof(MutexObject)) {
    file_.Close();
    return false;
  }
  auto* obj = static_cast<MutexObject*>(file_.data());
  if (std::atomic_ref<uint32_t>(obj->ready).load(std::memory_order_acquire) != 1) {
    file_.Close();
    return false;
  }
  mutex_ = &obj->mutex;
  return true;
}

bool SharedMutex::Create(std::string_view object_name, bool initially_owned) {
  mutex_ = nullptr;
  auto init = [](void* view, size_t size) {
    if (size < sizeof(MutexObject)) return false;
    auto* obj = static_cast<MutexObject*>(view);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const bool ok = pthread_mutex_init(&obj->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (ok) std::atomic_ref<uint32_t>(obj->ready).store(1, std::memory_order_release);
    return ok;
  };
  if (file_.Open(object_name, sizeof(MutexObject), SharedObjectFile::Mode::kCreateOrOpen, init) !=
      SharedObjectFile::Status::kOk) {
    return false;
  }
  if (!Attach()) return false;
  if (initially_owned) {
    const LockResult r = Lock();
    if (r != LockResult::kLocked && r != LockResult::kAbandoned) {
      Close();
      return false;
    }
  }
  return true;
}

bool SharedMutex::OpenExisting(std::string_view object_name) {
  mutex_ = nullptr;
  if (file_.Open(object_name, sizeof(MutexObject), SharedObjectFile::Mode::kOpenExisting) !=
      SharedObjectFile::Status::kOk) {
    return false;
  }
  return Attach();
}

SharedMutex::LockResult SharedMutex::Lock(std::optional<std::chrono::milliseconds> timeout) {
  if (!file_.is_open() || mutex_ == nullptr) return LockResult::kError;
  auto* m = static_cast<pthread_mutex_t*>(mutex_);
  int rc;
  if (timeout) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms = timeout->count() < 0 ? 0 : timeout->count();
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec += 1;
      ts.tv_nsec -= 1000000000L;
    }
    do {
      rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts);
    } while (rc == EINTR);
  } else {
    rc = pthread_mutex_lock(m);
  }
  if (rc == 0) return LockResult::kLocked;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    return LockResult::kAbandoned;
  }
  if (rc == ETIMEDOUT) return LockResult::kTimeout;
  errno = rc;
  return LockResult::kError;
}

bool SharedMutex::Unlock() {
  if (!file_.is_open() || mutex_ == nullptr) return false;
  const int rc = pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex_));
  if (rc != 0) errno = rc;
  return rc == 0;
}

// --- SharedSemaphore -----------------------------------------------------------------------------

bool SharedSemaphore::Create(std::string_view object_name, uint32_t initial, uint32_t maximum) {
  count_ = maximum_ = nullptr;
  auto init = [initial, maximum](void* view, size_t size) {
    if (size < sizeof(SemaphoreObject) || maximum == 0 || initial > maximum) return false;
    auto* obj = static_cast<SemaphoreObject*>(view);
    obj->count = initial;
    std::atomic_ref<uint32_t>(obj->maximum).store(maximum, std::memory_order_release);
    return true;
  };
  if (file_.Open(object_name, sizeof(SemaphoreObject), SharedObjectFile::Mode::kCreateOrOpen, init) !=
      SharedObjectFile::Status::kOk) {
    return false;
  }
  auto* obj = static_cast<SemaphoreObject*>(file_.data());
  if (file_.size() < sizeof(SemaphoreObject) ||
      std::atomic_ref<uint32_t>(obj->maximum).load(std::memory_order_acquire) == 0) {
    file_.Close();
    return false;
  }
  count_ = &obj->count;
  maximum_ = &obj->maximum;
  return true;
}

bool SharedSemaphore::Release(uint32_t count) {
  if (count_ == nullptr || count == 0) return false;
  std::atomic_ref<uint32_t> c(*count_);
  const uint32_t max = std::atomic_ref<uint32_t>(*maximum_).load(std::memory_order_relaxed);
  uint32_t cur = c.load(std::memory_order_relaxed);
  do {
    if (cur > max || count > max - cur) return false;
  } while (!c.compare_exchange_weak(cur, cur + count, std::memory_order_release,
                                    std::memory_order_relaxed));
  Futex(count_, FUTEX_WAKE, count > INT_MAX ? INT_MAX : count, nullptr);
  return true;
}

SharedSemaphore::WaitResult SharedSemaphore::Wait(std::chrono::milliseconds timeout) {
  if (count_ == nullptr) return WaitResult::kError;
  std::atomic_ref<uint32_t> c(*count_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint32_t cur = c.load(std::memory_order_acquire);
    while (cur > 0) {
      if (c.compare_exchange_weak(cur, cur - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return WaitResult::kSignaled;
      }
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return WaitResult::kTimeout;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (Futex(count_, FUTEX_WAIT, 0, &ts) != 0 && errno != EAGAIN && errno != EINTR &&
        errno != ETIMEDOUT) {
      return WaitResult::kError;
    }
  }
}

uint32_t SharedSemaphore::Count() const {
  return count_ == nullptr ? 0 : std::atomic_ref<uint32_t>(*count_).load(std::memory_order_acquire);
}

// --- spin lock -----------------------------------------------------------------------------------

void Backoff(unsigned attempt) {
  if (attempt < 4) return;
  if (attempt < 16) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return;
  }
  if (attempt < 32) {
    ::sched_yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool ProcessAlive(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void SpinLockAcquire(uint32_t* word) {
  std::atomic_ref<uint32_t> w(*word);
  const uint32_t self = static_cast<uint32_t>(::getpid());
  for (unsigned k = 0;; ++k) {
    uint32_t expected = 0;
    if (w.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    // Once waiting has gone on for a while, look whether the holder still exists; a lock whose
    // holding process died is taken over. The value 1 names no process (a holder that stores no id).
    if (k >= 64 && k % 16 == 0 && expected > 1 && expected != self && !ProcessAlive(expected)) {
      if (w.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
        return;
      }
    }
    Backoff(k);
  }
}

void SpinLockRelease(uint32_t* word) {
  std::atomic_ref<uint32_t>(*word).store(0, std::memory_order_release);
}

}  // namespace platform
