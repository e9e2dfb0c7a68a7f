// Named mutexes shared between processes, in the "Global\" and "Local\" namespaces of the prefix.
//
// A mutex is a file at `ObjectPath(name)` on tmpfs holding a magic word and a process-shared, robust,
// recursive pthread mutex:
//   presence: every process with a handle holds a shared open-file-description lock on byte 0 (the
//     kernel drops it when the last descriptor closes or the process dies). The last handle to close
//     takes it exclusively and removes the file, so nothing stays behind once every process has
//     ended, even after a crash (the next opener finds the file unlocked, treats it as gone and
//     starts afresh).
//   ownership: the pthread mutex. An uncontended wait and release make no system call. A thread that
//     ends while owning it (in this process or another, also by the death of its process) abandons
//     it: the next wait answers "abandoned", as on Windows, and the waiter owns it.
//
// Within one process, every handle to one name refers to one object: ownership belongs to a thread,
// is recursive for that thread (each successful wait needs one release) and is shared by all of the
// process's handles, as with Windows mutexes. A mutex stays owned until its owner releases it or
// ends, also when its process closes every handle meanwhile. Handles are thread-safe.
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
  // Something that is no object (a link, a folder, a socket) has the name and cannot be cleared away.
  static constexpr uint32_t kErrorCannotMake = ERROR_CANNOT_MAKE;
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
