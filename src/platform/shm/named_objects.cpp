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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <vector>
#include <thread>
#include <utility>

#include "base/never_destroyed.h"
#include "platform/deadline.h"
#include "platform/memory_guard.h"
#include "platform/object_access.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/shm/object_holders.h"
#include "platform/shm/object_locks.h"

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

using object_locks::Busy;
using object_locks::PresenceLock;
namespace holders = object_holders;

// How long opening or closing waits for another process that is setting the object up, removing it or
// entering itself as a holder.
constexpr auto kPatience = std::chrono::seconds(10);

// After the object's pages, a page of its own holds the table of the processes that hold it
// (object_holders.h); it is never mapped.
size_t TrailerBytes() { return RoundToPages(holders::kTableBytes); }

// The descriptor's file is still the one the path names: nobody removed it since it was opened
// (objects are never renamed or linked elsewhere, so a file with a link is the path's).
bool StillLinked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The handle gives up its presence; when it was the last one, the object's file goes, and with the
// last object the folders. The table of holders decides when it can: the last live holder to leave
// removes the file, and a holder that leaves while a live one stays need not try for more. Otherwise
// (holders whose life cannot be told) the presence lock decides: the shared lock is dropped before
// the exclusive one is tried, so that of several handles closing at once the last always removes the
// file. The locks are let go explicitly: a forked child may share the descriptor's open file, whose
// locks closing it here would then not let go.
void LeaveObject(int fd, const std::string& path, off_t table, holders::Entry entry) {
  holders::TableLock lock(fd, table, std::chrono::steady_clock::now() + kPatience);
  const holders::Left left = lock.locked() ? holders::Leave(fd, path, table, entry) : holders::Left::kUnknown;
  if (left != holders::Left::kUnknown) {
    lock.Disown();
    // The table's lock and the presence in one step (no other byte between them is locked).
    object_locks::ByteLock(fd, F_UNLCK, 0, table + 1);
    return;
  }
  lock.Unlock();
  PresenceLock(fd, F_UNLCK);
  if (PresenceLock(fd, F_WRLCK) == 0) {
    if (StillLinked(fd)) ::unlink(path.c_str());
    PresenceLock(fd, F_UNLCK);
  }
}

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

// The handles this process has open and the folders it used objects in. When its last handle
// closes, and when it exits, objects left behind by crashed processes in those folders are removed;
// at exit the handles still open close with the process, as the kernel closes a Windows process's.
//
// The table of holders records a process once per object, whatever number of handles it has open:
// a handle opened while another handle of this process is entered in the file's table rides on that
// entry and touches no table (the presence lock its sibling holds keeps the object), and the last
// handle of the process on the file takes the entry out. The counts are per file (device and inode)
// and per process: a forked child starts with none.
struct Holding {
  uint32_t open = 0;                     // handles of this process on the file
  std::vector<holders::Entry> entered;  // the table entries those handles have made
};
struct OpenObjects {
  std::mutex lock;
  std::set<std::string> folders;
  std::set<std::string> sweep_prefixes;
  std::set<SharedObjectFile*> handles;
  std::map<std::pair<dev_t, ino_t>, Holding> holding;
  uint32_t holding_pid = 0;  // the process the counts are of
  bool exit_registered = false;

  // The counts of this process (under `lock`).
  std::map<std::pair<dev_t, ino_t>, Holding>& Holdings() {
    const uint32_t self = holders::SelfId();
    if (holding_pid != self) {
      holding.clear();
      holding_pid = self;
    }
    return holding;
  }
  // A handle of the file goes (under `lock`): the table entry it must take out, when the process's
  // handles on the file are now fewer than its entries; none when another entry carries it on, or
  // when the counts do not know the file (a handle inherited from the parent process: its own entry).
  std::optional<holders::Entry> Release(dev_t dev, ino_t ino, holders::Entry own) {
    auto& all = Holdings();
    auto it = all.find({dev, ino});
    if (it == all.end()) return own;
    Holding& h = it->second;
    std::optional<holders::Entry> out;
    if (h.open > 0) --h.open;
    if (h.open < h.entered.size()) {
      out = h.entered.back();
      h.entered.pop_back();
    }
    if (h.open == 0 && h.entered.empty()) all.erase(it);
    return out;
  }
};

OpenObjects& Registry() {
  static base::NeverDestroyed<OpenObjects> r;  // lives until the process ends
  return *r;
}

void SweepFolder(const std::string& folder, const std::set<std::string>& prefixes) {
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
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Every handle holds the shared presence lock: a file nobody locks is stale.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && PresenceLock(fd, F_WRLCK) == 0) {
      if (StillLinked(fd)) ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(dir);
}

void SweepFolders(const std::set<std::string>& folders, const std::set<std::string>& prefixes) {
  for (const auto& folder : folders) SweepFolder(folder, prefixes);
}

// Mappings of objects whose handles this process has closed, kept for a while by the identity of
// their file, so that opening the same object again (a bus sender opens a channel's objects for
// every packet) does not map, fault in and unmap its pages again. A kept mapping holds no presence:
// the object still goes with its last handle, and only the memory of a removed file stays until the
// mapping is given up. Bounded in number and bytes.
class MappingCache {
 public:
  // A kept mapping of that file and length, taken out of the cache; null when none.
  void* Take(dev_t dev, ino_t ino, size_t length) {
    std::lock_guard guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->dev == dev && it->ino == ino && it->length == length) {
        void* addr = it->addr;
        bytes_ -= it->length;
        entries_.erase(it);
        return addr;
      }
    }
    return nullptr;
  }
  void Keep(dev_t dev, ino_t ino, void* addr, size_t length) {
    if (length > kMaxBytes / 4) {
      ::munmap(addr, length);
      return;
    }
    std::vector<Entry> evicted;
    {
      std::lock_guard guard(lock_);
      entries_.push_front({dev, ino, addr, length});
      bytes_ += length;
      while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
        evicted.push_back(entries_.back());
        bytes_ -= entries_.back().length;
        entries_.pop_back();
      }
    }
    for (const Entry& e : evicted) ::munmap(e.addr, e.length);
  }

 private:
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxBytes = size_t{2} << 20;
  struct Entry {
    dev_t dev;
    ino_t ino;
    void* addr;
    size_t length;
  };
  std::mutex lock_;
  std::list<Entry> entries_;  // most recently kept first
  size_t bytes_ = 0;
};

MappingCache& Mappings() {
  static auto* cache = new MappingCache();  // used by handles closed during exit
  return *cache;
}

long Futex(uint32_t* addr, int op, uint32_t val, const timespec* timeout) {
  return ::syscall(SYS_futex, addr, op, val, timeout, nullptr, 0);
}

}  // namespace

SharedObjectFile::SharedObjectFile(SharedObjectFile&& other) noexcept { *this = std::move(other); }

SharedObjectFile& SharedObjectFile::operator=(SharedObjectFile&& other) noexcept {
  if (this != &other) {
    Close();
    OpenObjects& r = Registry();
    std::lock_guard guard(r.lock);
    if (r.handles.erase(&other) == 1) r.handles.insert(this);
    fd_ = std::exchange(other.fd_, -1);
    table_ = other.table_;
    entry_ = other.entry_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, 0);
    keep_lost_range_ = other.keep_lost_range_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    created_ = std::exchange(other.created_, false);
    left_ = std::exchange(other.left_, false);
    error_ = other.error_;
    path_ = std::move(other.path_);
  }
  return *this;
}

namespace {

void LeaveAtExit() {
  OpenObjects& r = Registry();
  std::set<std::string> folders, prefixes;
  {
    std::lock_guard guard(r.lock);
    for (SharedObjectFile* h : r.handles) h->LeaveForExit();
    folders = r.folders;
    prefixes = r.sweep_prefixes;
  }
  SweepFolders(folders, prefixes);
  // Folders emptied by this process's leaving go with it (they are made again on demand).
  for (const auto& folder : folders) RemoveEmptyObjectFolders(folder + "/-");
}

}  // namespace

void SharedObjectFile::LeaveForExit() {
  // The mapping and the descriptor stay: threads that still run may use them until the end.
  if (fd_ < 0 || left_) return;
  // Under the registry's lock (see LeaveAtExit).
  if (const auto leave = Registry().Release(dev_, ino_, entry_)) {
    LeaveObject(fd_, path_, table_, *leave);
  } else {
    PresenceLock(fd_, F_UNLCK);
  }
  left_ = true;
}

SharedObjectFile::Status SharedObjectFile::Open(std::string_view object_name, size_t size, Mode mode,
                                                const std::function<bool(void*, size_t)>& init) {
  Close();
  error_ = 0;
  path_ = ObjectFilePath(object_name);
  const bool create = mode == Mode::kCreateOrOpen;
  auto status_of = [this](int err) {
    error_ = err;
    return err == ENOENT ? Status::kNotFound : Status::kError;
  };
  // Another process may be setting the object up or removing it at this moment (it then holds the
  // presence lock alone for a short while), or the folders may be removed with another last object.
  if (create && !CheckObjectFolders(path_)) return status_of(errno != 0 ? errno : ENOENT);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return status_of(ETIMEDOUT);
      Backoff(attempt);
    }
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    int fd = ::open(path_.c_str(), flags, SharedObjectAccess().file_mode);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && create) {
        if (!EnsureObjectFolders(path_)) return status_of(errno ? errno : ENOENT);
        continue;
      }
      // A link (never followed), a folder or a socket: no object, so nobody holds it.
      if ((err == ELOOP || err == EISDIR || err == ENXIO) && RemoveStrayObjectEntry(path_)) continue;
      return status_of(err);
    }
    auto fail = [&](int err, bool remove) {
      if (remove) ::unlink(path_.c_str());
      ::close(fd);
      return status_of(err);
    };
    // The file's kind, size and link are looked at once its presence lock is held (before, another
    // process may still be making or removing it).
    struct stat st {};
    auto stat_held = [&]() -> std::optional<Status> {
      if (::fstat(fd, &st) != 0) return fail(errno ? errno : EINVAL, false);
      if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (RemoveStrayObjectEntry(path_)) return std::nullopt;
        return status_of(EINVAL);
      }
      return Status::kOk;
    };
    int err = PresenceLock(fd, F_WRLCK);
    bool fresh = false;
    if (err == 0) {
      // Nobody else holds the object: it is new, or every process that used it has gone.
      const auto kind = stat_held();
      if (!kind) continue;
      if (*kind != Status::kOk) return *kind;
      if (st.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      if (!create) return fail(ENOENT, true);
      // A file left by ended processes is wiped; a new one is empty.
      const size_t want = RoundToPages(size) + TrailerBytes();
      if ((st.st_size != 0 && ::ftruncate(fd, 0) != 0) || ::ftruncate(fd, static_cast<off_t>(want)) != 0) {
        return fail(errno, true);
      }
      ApplySharedAccess(fd);
      st.st_size = static_cast<off_t>(want);
      fresh = true;
    } else if (!Busy(err)) {
      // Not lockable: perhaps no file at all.
      const auto kind = stat_held();
      if (!kind) continue;
      if (*kind != Status::kOk) return *kind;
      return fail(err, false);
    } else {
      err = PresenceLock(fd, F_RDLCK);
      if (Busy(err)) {
        ::close(fd);
        continue;  // being set up or removed right now
      }
      if (err != 0) return fail(err, false);
      // Held now: nobody but its holders can remove it any more. Was it removed before?
      const auto kind = stat_held();
      if (!kind) continue;
      if (*kind != Status::kOk) return *kind;
      if (st.st_nlink == 0) {
        ::close(fd);
        continue;
      }
    }
    const size_t trailer = TrailerBytes();
    if (st.st_size <= 0 || static_cast<size_t>(st.st_size) % PageSize() != 0 ||
        static_cast<size_t>(st.st_size) <= trailer) {
      return fail(EINVAL, fresh);
    }
    const size_t mapped = static_cast<size_t>(st.st_size) - trailer;
    const auto table = static_cast<off_t>(mapped);
    holders::Entry entry = holders::Entry::kFailed;
    if (fresh) {
      // Nobody else holds it: the table is this handle's alone.
      errno = 0;
      entry = holders::EnterNew(fd, table);
      if (entry == holders::Entry::kFailed) return fail(errno != 0 ? errno : EIO, fresh);
    } else {
      bool riding = false;
      {
        OpenObjects& r = Registry();
        std::lock_guard guard(r.lock);
        auto& all = r.Holdings();
        if (auto it = all.find({st.st_dev, st.st_ino}); it != all.end() && !it->second.entered.empty()) {
          ++it->second.open;  // entered by another handle of this process, which holds it meanwhile
          riding = true;
        }
      }
      if (!riding) {
        const holders::Join join = holders::JoinExisting(fd, path_, table, deadline, &entry);
        if (join == holders::Join::kReplaced) {
          if (!create) return fail(ENOENT, false);
          ::close(fd);
          continue;
        }
        if (join != holders::Join::kJoined) return fail(errno, false);
        OpenObjects& r = Registry();
        std::lock_guard guard(r.lock);
        Holding& h = r.Holdings()[{st.st_dev, st.st_ino}];
        ++h.open;
        h.entered.push_back(entry);
      }
    }
    if (fresh) {
      OpenObjects& r = Registry();
      std::lock_guard guard(r.lock);
      Holding& h = r.Holdings()[{st.st_dev, st.st_ino}];
      h = {};  // nobody else holds this file: no handle of this process either
      h.open = 1;
      h.entered.push_back(entry);
    }
    // From here on a failure takes this handle out again (a new object goes whole).
    auto fail_entered = [&](int err) {
      std::optional<holders::Entry> leave;
      {
        OpenObjects& r = Registry();
        std::lock_guard guard(r.lock);
        leave = r.Release(st.st_dev, st.st_ino, entry);
      }
      if (!fresh && leave) {
        holders::TableLock lock(fd, table, deadline);
        if (lock.locked()) holders::Leave(fd, path_, table, *leave);
      }
      return fail(err, fresh);
    };
    void* view = Mappings().Take(st.st_dev, st.st_ino, mapped);
    if (view == nullptr) view = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return fail_entered(errno);
    // Any process of the prefix can cut the file short from now on (also during `init`): a mapping
    // that the table cannot guard is not used.
    const uint32_t mapping = RegisterSharedMapping(view, mapped);
    if (mapping == 0) {
      ::munmap(view, mapped);
      return fail_entered(ENOMEM);
    }
    bool init_ok = false;
    auto drop_view = [&] {
      if (UnregisterSharedMapping(mapping)) {
        ::munmap(view, mapped);
      } else {
        ReleaseLostRange(view, mapped, keep_lost_range_);
      }
    };
    if (fresh && init && (!GuardedAccess(view, mapped, [&] { init_ok = init(view, mapped); }) || !init_ok)) {
      drop_view();
      return fail_entered(EINVAL);
    }
    // Set up: others may open it from now on (the conversion is atomic).
    if (fresh && PresenceLock(fd, F_RDLCK) != 0) {
      const int err = errno;
      drop_view();
      return fail_entered(err);
    }
    fd_ = fd;
    table_ = table;
    entry_ = entry;
    data_ = view;
    size_ = mapped;
    mapping_ = mapping;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    created_ = fresh;
    left_ = false;
    OpenObjects& r = Registry();
    std::lock_guard guard(r.lock);
    r.folders.insert(ParentOf(path_));
    r.handles.insert(this);
    if (!r.exit_registered) {
      r.exit_registered = true;
      std::atexit(LeaveAtExit);
    }
    return Status::kOk;
  }
}

void SharedObjectFile::Close() {
  if (fd_ < 0) return;
  std::set<std::string> sweep, prefixes;
  std::optional<holders::Entry> leave;
  {
    OpenObjects& r = Registry();
    std::lock_guard guard(r.lock);
    r.handles.erase(this);
    if (r.handles.empty()) {
      sweep = r.folders;
      prefixes = r.sweep_prefixes;
    }
    if (!left_) leave = r.Release(dev_, ino_, entry_);
  }
  if (!left_) {
    if (leave) {
      LeaveObject(fd_, path_, table_, *leave);
    } else {
      PresenceLock(fd_, F_UNLCK);  // another handle of this process holds the object on
    }
  }
  // A whole mapping may serve the object again; a lost one gives its memory back (memory_guard.h).
  if (data_ != nullptr) {
    if (UnregisterSharedMapping(mapping_)) {
      Mappings().Keep(dev_, ino_, data_, size_);
    } else {
      ReleaseLostRange(data_, size_, keep_lost_range_);
    }
  }
  ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  mapping_ = 0;
  created_ = false;
  left_ = false;
  SweepFolders(sweep, prefixes);
}

bool SharedObjectFile::IsLastHandle() const {
  if (fd_ < 0 || left_) return false;
  // This process's entry in the table: this handle's, or the one it rides on.
  bool named = entry_ == holders::Entry::kNamed;
  uint32_t own_entries = 1;
  {
    OpenObjects& r = Registry();
    std::lock_guard guard(r.lock);
    auto& all = r.Holdings();
    if (auto it = all.find({dev_, ino_}); it != all.end()) {
      if (it->second.open > 1) return false;  // another handle of this process
      const auto& entered = it->second.entered;
      named = !entered.empty() && std::all_of(entered.begin(), entered.end(),
                                               [](holders::Entry e) { return e == holders::Entry::kNamed; });
      own_entries = static_cast<uint32_t>(entered.size());
    }
  }
  if (!StillLinked(fd_)) return false;
  if (!object_locks::PresenceHeldElsewhere(fd_)) return true;
  // Other locks: the last handle all the same when every other holder has died.
  holders::TableLock lock(fd_, table_, std::chrono::steady_clock::now() + kPatience);
  return lock.locked() && named && !holders::HasLiveHolder(fd_, table_, own_entries);
}

bool SharedObjectFile::IsBacked(size_t offset, size_t length) const {
  if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
  if (length == 0) return true;
  const off_t hole = ::lseek(fd_, static_cast<off_t>(offset), SEEK_HOLE);
  return hole >= 0 && static_cast<size_t>(hole) >= offset + length;
}

bool SharedObjectFile::ReadAt(size_t offset, void* out, size_t length) const {
  if (fd_ < 0) return false;
  auto* to = static_cast<uint8_t*>(out);
  while (length > 0) {
    const ssize_t n = ::pread(fd_, to, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // past the file's end, or an error
    to += n;
    offset += static_cast<size_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool SharedObjectFile::lost() const { return data_ != nullptr && SharedMappingLost(mapping_); }

size_t SharedObjectFile::FileSize() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<size_t>(st.st_size);
}

bool SharedObjectFile::StillNamed() const {
  if (fd_ < 0) return false;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;  // else: unknown
  return st.st_dev == dev_ && st.st_ino == ino_;
}

void AddSweepPrefix(std::string_view file_name_prefix) {
  OpenObjects& r = Registry();
  std::lock_guard guard(r.lock);
  r.sweep_prefixes.emplace(file_name_prefix);
}

bool SharedObjectExists(std::string_view object_name) {
  const std::string path = ObjectFilePath(object_name);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const int err = PresenceLock(fd, F_WRLCK);
  bool held = err != 0;
  if (!held && StillLinked(fd)) ::unlink(path.c_str());  // left behind by crashed processes
  struct stat st {};
  if (held && PresenceLock(fd, F_RDLCK) == 0 && ::fstat(fd, &st) == 0 &&
      static_cast<size_t>(st.st_size) > TrailerBytes()) {
    // Held by handles; by live ones only when a recorded holder is alive.
    const auto table = static_cast<off_t>(static_cast<size_t>(st.st_size) - TrailerBytes());
    holders::TableLock lock(fd, table, std::chrono::steady_clock::now() + kPatience);
    held = !lock.locked() || !holders::RemoveIfUnheld(fd, path, table);  // its holders have all died
  }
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
  uint32_t ready = 0;
  if (!GuardedAccess(obj, sizeof *obj, [&] { ready = std::atomic_ref<uint32_t>(obj->ready).load(std::memory_order_acquire); }) ||
      ready != 1) {
    file_.Close();
    return false;
  }
  mutex_ = &obj->mutex;
  return true;
}

bool SharedMutex::Create(std::string_view object_name, bool initially_owned) {
  mutex_ = nullptr;
  file_.KeepLostRangeReserved();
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
  file_.KeepLostRangeReserved();
  if (file_.Open(object_name, sizeof(MutexObject), SharedObjectFile::Mode::kOpenExisting) !=
      SharedObjectFile::Status::kOk) {
    return false;
  }
  return Attach();
}

SharedMutex::LockResult SharedMutex::Lock(std::optional<std::chrono::milliseconds> timeout) {
  if (!file_.is_open() || mutex_ == nullptr) return LockResult::kError;
  auto* m = static_cast<pthread_mutex_t*>(mutex_);
  // The mutex lies in the object's pages, which another process can cut short: a lost mutex is an
  // error, also one lost while this thread waits for it.
  const int rc = object_locks::LockRobustGuarded(m, file_.data(), file_.size(), timeout);
  if (rc == 0) return LockResult::kLocked;
  if (rc == EOWNERDEAD) {
    if (!GuardedAccess(file_.data(), file_.size(), [&] { pthread_mutex_consistent(m); })) {
      errno = EFAULT;
      return LockResult::kError;
    }
    return LockResult::kAbandoned;
  }
  if (rc == ETIMEDOUT) return LockResult::kTimeout;
  errno = rc;
  return LockResult::kError;
}

bool SharedMutex::Unlock() {
  if (!file_.is_open() || mutex_ == nullptr) return false;
  int rc = EFAULT;
  if (!GuardedAccess(file_.data(), file_.size(), [&] { rc = pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex_)); })) {
    rc = EFAULT;
  }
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
  uint32_t max = 0;
  if (file_.size() < sizeof(SemaphoreObject) ||
      !GuardedAccess(obj, sizeof *obj, [&] { max = std::atomic_ref<uint32_t>(obj->maximum).load(std::memory_order_acquire); }) ||
      max == 0) {
    file_.Close();
    return false;
  }
  count_ = &obj->count;
  maximum_ = &obj->maximum;
  return true;
}

bool SharedSemaphore::Release(uint32_t count) {
  if (count_ == nullptr || count == 0) return false;
  // The count lies in the object's pages, which another process can cut short: a fault fails.
  bool released = false;
  return GuardedAccess(file_.data(), file_.size(), [&] { released = ReleaseIn(count); }) && released;
}

bool SharedSemaphore::ReleaseIn(uint32_t count) {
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
  WaitResult result = WaitResult::kError;
  if (!GuardedAccess(file_.data(), file_.size(), [&] { result = WaitIn(timeout); })) return WaitResult::kError;
  return result;
}

SharedSemaphore::WaitResult SharedSemaphore::WaitIn(std::chrono::milliseconds timeout) {
  std::atomic_ref<uint32_t> c(*count_);
  const auto deadline = DeadlineAfter(timeout);
  for (;;) {
    uint32_t cur = c.load(std::memory_order_acquire);
    while (cur > 0) {
      if (c.compare_exchange_weak(cur, cur - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return WaitResult::kSignaled;
      }
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return WaitResult::kTimeout;
    // A lost semaphore (see object_locks::kWaitSlice) ends the wait; its count never changes again.
    if (file_.lost()) return WaitResult::kError;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::min<std::chrono::steady_clock::duration>(left, object_locks::kWaitSlice))
                        .count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (Futex(count_, FUTEX_WAIT, 0, &ts) != 0 && errno != EAGAIN && errno != EINTR &&
        errno != ETIMEDOUT) {
      return WaitResult::kError;
    }
  }
}

uint32_t SharedSemaphore::Count() const {
  uint32_t n = 0;
  if (count_ != nullptr &&
      !GuardedAccess(file_.data(), file_.size(),
                     [&] { n = std::atomic_ref<uint32_t>(*count_).load(std::memory_order_acquire); })) {
    n = 0;
  }
  return n;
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
  const uint32_t self = CurrentProcessId();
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

bool SpinLockAcquireFor(uint32_t* word, std::chrono::milliseconds limit, uint32_t* holder) {
  std::atomic_ref<uint32_t> w(*word);
  const uint32_t self = CurrentProcessId();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned k = 0;; ++k) {
    uint32_t expected = 0;
    if (w.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    // A holder whose process is gone is taken over, as SpinLockAcquire does.
    if (k >= 64 && k % 16 == 0 && expected > 1 && expected != self && !ProcessAlive(expected) &&
        w.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (holder != nullptr) *holder = expected;
      return false;
    }
    Backoff(k);
  }
}

}  // namespace platform
