#include "platform/shm/object_holders.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/shm/object_locks.h"

namespace platform::object_holders {
namespace {

// The table in the file: a header, then one entry per holding process. Zero bytes are an empty table.
struct Header {
  uint32_t unnamed;  // handles held without an entry (the table was full)
  uint32_t reserved;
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
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

// This process (looked up again after a fork).
Self Me() {
  static std::atomic<uint32_t> cached_pid{0};
  static std::atomic<uint64_t> cached_start{0};
  static std::atomic<uint64_t> cached_ns{0};
  const auto pid = static_cast<uint32_t>(::getpid());
  if (cached_pid.load(std::memory_order_acquire) != pid) {
    cached_start.store(StartTime(static_cast<pid_t>(pid)).value_or(0));
    cached_ns.store(PidNamespace());
    cached_pid.store(pid, std::memory_order_release);
  }
  return {pid, cached_start.load(), cached_ns.load()};
}

// Whether the holder of an entry still exists, as far as this process can see.
bool EntryAlive(const HolderEntry& e, const Self& me) {
  if (e.pid_ns != me.pid_ns) return e.pid != 0;  // a process of another namespace: taken as alive
  return HolderAlive(e.pid, e.start);
}

bool ReadTable(int fd, off_t offset, Table* table) {
  std::memset(table, 0, sizeof *table);
  const ssize_t n = ::pread(fd, table, sizeof *table, offset);
  return n >= 0;  // a short read is a table of zeros beyond the file's end
}

bool WriteTable(int fd, off_t offset, const Table& table) {
  return ::pwrite(fd, &table, sizeof table, offset) == static_cast<ssize_t>(sizeof table);
}

bool IsMe(const HolderEntry& e, const Self& me) {
  return e.pid == me.pid && e.start == me.start && e.pid_ns == me.pid_ns;
}

}  // namespace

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
  Table table;
  if (!ReadTable(fd, table_offset, &table)) return true;  // unknown: taken as held
  if (table.header.unnamed > 0) return true;
  const Self me = Me();
  for (const HolderEntry& e : table.entries) {
    if (e.pid == 0 || e.handles == 0) continue;
    if (IsMe(e, me)) {
      if (e.handles > own_handles) return true;
      continue;
    }
    if (EntryAlive(e, me)) return true;
  }
  return false;
}

Entry AddHandle(int fd, off_t table_offset) {
  Table table;
  if (!ReadTable(fd, table_offset, &table)) return Entry::kFailed;
  const Self me = Me();
  HolderEntry* slot = nullptr;
  for (HolderEntry& e : table.entries) {
    if (e.pid != 0 && IsMe(e, me)) {
      slot = &e;
      break;
    }
    if (slot == nullptr && (e.pid == 0 || e.handles == 0)) slot = &e;
  }
  if (slot == nullptr) {
    // Full: entries of processes that have died are free for the taking.
    for (HolderEntry& e : table.entries) {
      if (!EntryAlive(e, me)) {
        slot = &e;
        *slot = {};
        break;
      }
    }
  }
  Entry entry = Entry::kNamed;
  if (slot == nullptr) {
    ++table.header.unnamed;
    entry = Entry::kUnnamed;
  } else if (IsMe(*slot, me) && slot->handles > 0) {
    ++slot->handles;
  } else {
    *slot = {me.pid, 1, me.start, me.pid_ns};
  }
  return WriteTable(fd, table_offset, table) ? entry : Entry::kFailed;
}

void RemoveHandle(int fd, off_t table_offset, Entry entry) {
  if (entry == Entry::kFailed) return;
  Table table;
  if (!ReadTable(fd, table_offset, &table)) return;
  if (entry == Entry::kUnnamed) {
    if (table.header.unnamed > 0) --table.header.unnamed;
  } else {
    const Self me = Me();
    for (HolderEntry& e : table.entries) {
      if (e.pid == 0 || !IsMe(e, me) || e.handles == 0) continue;
      if (--e.handles == 0) e = {};
      break;
    }
  }
  // A failed write leaves this process entered: it counts as a holder until it ends, as the lock would.
  WriteTable(fd, table_offset, table);
}

Join JoinExisting(int fd, const std::string& path, off_t table_offset,
                  std::chrono::steady_clock::time_point deadline, Entry* entry) {
  TableLock lock(fd, table_offset, deadline);
  if (!lock.locked()) {
    errno = lock.error();
    return Join::kFailed;
  }
  struct stat st {};
  // Objects are never renamed or linked elsewhere: a file with a link is the one the path names.
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return Join::kReplaced;
  if (!HasLiveHolder(fd, table_offset)) {
    // Held only by processes that have died, whose locks the kernel has not let go yet: the object
    // went with them. Its file makes way for a new one; openers waiting for the table find it unlinked.
    ::unlink(path.c_str());
    return Join::kReplaced;
  }
  errno = 0;
  *entry = AddHandle(fd, table_offset);
  if (*entry == Entry::kFailed && errno == 0) errno = EIO;
  return *entry == Entry::kFailed ? Join::kFailed : Join::kJoined;
}

}  // namespace platform::object_holders
