#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/never_destroyed.h"
#include "platform/object_access.h"
#include "platform/prefix.h"
#include "platform/shm/object_locks.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long opening may wait for another process that is creating or removing the same object.
constexpr auto kOpenPatience = std::chrono::seconds(10);

// The file: a magic word, then a process-shared, robust and recursive pthread mutex. Ownership is
// the pthread mutex's: taken and given back without a system call when nobody else wants it, and
// marked abandoned by the kernel when the owning thread ends holding it (in any process).
struct MutexFile {
  char magic[8];
  char reserved[56];
  pthread_mutex_t mutex;
};
constexpr size_t kFileSize = 4096;
static_assert(sizeof(MutexFile) <= kFileSize);
constexpr char kMagic[8] = {'Q', 'X', 'M', 'U', 'T', 'E', 'X', '2'};

pid_t ThreadId() {
  thread_local const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return tid;
}

using object_locks::Busy;
using object_locks::PresenceLock;

void Backoff(int& round) {
  // 50 us doubling up to 5 ms: quick hand-over under contention, little load while waiting long.
  int us = 50 << std::min(round, 7);
  if (us > 5000) us = 5000;
  ++round;
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// What a failed open of the object's file means for a named mutex: a name that is another kind of object
// is an invalid handle, as on Windows; the rest means what it means for any file.
uint32_t ErrnoToWin32(int err) {
  switch (err) {
    case ELOOP:
    case EISDIR:
    case ENXIO: return NamedMutex::kErrorInvalidHandle;
    case ENAMETOOLONG: return NamedMutex::kErrorInvalidName;
    default: return Win32ErrorFromErrno(err);
  }
}

// The path still names the file behind `fd`: nobody removed it since we opened it (objects are never
// renamed or linked elsewhere, so a file with a link is the path's).
bool StillLinked(int fd, struct stat* out) {
  struct stat a {};
  if (::fstat(fd, &a) != 0 || a.st_nlink == 0) return false;
  if (out) *out = a;
  return true;
}

bool HasMagic(int fd) {
  char magic[sizeof kMagic];
  return ::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
         std::memcmp(magic, kMagic, sizeof kMagic) == 0;
}

// Sets a new object up in its mapping: called with the presence lock held alone, so that the
// initial ownership is granted before any other handle can exist.
bool InitFile(MutexFile* file, bool initial_owner) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const bool ok = pthread_mutex_init(&file->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) return false;
  if (initial_owner && pthread_mutex_lock(&file->mutex) != 0) return false;
  // The magic last: a file without it is no usable mutex.
  std::memcpy(file->magic, kMagic, sizeof kMagic);
  return true;
}

}  // namespace

struct NamedMutex::Object {
  std::string name;
  std::string path;
  int fd = -1;
  int handles = 0;  // guarded by the table's mutex
  std::mutex map_mutex;
  std::atomic<MutexFile*> file{nullptr};  // mapped on first use
  // The thread of this process that owns the mutex (kernel thread id, 0: none) and its levels;
  // written by the owner only.
  std::atomic<pid_t> owner{0};
  unsigned levels = 0;
};

namespace {

std::mutex g_table_mutex;

// One object path per namespace folder this process has made mutexes in (guarded by the table's
// mutex).
std::set<std::string>& UsedPaths() {
  static auto* paths = new std::set<std::string>();
  return *paths;
}
std::map<std::string, std::shared_ptr<NamedMutex::Object>>& Table() {
  static base::NeverDestroyed<std::map<std::string, std::shared_ptr<NamedMutex::Object>>> table;
  return *table;
}

// Opens (and with `create`, creates) the file of a named mutex, takes its presence lock and maps it.
// `existed` tells whether another process had a handle to it; `owned` whether the calling thread got
// the initial ownership of a new object. On failure returns -1 and sets `error`.
int OpenObjectFile(const std::string& path, bool create, bool initial_owner, bool* existed, bool* owned,
                   MutexFile** view, uint32_t* error) {
  const auto deadline = Clock::now() + kOpenPatience;
  int round = 0;
  *owned = false;
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0),
                    SharedObjectAccess().file_mode);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && create && Clock::now() < deadline) {
        // The folders went with the last object of the prefix: make them again.
        if (EnsureObjectFolders(path)) continue;
      }
      *error = ErrnoToWin32(err);
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      *error = NamedMutex::kErrorInvalidHandle;
      return -1;
    }

    int err = PresenceLock(fd, F_WRLCK);
    bool fresh = false;
    if (err == 0) {
      // No other handle exists: the file is new, or left behind by processes that ended.
      if (!StillLinked(fd, &st)) {
        ::close(fd);
        continue;
      }
      if (st.st_size != 0 && !HasMagic(fd)) {
        // Not one of our mutexes: another kind of object owns the name.
        ::close(fd);
        *error = NamedMutex::kErrorInvalidHandle;
        return -1;
      }
      if (!create) {
        // A leftover of ended processes: the object no longer exists. Remove the file.
        ::unlink(path.c_str());
        ::close(fd);
        *error = NamedMutex::kErrorFileNotFound;
        return -1;
      }
      if ((st.st_size != 0 && ::ftruncate(fd, 0) != 0) ||
          (initial_owner && ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0)) {
        ::unlink(path.c_str());
        ::close(fd);
        *error = NamedMutex::kErrorAccessDenied;
        return -1;
      }
      ApplySharedAccess(fd);
      fresh = true;
    } else if (!Busy(err)) {
      ::close(fd);
      *error = ErrnoToWin32(err);
      return -1;
    } else {
      err = PresenceLock(fd, F_RDLCK);
      if (Busy(err)) {
        // Another process is creating or removing the object right now.
        ::close(fd);
        if (Clock::now() >= deadline) {
          *error = NamedMutex::kErrorTimeout;
          return -1;
        }
        Backoff(round);
        continue;
      }
      if (err != 0) {
        ::close(fd);
        *error = ErrnoToWin32(err);
        return -1;
      }
      // Held now, so nobody removes it any more; it may have been removed before.
      if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      if (st.st_size < static_cast<off_t>(kFileSize) || !HasMagic(fd)) {
        ::close(fd);
        *error = NamedMutex::kErrorInvalidHandle;
        return -1;
      }
    }
    // The mapping is made when a wait or release first needs it: mapping a page and giving it back
    // costs far more than the rest of an open and close, and most handles (presence tests, instance
    // locks) never wait. A new mutex that is not owned at once is written without a mapping.
    void* mapped = nullptr;
    bool ok = true;
    if (fresh && initial_owner) {
      mapped = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ok = mapped != MAP_FAILED && InitFile(static_cast<MutexFile*>(mapped), true);
      if (mapped == MAP_FAILED) mapped = nullptr;
    } else if (fresh) {
      alignas(MutexFile) unsigned char image[kFileSize] = {};
      ok = InitFile(reinterpret_cast<MutexFile*>(image), false) &&
           ::pwrite(fd, image, sizeof image, 0) == static_cast<ssize_t>(sizeof image);
    }
    if (!ok) {
      if (mapped != nullptr) ::munmap(mapped, kFileSize);
      if (fresh) ::unlink(path.c_str());
      ::close(fd);
      *error = NamedMutex::kErrorAccessDenied;
      return -1;
    }
    if (fresh) {
      // Downgrade to the shared presence lock: others may open it from now on.
      PresenceLock(fd, F_RDLCK);
      *owned = initial_owner;
    }
    *existed = !fresh;
    *view = static_cast<MutexFile*>(mapped);
    return fd;
  }
}

// This process gives up its presence on the object; whoever is the last to do so removes the file
// (and, with the prefix's last object, its folders). The shared lock is dropped before the exclusive
// one is tried, so that of several processes leaving at the same moment the last one always gets it
// (one that tries while others still hold theirs finds them there, and they remove the file after it).
// Returns whether this was the last handle anywhere (the object is gone).
bool LeaveObject(int fd, const std::string& path) {
  PresenceLock(fd, F_UNLCK);
  if (PresenceLock(fd, F_WRLCK) != 0) return false;
  if (StillLinked(fd, nullptr)) ::unlink(path.c_str());
  PresenceLock(fd, F_UNLCK);
  return true;
}

// Closes the process's last handle. A mutex that a thread of this process owns while other processes
// still have handles stays owned, and mapped, until that thread releases it or ends (the kernel then
// marks it abandoned through the mapping), as on Windows. When the object goes with this handle, the
// closing thread's ownership goes with it.
void CloseObjectFile(NamedMutex::Object& obj) {
  if (obj.fd < 0) return;
  const bool gone = LeaveObject(obj.fd, obj.path);
  const pid_t owner = obj.owner.load();
  if (gone && owner == ThreadId()) {
    for (; obj.levels > 0; --obj.levels) pthread_mutex_unlock(&obj.file.load()->mutex);
    obj.owner.store(0);
  }
  if (MutexFile* file = obj.file.exchange(nullptr); file != nullptr && obj.owner.load() == 0) {
    ::munmap(file, kFileSize);
  }
  ::close(obj.fd);
  obj.fd = -1;
}

// At a normal exit, the handles the process still has close with it: the objects whose last handle
// they are go away, as when the kernel closes a Windows process's handles. Descriptors and mappings
// stay (other threads may still use them); the kernel closes them.
void RemoveObjectsAtExit() {
  std::lock_guard lock(g_table_mutex);
  for (auto& [path, obj] : Table()) {
    if (obj->fd >= 0) LeaveObject(obj->fd, obj->path);
  }
  // Folders emptied by this process's leaving go with it (they are made again on demand).
  for (const auto& path : UsedPaths()) RemoveEmptyObjectFolders(path);
}

}  // namespace

NamedMutex::NamedMutex(std::shared_ptr<Object> object) : object_(std::move(object)) {}

NamedMutex::~NamedMutex() {
  std::lock_guard lock(g_table_mutex);
  if (--object_->handles > 0) return;
  Table().erase(object_->path);
  CloseObjectFile(*object_);
}

const std::string& NamedMutex::name() const { return object_->name; }

NamedMutex::Result NamedMutex::Create(std::string_view name, bool initial_owner) {
  return Make(name, true, initial_owner);
}

NamedMutex::Result NamedMutex::Open(std::string_view name) { return Make(name, false, false); }

NamedMutex::Result NamedMutex::Make(std::string_view name, bool create, bool initial_owner) {
  NamedMutex::Result result;
  if (name.empty()) {
    result.error = NamedMutex::kErrorInvalidName;
    return result;
  }
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(RemoveObjectsAtExit); });
  const std::string path = ObjectFilePath(name);
  std::lock_guard lock(g_table_mutex);
  auto& table = Table();
  std::shared_ptr<NamedMutex::Object> obj;
  if (auto it = table.find(path); it != table.end()) {
    obj = it->second;
    result.error = create ? NamedMutex::kErrorAlreadyExists : NamedMutex::kErrorSuccess;
  } else {
    bool existed = false, owned = false;
    MutexFile* file = nullptr;
    uint32_t error = NamedMutex::kErrorSuccess;
    int fd = OpenObjectFile(path, create, initial_owner, &existed, &owned, &file, &error);
    if (fd < 0) {
      result.error = error;
      return result;
    }
    obj = std::make_shared<NamedMutex::Object>();
    obj->name = std::string(name);
    obj->path = path;
    obj->fd = fd;
    obj->file = file;
    if (owned) {
      obj->owner.store(ThreadId());
      obj->levels = 1;
    }
    table.emplace(path, obj);
    UsedPaths().insert(path.substr(0, path.rfind('/') + 1) + "-");
    result.error = existed && create ? NamedMutex::kErrorAlreadyExists : NamedMutex::kErrorSuccess;
  }
  ++obj->handles;
  result.mutex.reset(new NamedMutex(std::move(obj)));
  return result;
}

namespace {

MutexFile* Mapped(NamedMutex::Object& obj) {
  if (MutexFile* file = obj.file.load(std::memory_order_acquire)) return file;
  std::lock_guard guard(obj.map_mutex);
  if (MutexFile* file = obj.file.load()) return file;
  void* view = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, obj.fd, 0);
  if (view == MAP_FAILED) return nullptr;
  obj.file.store(static_cast<MutexFile*>(view), std::memory_order_release);
  return static_cast<MutexFile*>(view);
}

}  // namespace

NamedMutex::WaitResult NamedMutex::Wait(uint32_t timeout_ms) {
  Object& obj = *object_;
  MutexFile* file = Mapped(obj);
  if (file == nullptr) return WaitResult::kFailed;
  pthread_mutex_t* m = &file->mutex;
  const int rc = object_locks::LockRobust(
      m, timeout_ms == kInfinite ? std::nullopt : std::optional(std::chrono::milliseconds(timeout_ms)));
  if (rc == 0 || rc == EOWNERDEAD) {
    // EOWNERDEAD: its owner thread ended holding it (in this process or another): ours now.
    if (rc == EOWNERDEAD) pthread_mutex_consistent(m);
    if (obj.owner.load(std::memory_order_relaxed) == ThreadId()) {
      ++obj.levels;
    } else {
      obj.levels = 1;
      obj.owner.store(ThreadId(), std::memory_order_relaxed);
    }
    return rc == 0 ? WaitResult::kSignaled : WaitResult::kAbandoned;
  }
  if (rc == ETIMEDOUT || rc == EBUSY) return WaitResult::kTimeout;
  errno = rc;
  return WaitResult::kFailed;
}

bool NamedMutex::Release() {
  Object& obj = *object_;
  MutexFile* file = Mapped(obj);
  if (file == nullptr) return false;
  const int rc = pthread_mutex_unlock(&file->mutex);
  if (rc != 0) {
    errno = rc;  // EPERM: the calling thread does not own it
    return false;
  }
  if (--obj.levels == 0) obj.owner.store(0, std::memory_order_relaxed);
  return true;
}

}  // namespace platform
