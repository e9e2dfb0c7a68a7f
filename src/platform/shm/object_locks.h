// Locks shared by the layer's named objects (internal to the platform layer).
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/memory_guard.h"

namespace platform::object_locks {

// Presence of a handle is a shared open-file-description lock on byte 0 of the object's file: the
// kernel drops it when the handle's descriptor closes or its process dies. Taking it exclusively
// means that no other handle exists; converting between the two is atomic. Returns 0 or errno.
// A lock of `length` bytes from `byte` of the file (another byte than the presence's serves a kind
// of object for its own purpose). Returns 0 or errno.
inline int ByteLock(int fd, short type, off_t byte, off_t length = 1) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = length;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  return errno;
}
inline int PresenceLock(int fd, short type) { return ByteLock(fd, type, 0); }

// The lock is held by another descriptor.
inline bool Busy(int err) { return err == EAGAIN || err == EACCES; }

// Whether another open file description than the one of `fd` holds the object's presence: one test
// of the lock, which the description's own lock never fails. A test that fails counts as held.
inline bool PresenceHeldElsewhere(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

// Locks a process-shared robust mutex, waiting at most `timeout` (none: without limit). Returns the
// pthread result: 0, EOWNERDEAD (abandoned, now owned), ETIMEDOUT or an error.
inline int LockRobust(pthread_mutex_t* m, std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return pthread_mutex_lock(m);
  int rc = pthread_mutex_trylock(m);
  if (rc != EBUSY) return rc;
  timespec ts {};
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
  return rc;
}

// The longest sleep on a futex word in an object's file. Once another process cuts the file short,
// nobody wakes a sleep on it any more (a holder's release lands in its own zero pages, see
// platform/memory_guard.h), so long waits are made of slices and look at the object after each.
inline constexpr std::chrono::milliseconds kWaitSlice{200};

// Locks a robust mutex that lies in [base, base + length), a shared mapping another process can cut
// short, as `LockRobust` does, in slices of at most kWaitSlice, each a guarded access. Returns the
// pthread result, EFAULT when the mapping was lost (before or while waiting).
inline int LockRobustGuarded(pthread_mutex_t* m, const void* base, size_t length,
                             std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    auto slice = kWaitSlice;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(0), kWaitSlice);
    }
    int rc = EFAULT;
    if (!GuardedAccess(base, length, [&] { rc = LockRobust(m, slice); })) rc = EFAULT;
    if (rc != ETIMEDOUT || Clock::now() >= deadline) return rc;
  }
}

}  // namespace platform::object_locks
