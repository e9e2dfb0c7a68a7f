// Named mutexes shared between processes, in the "Global\" and "Local\" namespaces of the prefix.
//
// A mutex is a file at `ObjectPath(name)` on tmpfs. Two open-file-description locks on it (the
// kernel drops them when the last descriptor closes or the process dies) carry the two facts a mutex
// has:
//   byte 0, shared by every open handle: the object exists while any process has a handle to it. The
//     last handle to close takes it exclusively and removes the file, so nothing stays behind once
//     every process has ended, even after a crash (the next opener finds the file unlocked, treats
//     it as gone and starts afresh).
//   byte 1, exclusive: ownership. Waiting means taking this lock within the time-out.
// The file starts with a small record (magic, owner pid and thread id). A waiter that gets the lock
// while the record still names an owner knows that the owner's process died, or closed its last
// handle, holding the mutex: the wait answers "abandoned", as on Windows, and the waiter owns it.
//
// Within one process, every handle to one name refers to one object: ownership belongs to a thread,
// is recursive for that thread (each successful wait needs one release) and is shared by all of the
// process's handles, as with Windows mutexes. A thread of this process that ends while owning it
// abandons it to the process's next waiter; other processes learn of an abandonment only when the
// owner's process closes its handles or dies. Handles are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32_error.h"

namespace platform {

class NamedMutex {
 public:
  // Windows error numbers that the callers test.
  static constexpr uint32_t kErrorSuccess = ERROR_SUCCESS;
  static constexpr uint32_t kErrorFileNotFound = ERROR_FILE_NOT_FOUND;
  static constexpr uint32_t kErrorPathNotFound = ERROR_PATH_NOT_FOUND;
  static constexpr uint32_t kErrorAccessDenied = ERROR_ACCESS_DENIED;
  static constexpr uint32_t kErrorInvalidHandle = ERROR_INVALID_HANDLE;  // the name is another object's
  static constexpr uint32_t kErrorInvalidName = ERROR_INVALID_NAME;
  static constexpr uint32_t kErrorAlreadyExists = ERROR_ALREADY_EXISTS;
  static constexpr uint32_t kErrorNotOwner = ERROR_NOT_OWNER;
  static constexpr uint32_t kErrorTimeout = ERROR_TIMEOUT;

  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  enum class WaitResult { kSignaled, kAbandoned, kTimeout, kFailed };

  struct Result {
    std::unique_ptr<NamedMutex> mutex;  // null on failure
    uint32_t error = kErrorSuccess;     // kErrorAlreadyExists when Create opened an existing object
  };

  // Creates the mutex, or opens it when it exists (then `error` is kErrorAlreadyExists and the
  // initial ownership is not granted, as on Windows).
  static Result Create(std::string_view name, bool initial_owner);
  // Opens an existing mutex; kErrorFileNotFound when no process has one of that name.
  static Result Open(std::string_view name);

  ~NamedMutex();  // closes this handle
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits up to `timeout_ms` (kInfinite: without limit) to own the mutex.
  WaitResult Wait(uint32_t timeout_ms);
  // Releases one level of ownership. False (kErrorNotOwner) when the calling thread does not own it.
  bool Release();

  const std::string& name() const;

  struct Object;  // the process's shared state of one named mutex

 private:
  explicit NamedMutex(std::shared_ptr<Object> object);
  static Result Make(std::string_view name, bool create, bool initial_owner);
  std::shared_ptr<Object> object_;
};

}  // namespace platform
