// Named kernel objects shared between processes: mapped files in the prefix's object folders (on
// tmpfs), process-shared robust mutexes, futex semaphores and an owner-aware spin lock.
//
// Object lifetime follows the Windows rule "the object lives while a handle is open": every open
// handle holds a shared lock on the first byte of its file (an open-file-description lock, which the
// kernel drops with the descriptor or the process) and is entered in the table of holders after the
// object's pages (object_holders.h). Closing the last handle removes the file; at a normal exit the
// process's handles close with it, and the folders it emptied go. A file that no live process holds
// any more (all its users crashed, even while the kernel still keeps their locks) counts as absent:
// opening it for use starts afresh, opening an existing one fails. Whoever sets an object up or removes it holds that
// lock exclusively meanwhile, so no opener ever sees a half-made or a removed object; opening an
// existing object takes no lock of its folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/shm/object_holders.h"

namespace platform {

// One mapped object file. Names are kernel object names ("Global\X", "Local\X" or a bare name in the
// Local namespace), mapped to files by `ObjectPath`.
class SharedObjectFile {
 public:
  enum class Mode { kCreateOrOpen, kOpenExisting };
  enum class Status { kOk, kNotFound, kError };

  SharedObjectFile() = default;
  ~SharedObjectFile() { Close(); }
  SharedObjectFile(const SharedObjectFile&) = delete;
  SharedObjectFile& operator=(const SharedObjectFile&) = delete;
  SharedObjectFile(SharedObjectFile&& other) noexcept;
  SharedObjectFile& operator=(SharedObjectFile&& other) noexcept;

  // Opens the object, creating it with `size` bytes (rounded up to whole pages, zero-filled) when it
  // does not exist. An existing object keeps its size: the caller checks `size()` against what it
  // needs. `init` runs on a new object's mapping before any other process can open it; returning
  // false from it fails the open and removes the object.
  Status Open(std::string_view object_name, size_t size, Mode mode,
              const std::function<bool(void*, size_t)>& init = {});
  // Unmaps; the last handle of the object removes its file.
  void Close();

  bool is_open() const { return data_ != nullptr; }
  void* data() const { return data_; }
  size_t size() const { return size_; }
  bool created() const { return created_; }
  // errno of the last failure.
  int error() const { return error_; }
  // Whether closing this handle would remove the object: it still exists and no other handle (of
  // this process or another) holds it.
  bool IsLastHandle() const;
  // Whether every byte of [offset, offset + length) of the object is stored, none of it a hole.
  // Touching a hole of a shared-memory file allocates memory for it, and fails with SIGBUS when the
  // file system holding the objects is full; a reader of memory that another process should have
  // filled checks this first.
  bool IsBacked(size_t offset, size_t length) const;
  // Copies [offset, offset + length) of the object's file to `out` through its descriptor. Never
  // faults, also when another process cuts the file short meanwhile (touching a mapped page past the
  // file's end raises SIGBUS); false when not all of it could be read.
  bool ReadAt(size_t offset, void* out, size_t length) const;
  // The size of the object's file now (another process may have cut or grown it); 0 when unknown.
  size_t FileSize() const;
  // Whether the object's name still names this handle's file: false once another process has put
  // another file there, or removed it (a system call: asked now and then, never per use).
  bool StillNamed() const;
  // Whether the mapping was lost: another process cut the file short, or left holes in it on a full
  // file system, and this process touched the lost memory (platform/memory_guard.h). The handle then
  // maps zero pages of its own; nothing of the object is read or written through it any more. Closing
  // the handle gives that memory back (see `KeepLostRangeReserved`).
  bool lost() const;
  // The object holds robust mutexes, which the C library links through their memory while a thread
  // holds them: a lost mapping's range then stays reserved when the handle closes (its pages are
  // dropped); otherwise it is unmapped. Set before `Open`; kept across opens.
  void KeepLostRangeReserved() { keep_lost_range_ = true; }
  // The file's identity (device and inode) while open.
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }

  // At process exit: gives up the object's presence as closing would, keeping the mapping for the
  // threads that still run. Called by the layer only.
  void LeaveForExit();

 private:
  int fd_ = -1;
  off_t table_ = 0;  // offset of the holders' table in the file
  object_holders::Entry entry_ = object_holders::Entry::kFailed;  // this handle's place in it
  bool left_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  void* data_ = nullptr;
  size_t size_ = 0;
  uint32_t mapping_ = 0;  // the mapping's entry in the table of shared mappings
  bool keep_lost_range_ = false;
  bool created_ = false;
  int error_ = 0;
  std::string path_;
};

// When the last object handle of this process closes, files left by crashed processes in the folders
// it used are removed; only files whose names start with a registered prefix (the kinds of objects
// made through this file) are considered.
void AddSweepPrefix(std::string_view file_name_prefix);

// Whether an object of that name exists (some process holds it).
bool SharedObjectExists(std::string_view object_name);

// A named, process-shared, robust and recursive mutex (the Windows mutex). A mutex whose owner died
// while holding it is reported as abandoned to the next locker, which then owns it.
class SharedMutex {
 public:
  enum class LockResult { kLocked, kAbandoned, kTimeout, kError };

  bool Create(std::string_view object_name, bool initially_owned = false);
  bool OpenExisting(std::string_view object_name);
  // No timeout: wait without limit.
  LockResult Lock(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  bool Unlock();
  void Close() { file_.Close(); }
  bool is_open() const { return file_.is_open(); }
  int error() const { return file_.error(); }
  // Cut short by another process (see SharedObjectFile::lost): every later lock and unlock fails.
  bool lost() const { return file_.lost(); }

 private:
  bool Attach();
  SharedObjectFile file_;
  void* mutex_ = nullptr;
};

// A named counting semaphore on a futex (the Windows semaphore).
class SharedSemaphore {
 public:
  enum class WaitResult { kSignaled, kTimeout, kError };

  bool Create(std::string_view object_name, uint32_t initial, uint32_t maximum);
  // Adds `count`; fails (changing nothing) when the maximum would be exceeded.
  bool Release(uint32_t count);
  WaitResult Wait(std::chrono::milliseconds timeout);
  uint32_t Count() const;
  void Close() { file_.Close(); }
  bool is_open() const { return file_.is_open(); }
  int error() const { return file_.error(); }
  // Cut short by another process (see SharedObjectFile::lost): every later release and wait fails.
  bool lost() const { return file_.lost(); }

 private:
  bool ReleaseIn(uint32_t count);
  WaitResult WaitIn(std::chrono::milliseconds timeout);
  SharedObjectFile file_;
  uint32_t* count_ = nullptr;
  uint32_t* maximum_ = nullptr;
};

// The back-off schedule of every spin loop: attempts 0-3 retry at once, 4-15 pause the processor,
// 16-31 yield, from 32 on sleep 1 ms each.
void Backoff(unsigned attempt);

// A spin lock in a 32-bit word (possibly in shared memory): 0 free, otherwise held; the holder's
// process id is stored, so that a waiter can take over a lock whose holding process has died.
void SpinLockAcquire(uint32_t* word);
void SpinLockRelease(uint32_t* word);
// The same lock, given up after `limit` (a word another process may hold for good, by writing a live
// process's id or a value naming none into it): true when taken. `holder`, when given, gets the
// word's value at the give-up.
bool SpinLockAcquireFor(uint32_t* word, std::chrono::milliseconds limit, uint32_t* holder = nullptr);
// Whether a process with this id exists.
bool ProcessAlive(uint32_t pid);

}  // namespace platform
