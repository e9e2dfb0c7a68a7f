#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/never_destroyed.h"
#include "platform/layer_log.h"
#include "platform/memory_guard.h"
#include "platform/object_access.h"
#include "platform/prefix.h"
#include "platform/shm/object_holders.h"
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
  // Nonzero while the thread that created the mutex owns it by creation and has not taken `mutex`
  // yet: taking a shared mapping costs far more than the rest of a create and close, and an owner by
  // creation mostly closes without waiting or releasing. While it is set, the creating process holds
  // an exclusive lock on byte kPendingByte of the file; a waiter that gets that lock and still finds
  // the field set knows the creating process is gone: the mutex is abandoned.
  uint32_t pending;
  char reserved[52];
  pthread_mutex_t mutex;
};
constexpr size_t kFileSize = 4096;
// The table of the processes that hold the mutex (object_holders.h), in the file's second half.
constexpr off_t kHoldersOffset = 2048;
static_assert(sizeof(MutexFile) <= kHoldersOffset);
static_assert(kHoldersOffset + object_holders::kTableBytes <= kFileSize);
constexpr char kMagic[8] = {'Q', 'X', 'M', 'U', 'T', 'E', 'X', '2'};
constexpr off_t kPendingByte = 1;
constexpr off_t kPendingOffset = offsetof(MutexFile, pending);

int PendingLock(int fd, short type) { return object_locks::ByteLock(fd, type, kPendingByte); }

pid_t ThreadId() {
  thread_local const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return tid;
}

using object_locks::Busy;
using object_locks::PresenceLock;
namespace holders = object_holders;

void Backoff(int& round) {
  // 50 us doubling up to 5 ms: quick hand-over under contention, little load while waiting long.
  int us = 50 << std::min(round, 7);
  if (us > 5000) us = 5000;
  ++round;
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// What a failed open of the object's file means for a named mutex. A link, a folder or a socket at the
// name is no object (nobody holds it) but one that could not be cleared away: the name cannot be made.
// Only a live object of another kind is an invalid handle, as on Windows (decided where it is found).
// The rest means what it means for any file.
uint32_t ErrnoToWin32(int err) {
  switch (err) {
    case ELOOP:
    case EISDIR:
    case ENXIO: return NamedMutex::kErrorCannotMake;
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

// Sets a new object up in its image, written before any other handle can exist.
bool InitFile(MutexFile* file) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const bool ok = pthread_mutex_init(&file->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) return false;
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
  // This process's place in the file's table of holders, while it holds the object.
  holders::Entry entry = holders::Entry::kFailed;
  bool entered = false;
  std::mutex map_mutex;
  std::atomic<MutexFile*> file{nullptr};  // mapped on first use
  uint32_t mapping = 0;                   // its entry in the table of shared mappings
  // The thread of this process that owns the mutex (kernel thread id, 0: none) and its levels;
  // written by the owner only.
  std::atomic<pid_t> owner{0};
  unsigned levels = 0;
  // The owner thread holds the mutex by creation (MutexFile::pending) and this process the pending
  // lock; cleared by that thread only (when it releases, closes or ends), under the table's mutex.
  std::atomic<bool> pending{false};
  bool keep_fd = false;  // the last handle closed while another thread owns it by creation
  std::condition_variable pending_cv;  // with map_mutex: signalled when `pending` clears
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

// Opens (and with `create`, creates) the file of a named mutex, takes its presence lock and enters this
// process in its table of holders (`entry`). `existed` tells whether another live process had a handle
// to it; `owned` whether the calling thread got the initial ownership of a new object (pending, see
// MutexFile). On failure returns -1 and sets `error`.
int OpenObjectFile(const std::string& path, bool create, bool initial_owner, bool* existed, bool* owned,
                   holders::Entry* entry, uint32_t* error) {
  const auto deadline = Clock::now() + kOpenPatience;
  int round = 0;
  *owned = false;
  if (create && !CheckObjectFolders(path)) {
    *error = ErrnoToWin32(errno != 0 ? errno : ENOENT);
    return -1;
  }
  // Every new attempt (the object was being made or removed, its file went or was replaced, an entry
  // at the name was cleared away) waits a little longer, and none starts after the deadline, whatever
  // the file says.
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (Clock::now() >= deadline) {
        *error = NamedMutex::kErrorTimeout;
        return -1;
      }
      Backoff(round);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0),
                    SharedObjectAccess().file_mode);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && create && Clock::now() < deadline) {
        // The folders went with the last object of the prefix: make them again.
        if (EnsureObjectFolders(path)) continue;
      }
      // A link (never followed), a folder or a socket: no object, so nobody holds it.
      if ((err == ELOOP || err == EISDIR || err == ENXIO) && Clock::now() < deadline &&
          RemoveStrayObjectEntry(path)) {
        continue;
      }
      *error = ErrnoToWin32(err);
      return -1;
    }
    // The file's kind is looked at once its presence lock is held (before, another process may still
    // be making or removing it). Not a file: no object, so nobody holds it.
    struct stat st {};
    auto not_a_file = [&]() {
      const int err = errno;
      ::close(fd);
      if (Clock::now() < deadline && RemoveStrayObjectEntry(path)) return true;
      *error = err != 0 ? ErrnoToWin32(err) : NamedMutex::kErrorCannotMake;
      return false;
    };
    // Alone, a creator takes the pending lock (see MutexFile) with the presence lock in one step.
    int err = object_locks::ByteLock(fd, F_WRLCK, 0, initial_owner ? 2 : 1);
    bool fresh = false;
    if (err == 0) {
      // No other handle exists: the file is new, or left behind by processes that ended.
      errno = 0;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (not_a_file()) continue;
        return -1;
      }
      if (st.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      if (st.st_size != 0 && !HasMagic(fd)) {
        // No mutex, and no handle holds it: not a live object of another kind either (every handle
        // holds the presence lock), only what a crash or someone else left. It is no proof that
        // anybody holds the name, so it is treated as any leftover: replaced or removed.
        LayerLog("object file " + path + " held no mutex and nobody had it open: taken as a leftover");
      }
      if (!create) {
        // A leftover of ended processes: the object no longer exists. Remove the file.
        ::unlink(path.c_str());
        ::close(fd);
        *error = NamedMutex::kErrorFileNotFound;
        return -1;
      }
      if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        ::unlink(path.c_str());
        ::close(fd);
        *error = NamedMutex::kErrorAccessDenied;
        return -1;
      }
      ApplySharedAccess(fd, st);
      fresh = true;
    } else if (!Busy(err)) {
      // Not lockable: perhaps no file at all.
      errno = 0;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (not_a_file()) continue;
        return -1;
      }
      ::close(fd);
      *error = ErrnoToWin32(err);
      return -1;
    } else {
      err = PresenceLock(fd, F_RDLCK);
      if (Busy(err)) {
        // Another process is creating or removing the object right now.
        ::close(fd);
        continue;
      }
      if (err != 0) {
        ::close(fd);
        *error = ErrnoToWin32(err);
        return -1;
      }
      // Held now, so nobody removes it any more; it may have been removed before.
      errno = 0;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (not_a_file()) continue;
        return -1;
      }
      if (st.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      // The magic is read with the table of holders, in one read.
      auto is_mutex = [](const void* head) { return std::memcmp(head, kMagic, sizeof kMagic) == 0; };
      const holders::Join join =
          st.st_size < static_cast<off_t>(kFileSize)
              ? holders::Join::kRejected
              : holders::JoinExisting(fd, path, kHoldersOffset, deadline, entry, sizeof kMagic, is_mutex);
      if (join != holders::Join::kJoined) {
        const int err = errno;
        ::close(fd);
        if (join == holders::Join::kReplaced && create) continue;
        *error = join == holders::Join::kRejected   ? NamedMutex::kErrorInvalidHandle
                 : join == holders::Join::kReplaced ? NamedMutex::kErrorFileNotFound
                 : err == ETIMEDOUT                 ? NamedMutex::kErrorTimeout
                                                    : ErrnoToWin32(err);
        return -1;
      }
    }
    // The mapping is made when a wait or release first needs it: mapping a page and giving it back
    // costs far more than the rest of an open and close, and most handles (presence tests, instance
    // locks) never wait. So a new mutex is written without one, and an owner by creation is recorded
    // as pending (see MutexFile) rather than by taking the mutex.
    if (fresh) {
      alignas(MutexFile) unsigned char image[kFileSize] = {};
      auto* file = reinterpret_cast<MutexFile*>(image);
      file->pending = initial_owner ? 1 : 0;
      // The table of holders, with this handle alone, goes in the same write.
      if (!InitFile(file) || (*entry = holders::FillNewTable(image + kHoldersOffset)) == holders::Entry::kFailed ||
          ::pwrite(fd, image, sizeof image, 0) != static_cast<ssize_t>(sizeof image)) {
        ::unlink(path.c_str());
        ::close(fd);
        *error = NamedMutex::kErrorAccessDenied;
        return -1;
      }
      // Downgrade to the shared presence lock: others may open it from now on.
      PresenceLock(fd, F_RDLCK);
      *owned = initial_owner;
    }
    *existed = !fresh;
    return fd;
  }
}

MutexFile* Mapped(NamedMutex::Object& obj) {
  if (MutexFile* file = obj.file.load(std::memory_order_acquire)) return file;
  std::lock_guard guard(obj.map_mutex);
  if (MutexFile* file = obj.file.load()) return file;
  void* view = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, obj.fd, 0);
  if (view == MAP_FAILED) return nullptr;
  // Any process of the prefix can cut the file short: a fault on it, ours or the C library's (which
  // links the robust mutexes a thread holds through their memory), loses the mapping, never the process.
  obj.mapping = RegisterSharedMapping(view, kFileSize);
  if (obj.mapping == 0) {
    ::munmap(view, kFileSize);  // the table is full: the step fails rather than run unguarded
    return nullptr;
  }
  obj.file.store(static_cast<MutexFile*>(view), std::memory_order_release);
  return static_cast<MutexFile*>(view);
}

// The mapped file can be cut short by any process of the prefix (a page past its end, or a hole on a
// full file system, faults): its memory is touched only through this, and a fault fails the step.
template <typename Body>
bool OnFile(MutexFile* file, Body&& body) {
  return GuardedAccess(file, kFileSize, std::forward<Body>(body));
}

// The mutexes the calling thread owns by creation (pending). A thread that ends owning one abandons
// it: it takes the mutex for real as it ends, and the kernel marks it abandoned once the thread is
// gone. The main thread ends with its process, and the end of the process releases the pending
// lock, from which the waiters learn of the abandonment: nothing to do then. The list is reached
// through a plain pointer, which stays valid in the thread's last destructors (handles closed by
// static objects at exit): once the list is gone, nothing is recorded any more.
struct PendingList {
  std::vector<std::shared_ptr<NamedMutex::Object>> objects;
};
thread_local PendingList* t_pending = nullptr;
thread_local bool t_pending_closed = false;

// Ends the thread's pending ownerships as it ends, and frees its list.
struct PendingListOwner {
  ~PendingListOwner();
};

void RememberPending(std::shared_ptr<NamedMutex::Object> obj) {
  thread_local PendingListOwner owner;  // made with the thread's first pending ownership
  (void)owner;
  if (t_pending_closed) return;
  if (t_pending == nullptr) t_pending = new PendingList();
  t_pending->objects.push_back(std::move(obj));
}

void ForgetPending(const NamedMutex::Object& obj) {
  if (t_pending != nullptr) std::erase_if(t_pending->objects, [&](const auto& o) { return o.get() == &obj; });
}

// Ends this process's pending ownership: lets the pending lock go (unless the descriptor is closed
// already) and wakes the threads of this process that wait. The file's field is the caller's to
// clear first, where the object lives on. Under the table's mutex.
void EndPending(NamedMutex::Object& obj) {
  if (obj.fd >= 0) PendingLock(obj.fd, F_UNLCK);
  {
    std::lock_guard guard(obj.map_mutex);
    obj.pending.store(false);
  }
  obj.pending_cv.notify_all();
}

// The owner by creation takes the mutex for real (once per level of ownership), so that from now on
// the mapping carries its ownership. On the owner thread, under the table's mutex.
void TakePendingOwnership(NamedMutex::Object& obj) {
  MutexFile* file = Mapped(obj);
  bool taken = file != nullptr;
  for (unsigned i = 0; taken && i < obj.levels; ++i) {
    // In slices: a mutex lost meanwhile ends the wait (object_locks.h).
    const int rc = object_locks::LockRobustGuarded(&file->mutex, file, kFileSize, std::nullopt);
    taken = rc == 0 || (rc == EOWNERDEAD && OnFile(file, [&] { pthread_mutex_consistent(&file->mutex); }));
  }
  taken = taken && OnFile(file, [&] { std::atomic_ref<uint32_t>(file->pending).store(0); });
  if (!taken) {
    obj.levels = 0;  // no mapping: the ownership cannot be kept
    obj.owner.store(0);
  }
  EndPending(obj);
}

PendingListOwner::~PendingListOwner() {
  t_pending_closed = true;
  std::unique_ptr<PendingList> list(std::exchange(t_pending, nullptr));
  if (!list || ThreadId() == ::getpid()) return;
  std::lock_guard lock(g_table_mutex);
  for (auto& obj : list->objects) {
    if (!obj->pending.load() || obj->owner.load() != ThreadId() || obj->fd < 0) continue;
    TakePendingOwnership(*obj);
    if (obj->keep_fd) {
      ::close(obj->fd);
      obj->fd = -1;
      obj->keep_fd = false;
    }
  }
}

// This process gives up its presence on the object; whoever is the last to do so removes the file
// (and, with the prefix's last object, its folders). The table of holders decides when it can: the
// last live holder to leave removes the file (holders that have died may hold their locks a while
// longer), and one that leaves while a live holder stays has nothing more to do. Otherwise (holders
// whose life cannot be told) the presence lock decides: the shared lock is dropped before the
// exclusive one is tried, so that of several processes leaving at the same moment the last one always
// gets it (one that tries while others still hold theirs finds them there, and they remove the file
// after it).
// Returns whether this was the last handle anywhere (the object is gone).
// With `closing`, the caller closes the descriptor next, which lets the locks go.
bool LeaveObject(NamedMutex::Object& obj, bool closing = false) {
  const int fd = obj.fd;
  const std::string& path = obj.path;
  if (obj.entered) {
    obj.entered = false;
    holders::TableLock lock(fd, kHoldersOffset, Clock::now() + kOpenPatience);
    const holders::Left left =
        lock.locked() ? holders::Leave(fd, path, kHoldersOffset, obj.entry) : holders::Left::kUnknown;
    if (left != holders::Left::kUnknown) {
      // The table decided: this was the last live handle (the file is gone), or a live holder stays
      // (and holds the presence too).
      // Let go explicitly, also before a close: a forked child may share the open file, whose locks
      // the close would then keep.
      lock.Disown();
      if (obj.pending.load()) {
        // The pending lock, between the two, stays.
        object_locks::ByteLock(fd, F_UNLCK, kHoldersOffset);
        PresenceLock(fd, F_UNLCK);
      } else {
        object_locks::ByteLock(fd, F_UNLCK, 0, kHoldersOffset + 1);
      }
      return left == holders::Left::kGone;
    }
  }
  PresenceLock(fd, F_UNLCK);
  if (PresenceLock(fd, F_WRLCK) != 0) return false;
  if (StillLinked(fd, nullptr)) ::unlink(path.c_str());
  if (!closing) PresenceLock(fd, F_UNLCK);
  return true;
}

// Closes the process's last handle. A mutex that a thread of this process owns while other processes
// still have handles stays owned, and mapped, until that thread releases it or ends (the kernel then
// marks it abandoned through the mapping), as on Windows. When the object goes with this handle, the
// closing thread's ownership goes with it.
void CloseObjectFile(NamedMutex::Object& obj) {
  if (obj.fd < 0) return;
  if (obj.pending.load()) {
    // Owned by creation. As the only handle anywhere (converting the presence lock is atomic), the
    // ownership goes with the object. Otherwise the other handles must go on finding it owned.
    if (PresenceLock(obj.fd, F_WRLCK) == 0) {
      if (StillLinked(obj.fd, nullptr)) ::unlink(obj.path.c_str());
      if (obj.owner.load() == ThreadId()) ForgetPending(obj);
      obj.levels = 0;
      obj.owner.store(0);
      ::close(obj.fd);  // lets both locks go
      obj.fd = -1;
      EndPending(obj);
      return;
    }
    if (obj.owner.load() != ThreadId()) {
      // Another thread of this process owns it: the descriptor, which holds the pending lock, stays
      // until that thread releases it (it cannot any more) or ends.
      LeaveObject(obj);
      obj.keep_fd = true;
      return;
    }
    TakePendingOwnership(obj);
    ForgetPending(obj);
  }
  const bool gone = LeaveObject(obj, true);
  const pid_t owner = obj.owner.load();
  if (gone && owner == ThreadId()) {
    MutexFile* file = obj.file.load();
    OnFile(file, [&] {
      for (; obj.levels > 0; --obj.levels) pthread_mutex_unlock(&file->mutex);
    });
    obj.levels = 0;
    obj.owner.store(0);
  }
  // A mapping still owned stays (the kernel marks the mutex abandoned through it when its owner
  // ends), and so does a lost one (memory_guard.h).
  if (MutexFile* file = obj.file.exchange(nullptr); file != nullptr && obj.owner.load() == 0) {
    if (UnregisterSharedMapping(obj.mapping)) {
      ::munmap(file, kFileSize);
    } else {
      ReleaseLostRange(file, kFileSize, true);
    }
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
    if (obj->fd >= 0) LeaveObject(*obj);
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
    holders::Entry entry = holders::Entry::kFailed;
    uint32_t error = NamedMutex::kErrorSuccess;
    int fd = OpenObjectFile(path, create, initial_owner, &existed, &owned, &entry, &error);
    if (fd < 0) {
      result.error = error;
      return result;
    }
    obj = std::make_shared<NamedMutex::Object>();
    obj->name = std::string(name);
    obj->path = path;
    obj->fd = fd;
    obj->entry = entry;
    obj->entered = true;
    if (owned) {
      obj->owner.store(ThreadId());
      obj->levels = 1;
      obj->pending.store(true);
      RememberPending(obj);
    }
    table.emplace(path, obj);
    UsedPaths().insert(path.substr(0, path.rfind('/') + 1) + "-");
    result.error = existed && create ? NamedMutex::kErrorAlreadyExists : NamedMutex::kErrorSuccess;
  }
  ++obj->handles;
  result.mutex.reset(new NamedMutex(std::move(obj)));
  return result;
}

NamedMutex::WaitResult NamedMutex::Wait(uint32_t timeout_ms) {
  Object& obj = *object_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms == kInfinite ? 0 : timeout_ms);
  auto remaining = [&]() -> std::optional<std::chrono::milliseconds> {
    if (timeout_ms == kInfinite) return std::nullopt;
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  if (obj.pending.load()) {
    if (obj.owner.load() == ThreadId()) {
      ++obj.levels;
      return WaitResult::kSignaled;
    }
    // Another thread of this process owns it by creation: wait for it to let go.
    std::unique_lock guard(obj.map_mutex);
    auto let_go = [&] { return !obj.pending.load(); };
    if (timeout_ms == kInfinite) {
      obj.pending_cv.wait(guard, let_go);
    } else if (!obj.pending_cv.wait_until(guard, deadline, let_go)) {
      return WaitResult::kTimeout;
    }
  }
  MutexFile* file = Mapped(obj);
  if (file == nullptr) return WaitResult::kFailed;
  // Owned by creation in another process: wait for its owner to take or release it, or for the
  // pending lock to go with its process (abandoned).
  bool abandoned = false;
  for (int round = 0;;) {
    uint32_t owned_pending = 0;
    if (!OnFile(file, [&] { owned_pending = std::atomic_ref<uint32_t>(file->pending).load(); })) {
      errno = EFAULT;
      return WaitResult::kFailed;
    }
    if (owned_pending == 0) break;
    const int err = PendingLock(obj.fd, F_WRLCK);
    if (err == 0) {
      const bool read = OnFile(file, [&] {
        std::atomic_ref<uint32_t> pending(file->pending);
        abandoned = pending.load() != 0;  // cleared before the lock is let go, unless its process died
        if (abandoned) pending.store(0);
      });
      PendingLock(obj.fd, F_UNLCK);
      if (!read) {
        errno = EFAULT;
        return WaitResult::kFailed;
      }
      if (abandoned) break;
      continue;
    }
    if (!Busy(err)) {
      errno = err;
      return WaitResult::kFailed;
    }
    if (timeout_ms != kInfinite && Clock::now() >= deadline) return WaitResult::kTimeout;
    Backoff(round);
  }
  pthread_mutex_t* m = &file->mutex;
  // In slices: a mutex lost while this thread sleeps on it ends the wait (object_locks.h).
  int rc = object_locks::LockRobustGuarded(m, file, kFileSize, remaining());
  // EOWNERDEAD: its owner thread ended holding it (in this process or another): ours now.
  if (rc == EOWNERDEAD && !OnFile(file, [&] { pthread_mutex_consistent(m); })) rc = EFAULT;
  if (rc == 0 || rc == EOWNERDEAD) {
    if (obj.owner.load(std::memory_order_relaxed) == ThreadId()) {
      ++obj.levels;
    } else {
      obj.levels = 1;
      obj.owner.store(ThreadId(), std::memory_order_relaxed);
    }
    return rc == 0 && !abandoned ? WaitResult::kSignaled : WaitResult::kAbandoned;
  }
  if (rc == ETIMEDOUT || rc == EBUSY) return WaitResult::kTimeout;
  errno = rc;
  return WaitResult::kFailed;
}

bool NamedMutex::Release() {
  Object& obj = *object_;
  if (obj.pending.load()) {
    if (obj.owner.load() != ThreadId()) {
      errno = EPERM;
      return false;
    }
    if (--obj.levels > 0) return true;
    // Cleared in the file before the pending lock goes, so that a waiter never takes its owner for dead.
    std::lock_guard lock(g_table_mutex);
    const uint32_t zero = 0;
    if (::pwrite(obj.fd, &zero, sizeof zero, kPendingOffset) != static_cast<ssize_t>(sizeof zero)) {
      // The waiters will take the owner for dead once the lock goes: the same as its ending.
    }
    obj.owner.store(0);
    EndPending(obj);
    ForgetPending(obj);
    return true;
  }
  MutexFile* file = Mapped(obj);
  if (file == nullptr) return false;
  int rc = EFAULT;
  if (!OnFile(file, [&] { rc = pthread_mutex_unlock(&file->mutex); })) rc = EFAULT;
  if (rc != 0) {
    errno = rc;  // EPERM: the calling thread does not own it
    return false;
  }
  if (--obj.levels == 0) obj.owner.store(0, std::memory_order_relaxed);
  return true;
}

}  // namespace platform
