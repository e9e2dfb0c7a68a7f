// The holders of a named object, recorded in its file (internal to the platform layer).
//
// A handle's presence is a shared lock on the object's file (object_locks.h), which the kernel drops
// when the holding process dies. It drops it late, though: for a process with several threads that
// maps the file, the lock goes some tens of milliseconds after the process has been reaped. So a
// process that opens the object right after its last holder died would find it still held, and take
// an object that nobody alive has for a live one.
//
// Each object file therefore carries a table of the processes that hold it: process id, the process's
// start time (so that a reused id is not taken for its old holder), its process-id namespace (a holder
// in another one cannot be looked up and counts as alive) and how many handles it holds.
// Every handle is entered before its open returns and taken out before its presence lock is let go,
// so a presence lock whose recorded holders have all died belongs to dead processes only: the object
// is gone, and the opener replaces its file by a new one (a dead process's lock stays with the old
// file). Whoever unlinks a file while others may still hold its presence (an opener that finds every
// holder dead, the last holder leaving) marks its table given up first, under the table's lock, so
// that an opener waiting for that lock finds the mark in the table it reads anyway. Any process of the
// prefix can write the table, though: the mark counts only once the file is seen unlinked (or the path
// names another file); on a file that is still the name's it is cleared and the holders decide, so a
// mark never overrules a live holder. It is looked into only when it is set.
// The table is read and changed under an exclusive lock on its first byte, taken only while the
// caller holds the presence lock, and read and written once each time; a table that is full counts
// its further handles without names, and while such handles exist the table never declares the
// object gone.
// Any process of the prefix can also wipe the table (cut the file to nothing and grow it back): its
// live holders are then recorded nowhere. A holder that dies leaves its entry behind, so a table that
// records nobody at all (no entry, no handle without one, no mark that holds) while another open file
// description holds the presence lock is such a table, not one of dead holders: an opener joins it
// and a leaver does not give it up; the presence lock decides, as for holders whose life cannot be
// told. That costs one lock test, only where no live holder is recorded. The rule cannot tell a
// wiped table whose unrecorded holders died meanwhile (their locks not let go yet) from one of live
// holders: such an object is joined for the moments the kernel keeps those locks. A table that still
// lists a dead holder besides is taken as that holder's: after a wipe, a holder that joined and then
// died leaves the unrecorded ones to be replaced by the next opener, as the holders of any dead table.
//
// Whether a recorded holder lives is asked of a process descriptor (pidfd) that this process keeps
// per holder once the holder's start time has been checked: one poll answers for all the holders of
// a table, and a process that has ended (also one not yet reaped) reads as dead at once. Descriptors
// beyond the number kept are closed only after the poll (a number closed before could come back for
// another holder within the same poll set).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::object_holders {

// Bytes of the table in the object's file.
inline constexpr size_t kTableBytes = 2048;

// The table's lock, held while the table is read or changed. Waits for another process's hold until
// `deadline` (a process that died holding it lets it go with its other locks).
class TableLock {
 public:
  TableLock(int fd, off_t table_offset, std::chrono::steady_clock::time_point deadline);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  bool locked() const { return locked_; }
  // Lets the lock go early (before the descriptor is closed, which must never happen while it is held).
  void Unlock();
  // Leaves the lock to the caller, who lets it go together with others in one step.
  void Disown() { locked_ = false; }
  int error() const { return error_; }  // ETIMEDOUT or the lock's errno when not locked

 private:
  int fd_;
  off_t offset_;
  bool locked_ = false;
  int error_ = 0;
};

// With the table locked: whether a process that is still alive holds the object, not counting
// `own_handles` handles of the calling process (a wiped table that another description holds counts
// as held).
bool HasLiveHolder(int fd, off_t table_offset, uint32_t own_handles = 0);

// With the table locked: when no live process holds the object, marks its table given up and
// unlinks the file; returns whether it did (an unreadable table is taken as held).
bool RemoveIfUnheld(int fd, const std::string& path, off_t table_offset);

// Where a handle of the calling process is entered. kFailed: the table could not be written (the
// caller gives up the handle).
enum class Entry { kNamed, kUnnamed, kFailed };

// The table of a new object (nobody else can hold it yet), with one handle of the calling process
// entered, written into `table` (kTableBytes, zero-filled by the caller), for the caller to write
// with the rest of the new object.
Entry FillNewTable(void* table);

// With the table locked: writes the table of a new object with one handle of the calling process.
Entry EnterNew(int fd, off_t table_offset);

// Enters a handle of the calling process in an object that exists (the caller holds its presence lock
// shared), under the table's lock:
//   kJoined: entered; `entry` says where.
//   kReplaced: the file was given up and unlinked meanwhile, or every recorded holder has died and it is unlinked
//     now (the object went with them); the caller starts again on the path (or reports the object
//     missing), closing its descriptor. A table that records nobody while another description holds
//     the presence lock was wiped under live holders: it is joined.
//   kRejected: `accept` refused the file's first `head_bytes` (read with the table, in the same read;
//     `head_bytes` at most `table_offset`): nothing was changed.
//   kFailed: the table's lock did not come before `deadline` (errno ETIMEDOUT) or the table could not
//     be read or written (errno).
enum class Join { kJoined, kReplaced, kRejected, kFailed };
Join JoinExisting(int fd, const std::string& path, off_t table_offset,
                  std::chrono::steady_clock::time_point deadline, Entry* entry, size_t head_bytes = 0,
                  const std::function<bool(const void* head)>& accept = {});

// With the table locked: takes one handle of the calling process out (`entry` as it was entered).
//   kOthersHold: a process known to be alive (this one included) still holds the object, and so
//     its presence lock: the caller need not try for the object's last handle.
//   kGone: nobody alive holds it any more; the table is marked given up and the file unlinked.
//   kUnknown: holders whose life cannot be told (another namespace, handles without names, a table
//     that records nobody any more while another description holds the presence lock) or a table
//     that could not be read: the presence lock decides.
enum class Left { kOthersHold, kGone, kUnknown };
Left Leave(int fd, const std::string& path, off_t table_offset, Entry entry);

// The calling process's id, kept (and looked up again in a forked child).
uint32_t SelfId();

// Whether the process `pid` that started at `start_time` (clock ticks since boot; 0: unknown) still
// exists.
bool HolderAlive(uint32_t pid, uint64_t start_time);

}  // namespace platform::object_holders
