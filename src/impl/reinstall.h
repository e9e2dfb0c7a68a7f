// The repair run of an installed product whose store UI library is missing: puts the library back,
// recreates the shortcuts the configuration asks for, registers the .apk association, the context-menu
// extensions, the uninstall entry and the URL protocol, and wakes the store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "impl/install_impl.h"

struct RepairOptions {
  bool create_desktop_link = false;
  bool create_start_menu_link = false;
  std::optional<bool> show_main_window;
  std::optional<bool> show_tray;
};

RepairOptions RepairOptionsFromConfig();
// The data of bus message 10011 to the store.
nlohmann::json StoreWakeMessage(const RepairOptions& options);

namespace store_ui::support {
// The backup of the store UI library: in the Application module's folder, which only an administrator
// can write (a per-user folder would let any user plant the library an elevated repair copies).
std::string StoreUiBackupPath();
// Copies the backup over the library (3 attempts, 1 s apart). True only when the library was restored;
// without a usable backup an empty placeholder is written (so the next start does not repair again) and
// the result is false.
bool RestoreStoreUiDll(int attempts = 3, int pause_ms = 1000);
}  // namespace store_ui::support

// How long a context-menu registration program may run.
inline constexpr uint32_t kContextMenuWaitMs = 15000;
// Runs the context-menu registrations that apply to this Windows version; true when each exited with 0.
bool RegisterContextMenu();
// The registration steps; true when the store UI library is in place.
bool RepairInstallation(const std::string& main_version, const RepairOptions& options);

class Reinstall : public InstallImpl {
 public:
  explicit Reinstall(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {}
  InstErrorCode Main() override;
  // A repair always runs to its end.
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
};

std::shared_ptr<InstallImpl> MakeRepairEngine(std::weak_ptr<IInstallNotify> notify);
