#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/never_destroyed.h"
#include "platform/object_access.h"
#include "platform/prefix.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr off_t kPresenceByte = 0;
constexpr off_t kOwnerByte = 1;
// How long opening may wait for another process that is creating or removing the same object.
constexpr auto kOpenPatience = std::chrono::seconds(10);

// The record at the start of the file.
struct OwnerRecord {
  char magic[8];
  uint32_t pid;       // 0: not owned
  uint32_t reserved;
  uint64_t tid;
};
static_assert(sizeof(OwnerRecord) == 24);
constexpr char kMagic[8] = {'Q', 'X', 'M', 'U', 'T', 'E', 'X', '1'};

int TryLock(int fd, short type, off_t offset) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  return errno;
}

uint64_t ThreadId() {
  thread_local const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  return tid;
}

bool Busy(int err) { return err == EAGAIN || err == EACCES; }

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

// The path still names the file behind `fd`: nobody removed it since we opened it.
bool StillLinked(int fd, const std::string& path, struct stat* out) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || a.st_nlink == 0) return false;
  if (::lstat(path.c_str(), &b) != 0) return false;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  if (out) *out = a;
  return true;
}

bool ReadRecord(int fd, OwnerRecord* rec) {
  return ::pread(fd, rec, sizeof *rec, 0) == static_cast<ssize_t>(sizeof *rec) &&
         std::memcmp(rec->magic, kMagic, sizeof kMagic) == 0;
}

bool WriteRecord(int fd, uint32_t pid, uint64_t tid) {
  OwnerRecord rec {};
  std::memcpy(rec.magic, kMagic, sizeof kMagic);
  rec.pid = pid;
  rec.tid = tid;
  return ::pwrite(fd, &rec, sizeof rec, 0) == static_cast<ssize_t>(sizeof rec);
}

}  // namespace

struct NamedMutex::Object {
  std::string name;
  std::string path;
  int fd = -1;
  int handles = 0;  // guarded by the table's mutex

  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;  // the owning thread of this process, or none
  uint64_t owner_tid = 0;  // its kernel thread id
  bool claimed = false;   // a thread of this process owns it or is taking the file lock
  unsigned recursion = 0;
};

namespace {

std::mutex g_table_mutex;
std::map<std::string, std::shared_ptr<NamedMutex::Object>>& Table() {
  static base::NeverDestroyed<std::map<std::string, std::shared_ptr<NamedMutex::Object>>> table;
  return *table;
}

// Opens (and with `create`, creates) the file of a named mutex and takes its presence lock.
// `existed` tells whether another process had a handle to it. On failure returns -1 and sets `error`.
int OpenObjectFile(const std::string& path, bool create, bool initial_owner, bool* existed,
                   uint32_t* error) {
  const auto deadline = Clock::now() + kOpenPatience;
  int round = 0;
  for (;;) {
    bool made_file = false;
    int fd = -1;
    if (create) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  SharedObjectAccess().file_mode);
      if (fd >= 0) {
        made_file = true;
      } else if (errno != EEXIST) {
        *error = ErrnoToWin32(errno);
        return -1;
      }
    }
    if (fd < 0) {
      fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT && create) continue;  // removed between the two opens: try again
        *error = ErrnoToWin32(errno);
        return -1;
      }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      *error = NamedMutex::kErrorInvalidHandle;
      return -1;
    }
    if (made_file) ApplySharedAccess(fd);

    int err = TryLock(fd, F_WRLCK, kPresenceByte);
    if (err == 0) {
      // No other handle exists: the file is new, or left behind by processes that ended.
      if (!StillLinked(fd, path, &st)) {
        ::close(fd);
        continue;
      }
      OwnerRecord rec {};
      if (st.st_size != 0 && !ReadRecord(fd, &rec)) {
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
      bool owned = initial_owner && TryLock(fd, F_WRLCK, kOwnerByte) == 0;
      if (::ftruncate(fd, 0) != 0 ||
          !WriteRecord(fd, owned ? static_cast<uint32_t>(::getpid()) : 0,
                       owned ? ThreadId() : 0)) {
        ::unlink(path.c_str());
        ::close(fd);
        *error = NamedMutex::kErrorAccessDenied;
        return -1;
      }
      // Downgrade to the shared presence lock: others may open it from now on.
      TryLock(fd, F_RDLCK, kPresenceByte);
      *existed = false;
      return fd;
    }
    if (!Busy(err)) {
      ::close(fd);
      *error = ErrnoToWin32(err);
      return -1;
    }
    err = TryLock(fd, F_RDLCK, kPresenceByte);
    if (err == 0) {
      OwnerRecord rec {};
      if (!StillLinked(fd, path, nullptr)) {
        ::close(fd);
        continue;
      }
      if (!ReadRecord(fd, &rec)) {
        ::close(fd);
        *error = NamedMutex::kErrorInvalidHandle;
        return -1;
      }
      *existed = true;
      return fd;
    }
    ::close(fd);
    if (!Busy(err)) {
      *error = ErrnoToWin32(err);
      return -1;
    }
    // Another process is creating or removing the object right now.
    if (Clock::now() >= deadline) {
      *error = NamedMutex::kErrorTimeout;
      return -1;
    }
    Backoff(round);
  }
}

// This process gives up its presence on the object; whoever is the last to do so removes the file.
// The shared lock is dropped before the exclusive one is tried, so that of several processes leaving
// at the same moment the last one always gets it (one that tries while others still hold theirs
// finds them there, and they remove the file after it).
void LeaveObject(int fd, const std::string& path) {
  TryLock(fd, F_UNLCK, kPresenceByte);
  if (TryLock(fd, F_WRLCK, kPresenceByte) == 0) {
    if (StillLinked(fd, path, nullptr)) ::unlink(path.c_str());
    TryLock(fd, F_UNLCK, kPresenceByte);
  }
}

// Closes the process's last handle.
void CloseObjectFile(NamedMutex::Object& obj) {
  if (obj.fd < 0) return;
  LeaveObject(obj.fd, obj.path);
  ::close(obj.fd);
  obj.fd = -1;
}

// At a normal exit, the handles the process still has close with it: the objects whose last handle
// they are go away, as when the kernel closes a Windows process's handles. Descriptors stay open
// (other threads may still use them); the kernel closes them.
void RemoveObjectsAtExit() {
  std::lock_guard lock(g_table_mutex);
  for (auto& [path, obj] : Table()) {
    if (obj->fd >= 0) LeaveObject(obj->fd, obj->path);
  }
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
  const std::string path = ObjectPath(name).string();
  std::lock_guard lock(g_table_mutex);
  auto& table = Table();
  std::shared_ptr<NamedMutex::Object> obj;
  if (auto it = table.find(path); it != table.end()) {
    obj = it->second;
    result.error = create ? NamedMutex::kErrorAlreadyExists : NamedMutex::kErrorSuccess;
  } else {
    bool existed = false;
    uint32_t error = NamedMutex::kErrorSuccess;
    int fd = OpenObjectFile(path, create, initial_owner, &existed, &error);
    if (fd < 0) {
      result.error = error;
      return result;
    }
    obj = std::make_shared<NamedMutex::Object>();
    obj->name = std::string(name);
    obj->path = path;
    obj->fd = fd;
    if (create && !existed && initial_owner) {
      OwnerRecord rec {};
      if (ReadRecord(fd, &rec) && rec.pid != 0) {
        obj->owner = std::this_thread::get_id();
        obj->owner_tid = ThreadId();
        obj->claimed = true;
        obj->recursion = 1;
      }
    }
    table.emplace(path, obj);
    result.error = existed && create ? NamedMutex::kErrorAlreadyExists : NamedMutex::kErrorSuccess;
  }
  ++obj->handles;
  result.mutex.reset(new NamedMutex(std::move(obj)));
  return result;
}

NamedMutex::WaitResult NamedMutex::Wait(uint32_t timeout_ms) {
  Object& obj = *object_;
  const auto me = std::this_thread::get_id();
  const bool infinite = timeout_ms == kInfinite;
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);

  std::unique_lock lk(obj.m);
  if (obj.claimed && obj.owner == me) {
    ++obj.recursion;
    return WaitResult::kSignaled;
  }
  // First among this process's threads. A thread that ended while owning the mutex abandoned it, as
  // on Windows: the next waiter takes it over (the process still holds the lock between processes).
  auto owner_ended = [&] {
    return obj.claimed && obj.recursion > 0 && ::syscall(SYS_tgkill, ::getpid(), obj.owner_tid, 0) != 0 &&
           errno == ESRCH;
  };
  for (;;) {
    if (!obj.claimed) break;
    if (owner_ended()) {
      obj.owner = me;
      obj.owner_tid = ThreadId();
      obj.recursion = 1;
      WriteRecord(obj.fd, static_cast<uint32_t>(::getpid()), obj.owner_tid);
      return WaitResult::kAbandoned;
    }
    // Woken by a release; the slice only serves to notice an owner thread that ended.
    auto slice = Clock::now() + std::chrono::milliseconds(100);
    if (!infinite && deadline < slice) slice = deadline;
    obj.cv.wait_until(lk, slice);
    if (!infinite && Clock::now() >= deadline && obj.claimed && !owner_ended()) return WaitResult::kTimeout;
  }
  obj.claimed = true;
  obj.owner = me;
  obj.owner_tid = ThreadId();
  lk.unlock();

  // ... then among processes.
  int round = 0;
  int err = 0;
  for (;;) {
    err = TryLock(obj.fd, F_WRLCK, kOwnerByte);
    if (err == 0 || !Busy(err)) break;
    if (!infinite && Clock::now() >= deadline) break;
    Backoff(round);
  }

  lk.lock();
  if (err != 0) {
    obj.claimed = false;
    obj.owner = std::thread::id();
    lk.unlock();
    obj.cv.notify_one();
    return Busy(err) ? WaitResult::kTimeout : WaitResult::kFailed;
  }
  OwnerRecord rec {};
  bool abandoned = ReadRecord(obj.fd, &rec) && rec.pid != 0;
  WriteRecord(obj.fd, static_cast<uint32_t>(::getpid()), ThreadId());
  obj.recursion = 1;
  return abandoned ? WaitResult::kAbandoned : WaitResult::kSignaled;
}

bool NamedMutex::Release() {
  Object& obj = *object_;
  {
    std::lock_guard lk(obj.m);
    if (!obj.claimed || obj.owner != std::this_thread::get_id() || obj.recursion == 0) {
      errno = EPERM;
      return false;
    }
    if (--obj.recursion > 0) return true;
    WriteRecord(obj.fd, 0, 0);
    TryLock(obj.fd, F_UNLCK, kOwnerByte);
    obj.claimed = false;
    obj.owner = std::thread::id();
  }
  obj.cv.notify_one();
  return true;
}

}  // namespace platform
