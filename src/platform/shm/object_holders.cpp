#include "platform/shm/object_holders.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/layer_log.h"
#include "platform/shm/object_locks.h"

namespace platform::object_holders {
namespace {

// The table in the file: a header, then one entry per holding process. Zero bytes are an empty table.
struct Header {
  uint32_t unnamed;  // handles held without an entry (the table was full)
  uint32_t given_up;  // nonzero: the file was unlinked (or is about to be) and is no object any more
};
struct HolderEntry {
  uint32_t pid;      // 0: free
  uint32_t handles;  // handles this process holds
  uint64_t start;    // the process's start time, clock ticks since boot (0: unknown)
  uint64_t pid_ns;   // its process-id namespace (0: unknown); ids of another one cannot be looked up
};
constexpr size_t kEntries = (kTableBytes - sizeof(Header)) / sizeof(HolderEntry);
struct Table {
  Header header;
  HolderEntry entries[kEntries];
};
static_assert(sizeof(Table) <= kTableBytes);

// The start time of a process, from /proc (field 22 of its stat line); none when it cannot be read.
std::optional<uint64_t> StartTime(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold anything, parentheses too: the fields start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return std::nullopt;
  ++p;
  // Field 3 (the state) follows; the start time is the 20th field from there.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
    if (*p == '\0') return std::nullopt;
  }
  while (*p == ' ') ++p;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(p, &end, 10);
  if (end == p || errno != 0) return std::nullopt;
  return value;
}

struct Self {
  uint32_t pid;
  uint64_t start;
  uint64_t pid_ns;
};

uint64_t PidNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// What this process knows of itself and of the holders it has looked at. A forked child starts
// afresh: it is another process, and the descriptors it inherited are its parent's.
struct ProcessState {
  // This process: its id (0: not looked up yet), start time and namespace, kept for its life.
  std::atomic<uint32_t> pid{0};
  std::atomic<uint64_t> start{0};
  std::atomic<uint64_t> pid_ns{0};

  // One process descriptor per holder of another process whose start time matched when it was
  // opened: the descriptor stays with that process even when its id is given to another one.
  struct Watched {
    uint32_t pid;
    uint64_t start;
    int fd;
  };
  std::mutex lock;
  std::vector<Watched> watched;  // most recently opened last
  bool no_pidfd = false;         // the kernel refuses process descriptors: ask by id

  static constexpr size_t kMaxWatched = 64;
};

ProcessState& State();

void ForkPrepare() { State().lock.lock(); }
void ForkParent() { State().lock.unlock(); }
void ForkChild() {
  ProcessState& s = State();
  s.pid.store(0);
  for (const auto& w : s.watched) ::close(w.fd);
  s.watched.clear();
  s.lock.unlock();
}

ProcessState& State() {
  static ProcessState* state = [] {
    auto* s = new ProcessState();  // used by handles closed during exit
    ::pthread_atfork(ForkPrepare, ForkParent, ForkChild);
    return s;
  }();
  return *state;
}

// This process, looked up once (and again in a forked child).
Self Me() {
  ProcessState& s = State();
  uint32_t pid = s.pid.load(std::memory_order_acquire);
  if (pid == 0) {
    pid = static_cast<uint32_t>(::getpid());
    s.start.store(StartTime(static_cast<pid_t>(pid)).value_or(0), std::memory_order_relaxed);
    s.pid_ns.store(PidNamespace(), std::memory_order_relaxed);
    s.pid.store(pid, std::memory_order_release);
  }
  return {pid, s.start.load(std::memory_order_relaxed), s.pid_ns.load(std::memory_order_relaxed)};
}

int PidfdOpen(uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); }

// Closes the oldest kept descriptors beyond the bound (never while a poll set holds their numbers).
void TrimWatched(ProcessState& s) {
  if (s.watched.size() <= ProcessState::kMaxWatched) return;
  const auto excess = static_cast<std::ptrdiff_t>(s.watched.size() - ProcessState::kMaxWatched);
  for (auto it = s.watched.begin(); it != s.watched.begin() + excess; ++it) ::close(it->fd);
  s.watched.erase(s.watched.begin(), s.watched.begin() + excess);
}

// Whether each of `n` holders (of this namespace, other than this process) is alive: one poll of
// their kept descriptors, opening the missing ones.
void CheckAlive(const HolderEntry* const* holders, size_t n, bool* alive) {
  if (n == 0) return;
  ProcessState& s = State();
  std::lock_guard guard(s.lock);
  pollfd fds[kEntries];
  size_t slot_of[kEntries];  // index into fds of holder i, or kEntries when answered already
  size_t polled = 0;
  for (size_t i = 0; i < n; ++i) {
    const HolderEntry& e = *holders[i];
    slot_of[i] = kEntries;
    if (e.pid == 0 || e.pid > static_cast<uint32_t>(INT_MAX)) {
      alive[i] = false;
      continue;
    }
    auto it = std::find_if(s.watched.begin(), s.watched.end(),
                           [&](const auto& w) { return w.pid == e.pid && w.start == e.start; });
    int fd = it != s.watched.end() ? it->fd : -1;
    if (fd < 0 && !s.no_pidfd) {
      fd = PidfdOpen(e.pid);
      if (fd < 0) {
        if (errno == ESRCH) {
          alive[i] = false;  // no process of that id
          continue;
        }
        if (errno == ENOSYS || errno == EPERM) s.no_pidfd = true;
      } else if (e.start != 0) {
        // The descriptor is of the process that has the id now: the holder only when it started when
        // the holder did (unreadable: taken for the holder).
        const auto now = StartTime(static_cast<pid_t>(e.pid));
        if (now && *now != e.start) {
          ::close(fd);
          alive[i] = false;
          continue;
        }
      }
      // Kept beyond the bound until the poll is done: a descriptor closed now could be in this
      // poll set already, and its number would come back for another holder's process.
      if (fd >= 0) s.watched.push_back({e.pid, e.start, fd});
    }
    if (fd < 0) {
      alive[i] = HolderAlive(e.pid, e.start);
      continue;
    }
    // The same process may hold several entries' worth only once; poll it once.
    size_t k = 0;
    while (k < polled && fds[k].fd != fd) ++k;
    if (k == polled) fds[polled++] = {fd, POLLIN, 0};
    slot_of[i] = k;
  }
  if (polled == 0) {
    TrimWatched(s);
    return;
  }
  int rc;
  do {
    rc = ::poll(fds, polled, 0);
  } while (rc < 0 && errno == EINTR);
  for (size_t i = 0; i < n; ++i) {
    if (slot_of[i] == kEntries) continue;
    const pollfd& p = fds[slot_of[i]];
    if (rc < 0 || (p.revents & POLLNVAL) != 0) {
      alive[i] = HolderAlive(holders[i]->pid, holders[i]->start);  // descriptor lost: ask by id
    } else {
      alive[i] = (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0;  // readable once the process ended
    }
  }
  // A process that ended stays ended: its descriptor is no longer needed.
  for (size_t k = 0; k < polled; ++k) {
    if (rc < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    auto it = std::find_if(s.watched.begin(), s.watched.end(), [&](const auto& w) { return w.fd == fds[k].fd; });
    if (it == s.watched.end()) continue;
    if ((fds[k].revents & POLLNVAL) == 0) ::close(it->fd);
    s.watched.erase(it);
  }
  TrimWatched(s);
}

bool IsMe(const HolderEntry& e, const Self& me) {
  return e.pid == me.pid && e.start == me.start && e.pid_ns == me.pid_ns;
}

// A table read once under its lock, looked at and changed in memory, and written back once.
class TableImage {
 public:
  TableImage() { std::memset(&table_, 0, sizeof table_); }  // an empty table

  // Reads the table at `offset`; with `head`, also the file's first `head_bytes` (at most `offset`)
  // in the same read.
  bool Read(int fd, off_t offset, void* head = nullptr, size_t head_bytes = 0) {
    std::memset(&table_, 0, sizeof table_);
    ssize_t n;
    if (head != nullptr && head_bytes > 0) {
      // One read from the file's start: the head, whatever lies between, and the table.
      std::vector<unsigned char> all(static_cast<size_t>(offset) + sizeof table_, 0);
      n = ::pread(fd, all.data(), all.size(), 0);
      if (n < static_cast<ssize_t>(head_bytes)) return false;
      std::memcpy(head, all.data(), head_bytes);
      std::memcpy(&table_, all.data() + offset, sizeof table_);  // zeros beyond the file's end
    } else {
      n = ::pread(fd, &table_, sizeof table_, offset);
    }
    return n >= 0;  // a short read is a table of zeros beyond the file's end
  }
  bool Write(int fd, off_t offset) const {
    return ::pwrite(fd, &table_, sizeof table_, offset) == static_cast<ssize_t>(sizeof table_);
  }

  bool given_up() const { return table_.header.given_up != 0; }
  void GiveUp() { table_.header.given_up = 1; }
  void ClearGivenUp() { table_.header.given_up = 0; }

  // Looks whether each holder lives. `confirmed`: a holder known to be alive (not merely taken so)
  // holds it besides `own_handles` of this process's handles.
  void Assess(const Self& me, uint32_t own_handles) {
    const HolderEntry* others[kEntries];
    size_t index[kEntries];
    size_t n = 0;
    any_alive_ = table_.header.unnamed > 0;
    confirmed_ = false;
    for (size_t i = 0; i < kEntries; ++i) {
      const HolderEntry& e = table_.entries[i];
      alive_[i] = false;
      if (e.pid == 0 || e.handles == 0) continue;
      if (IsMe(e, me)) {
        alive_[i] = true;
        if (e.handles > own_handles) any_alive_ = confirmed_ = true;
        continue;
      }
      if (e.pid_ns != me.pid_ns) {
        alive_[i] = true;  // a process of another namespace: taken as alive
        any_alive_ = true;
        continue;
      }
      others[n] = &e;
      index[n++] = i;
    }
    bool alive[kEntries];
    CheckAlive(others, n, alive);
    for (size_t k = 0; k < n; ++k) {
      alive_[index[k]] = alive[k];
      if (alive[k]) any_alive_ = confirmed_ = true;
    }
  }
  bool any_alive() const { return any_alive_; }
  bool confirmed() const { return confirmed_; }

  // Whether the table records no holder but `own_handles` handles of this process: no entry of
  // another process, alive or not, and no handle without an entry.
  bool RecordsNoOther(const Self& me, uint32_t own_handles) const {
    if (table_.header.unnamed != 0) return false;
    for (const HolderEntry& e : table_.entries) {
      if (e.pid == 0 || e.handles == 0) continue;
      if (!IsMe(e, me) || e.handles > own_handles) return false;
    }
    return true;
  }

  // Enters one handle of this process (after Assess).
  Entry Add(const Self& me) {
    HolderEntry* slot = nullptr;
    for (HolderEntry& e : table_.entries) {
      if (e.pid != 0 && IsMe(e, me)) {
        slot = &e;
        break;
      }
      if (slot == nullptr && (e.pid == 0 || e.handles == 0)) slot = &e;
    }
    if (slot == nullptr) {
      // Full: entries of processes that have died are free for the taking.
      for (size_t i = 0; i < kEntries; ++i) {
        if (!alive_[i]) {
          slot = &table_.entries[i];
          *slot = {};
          break;
        }
      }
    }
    if (slot == nullptr) {
      ++table_.header.unnamed;
      return Entry::kUnnamed;
    }
    if (IsMe(*slot, me) && slot->handles > 0) {
      ++slot->handles;
    } else {
      *slot = {me.pid, 1, me.start, me.pid_ns};
    }
    return Entry::kNamed;
  }

  // Takes one handle of this process out.
  void Remove(const Self& me, Entry entry) {
    if (entry == Entry::kUnnamed) {
      if (table_.header.unnamed > 0) --table_.header.unnamed;
      return;
    }
    for (HolderEntry& e : table_.entries) {
      if (e.pid == 0 || !IsMe(e, me) || e.handles == 0) continue;
      if (--e.handles == 0) e = {};
      break;
    }
  }

  Table* raw() { return &table_; }

 private:
  Table table_;
  bool alive_[kEntries] = {};
  bool any_alive_ = true;
  bool confirmed_ = false;
};

// The descriptor's file is still the one the path names (objects are never renamed or linked
// elsewhere, so a file with a link is the path's).
bool StillLinked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Whether the table's mark of given up holds. Any process of the prefix can write the table, so the
// mark alone is no proof: it holds only when the file is no longer linked, or the path (when the
// caller knows it) names another file now. Looked at only when the mark is set: an ordinary open or
// close asks nothing more of the kernel. A mark on a file that is still the path's (written by
// someone else, or left by a holder that died between the mark and its unlink) is cleared in the
// image, and the file is judged by its holders as any other: a live holder keeps it.
bool GivenUp(TableImage& image, int fd, const std::string* path) {
  if (!image.given_up()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return true;
  if (path != nullptr) {
    struct stat at {};
    if (::lstat(path->c_str(), &at) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return true;
    } else if (at.st_dev != st.st_dev || at.st_ino != st.st_ino) {
      return true;
    }
  }
  image.ClearGivenUp();
  if (path != nullptr) {
    LayerLog("object file " + *path + " was marked given up but is still its name's: the mark is ignored");
  }
  return false;
}

// Whether a table in which no live holder is recorded was wiped under live holders. A holder that
// dies leaves its entry behind, and every handle is entered before its open returns; so a table that
// records nobody at all (but `own_handles` of the caller's) while another open file description holds
// the object's presence lost its holders to a peer that wrote it (cut the file to nothing and grew it
// back, say): the object is not gone, and the presence lock tells, as for holders whose life cannot be
// told. The same table is seen while the last recorded holder leaves and an opener is on its way to
// its entry: that object is no one's to give up either. Looked at only when no live holder is
// recorded (one lock test more on that path alone). With `path`, an opener that finds such a table
// logs it, the first time per file.
bool WipedUnderHolders(const TableImage& image, int fd, const Self& me, uint32_t own_handles,
                       const std::string* path) {
  if (!image.RecordsNoOther(me, own_handles) || !object_locks::PresenceHeldElsewhere(fd)) return false;
  if (path != nullptr) {
    struct stat st {};
    static std::mutex lock;
    static auto* logged = new std::vector<std::pair<dev_t, ino_t>>();  // used by handles closed during exit
    bool first = false;
    if (::fstat(fd, &st) == 0) {
      std::lock_guard guard(lock);
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(logged->begin(), logged->end(), id) == logged->end()) {
        if (logged->size() >= 64) logged->erase(logged->begin());
        logged->push_back(id);
        first = true;
      }
    }
    if (first) {
      LayerLog("object file " + *path +
               " records no holder while others hold it (its table was wiped, or its last holder was leaving):"
               " joined");
    }
  }
  return true;
}

// Marks the table given up, writes it and unlinks the file (when it is still the path's).
void GiveUpAndUnlink(int fd, const std::string& path, off_t offset, TableImage& image) {
  image.GiveUp();
  image.Write(fd, offset);
  if (StillLinked(fd)) ::unlink(path.c_str());
}

}  // namespace

uint32_t SelfId() { return Me().pid; }

bool HolderAlive(uint32_t pid, uint64_t start_time) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process of that id exists: the holder, unless the id has been given to another process since.
  if (start_time == 0) return true;
  const auto now = StartTime(static_cast<pid_t>(pid));
  return !now || *now == start_time;  // unreadable: taken for the holder
}

TableLock::TableLock(int fd, off_t table_offset, std::chrono::steady_clock::time_point deadline)
    : fd_(fd), offset_(table_offset) {
  // Held for a few system calls at a time: a short back-off, growing to 2 ms.
  for (int round = 0;; ++round) {
    const int err = object_locks::ByteLock(fd_, F_WRLCK, offset_);
    if (err == 0) {
      locked_ = true;
      return;
    }
    if (!object_locks::Busy(err)) {
      error_ = err;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = ETIMEDOUT;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(20 << std::min(round, 7), 2000)));
  }
}

TableLock::~TableLock() { Unlock(); }

void TableLock::Unlock() {
  if (locked_) object_locks::ByteLock(fd_, F_UNLCK, offset_);
  locked_ = false;
}

bool HasLiveHolder(int fd, off_t table_offset, uint32_t own_handles) {
  TableImage image;
  if (!image.Read(fd, table_offset)) return true;  // unknown: taken as held
  if (GivenUp(image, fd, nullptr)) return false;
  const Self me = Me();
  image.Assess(me, own_handles);
  return image.any_alive() || WipedUnderHolders(image, fd, me, own_handles, nullptr);
}

bool RemoveIfUnheld(int fd, const std::string& path, off_t table_offset) {
  TableImage image;
  if (!image.Read(fd, table_offset)) return false;
  if (!GivenUp(image, fd, &path)) {
    const Self me = Me();
    image.Assess(me, 0);
    if (image.any_alive() || WipedUnderHolders(image, fd, me, 0, nullptr)) return false;
    GiveUpAndUnlink(fd, path, table_offset, image);
  }
  return true;
}

Entry FillNewTable(void* table) {
  auto* t = static_cast<Table*>(table);
  const Self me = Me();
  t->entries[0] = {me.pid, 1, me.start, me.pid_ns};
  return Entry::kNamed;
}

Entry EnterNew(int fd, off_t table_offset) {
  TableImage image;
  const Entry entry = FillNewTable(image.raw());
  return image.Write(fd, table_offset) ? entry : Entry::kFailed;
}

Join JoinExisting(int fd, const std::string& path, off_t table_offset,
                  std::chrono::steady_clock::time_point deadline, Entry* entry, size_t head_bytes,
                  const std::function<bool(const void* head)>& accept) {
  TableLock lock(fd, table_offset, deadline);
  if (!lock.locked()) {
    errno = lock.error();
    return Join::kFailed;
  }
  TableImage image;
  std::vector<unsigned char> head(head_bytes);
  errno = 0;
  if (!image.Read(fd, table_offset, head_bytes > 0 ? head.data() : nullptr, head_bytes)) {
    if (errno == 0) errno = EIO;
    return Join::kFailed;
  }
  if (GivenUp(image, fd, &path)) return Join::kReplaced;
  if (accept && !accept(head.data())) return Join::kRejected;
  const Self me = Me();
  image.Assess(me, 0);
  if (!image.any_alive() && !WipedUnderHolders(image, fd, me, 0, &path)) {
    // Held only by processes that have died, whose locks the kernel has not let go yet: the object
    // went with them. Its file makes way for a new one; openers waiting for the table find it given up.
    GiveUpAndUnlink(fd, path, table_offset, image);
    return Join::kReplaced;
  }
  *entry = image.Add(me);
  errno = 0;
  if (!image.Write(fd, table_offset)) {
    if (errno == 0) errno = EIO;
    *entry = Entry::kFailed;
    return Join::kFailed;
  }
  return Join::kJoined;
}

Left Leave(int fd, const std::string& path, off_t table_offset, Entry entry) {
  if (entry == Entry::kFailed) return Left::kUnknown;
  TableImage image;
  if (!image.Read(fd, table_offset)) return Left::kUnknown;
  if (GivenUp(image, fd, &path)) return Left::kGone;  // unlinked by whoever gave it up
  const Self me = Me();
  image.Remove(me, entry);
  image.Assess(me, 0);
  if (!image.any_alive()) {
    if (!WipedUnderHolders(image, fd, me, 0, nullptr)) {
      GiveUpAndUnlink(fd, path, table_offset, image);
      return Left::kGone;
    }
    image.Write(fd, table_offset);
    return Left::kUnknown;  // holders it does not record: the presence lock decides
  }
  // A failed write leaves this process entered: it counts as a holder until it ends, as the lock would.
  image.Write(fd, table_offset);
  return image.confirmed() ? Left::kOthersHold : Left::kUnknown;
}

}  // namespace platform::object_holders
