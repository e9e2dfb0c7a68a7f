#include "common/instance_lock.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/never_destroyed.h"
#include "common/log/install_logger.h"
#include "platform/named_mutex.h"

namespace {

constexpr const char* kInstallerExe = "QuenlixInstaller.exe";

// The mutexes this process created, by full name. Built before use by any thread and kept until the
// process ends; handles still in it then are closed by the kernel.
struct HandleTable {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<platform::NamedMutex>> handles;  // null: creation failed
};

HandleTable& Table() {
  static base::NeverDestroyed<HandleTable> table;
  return *table;
}

// Built during static initialisation, before the program's main runs.
[[maybe_unused]] const HandleTable& g_table_at_start = Table();

std::string FullName(std::string_view name, bool global) {
  return fmt::format("{}{}", global ? "Global\\" : "", name);
}

std::string InstallerMutexName(uint64_t channel_id, int32_t install_action) {
  if (install_action == 1) return fmt::format("{}-{}", kInstallerExe, channel_id);
  return kInstallerExe;
}

}  // namespace

bool AcquireNamedMutex(std::string_view name, bool global) {
  const std::string full = FullName(name, global);
  // Opening an existing mutex and creating a missing one are one step underneath: whether it existed
  // is decided at once, so no other process can create it in between. An existing one is held by
  // another (or by this process already): its handle is closed at once.
  // Shared access is the platform's own for every named object (GetSharedObjectSecurityAttributes).
  auto created = platform::NamedMutex::Create(full, true);
  if (created.mutex && created.error == platform::NamedMutex::kErrorAlreadyExists) return true;
  if (!created.mutex) {
    // Not created: find out whether another process holds it (it opens, it exists in a form this
    // process may not open, a live object of another kind has the name, or another process is making
    // it right now). Anything else (an entry at the name that is no object and cannot be cleared, a
    // name or folder that cannot be used) is no other installer: the installer goes on without the
    // lock rather than end as a second instance having done nothing.
    auto opened = platform::NamedMutex::Open(full);
    if (opened.mutex) return true;
    if (opened.error == platform::NamedMutex::kErrorAccessDenied ||
        opened.error == platform::NamedMutex::kErrorInvalidHandle ||
        opened.error == platform::NamedMutex::kErrorTimeout) {
      QLOG("open mutex {} failed: {}, taken as held by another", full, opened.error);
      return true;
    }
    if (opened.error != platform::NamedMutex::kErrorFileNotFound) {
      QLOG("open mutex {} failed: {}", full, opened.error);
    }
    QLOG("create mutex {} failed: {}, going on without it", full, created.error);
  }
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  table.handles[full] = std::move(created.mutex);
  return false;
}

bool ReleaseNamedMutex(std::string_view name, bool global) {
  const std::string full = FullName(name, global);
  std::unique_ptr<platform::NamedMutex> handle;
  auto& table = Table();
  {
    std::lock_guard lock(table.mutex);
    auto it = table.handles.find(full);
    if (it == table.handles.end()) return false;
    handle = std::move(it->second);
    table.handles.erase(it);
  }
  handle.reset();  // closed without releasing the ownership first, as the lock is held by existence
  return true;
}

bool AcquireInstallerMutex(uint64_t channel_id, int32_t install_action, bool elevated) {
  const bool global = install_action == 1 ? elevated : true;
  return AcquireNamedMutex(InstallerMutexName(channel_id, install_action), global);
}

bool ReleaseInstallerMutex(uint64_t channel_id, int32_t install_action, bool elevated) {
  const bool global = install_action == 1 ? elevated : true;
  return ReleaseNamedMutex(InstallerMutexName(channel_id, install_action), global);
}

std::string GetInstallingMutexName() { return fmt::format("{}_{}", kInstallerExe, "is_installing"); }
