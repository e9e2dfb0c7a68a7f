// The repair run of an installed product whose store UI library is missing: puts the library back,
// recreates the shortcuts the configuration asks for, registers the .apk association, the context-menu
// extensions, the uninstall entry and the URL protocol, and wakes the store.
#pragma once

#include <chrono>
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

// The waits of a repair. The defaults are the product's; tests shorten them.
struct RepairTiming {
  // Attempts to copy the backup over the store UI library, and the pause after each failed one.
  int restore_attempts = 3;
  int restore_pause_ms = 1000;
  // How long one registration program may run before it is ended and counts as failed.
  std::chrono::milliseconds registration_wait{15000};
};

RepairOptions RepairOptionsFromConfig();
// The data of bus message 10011 to the store.
nlohmann::json StoreWakeMessage(const RepairOptions& options);

namespace store_ui::support {
// The backup of the store UI library: "quenlix.bak" in the Application module's folder, which only an
// administrator can write. A per-user folder would let any user plant the library that an elevated
// repair copies into the product.
std::string StoreUiBackupPath();
// Copies the backup over the library, attempt after attempt. True only when the library now holds the
// backup's bytes. A backup that is missing or empty, that is no regular file, or that users other than
// the installer's could have changed (see platform::ReadTrustedFile), is not used; the library is then left as it was, so that a
// later start chooses the repair again.
bool RestoreStoreUiDll(const RepairTiming& timing = {});
}  // namespace store_ui::support

// Runs the context-menu registrations that apply to this machine's Windows version (the Windows 11
// installer on build 22000 and later, regsvr32 for the classic extension on Windows 10 and later, and
// regsvr32 for the AI assistant's extension when it exists), each by its full path and ended when it
// overstays `wait`. True when each of the first two that applies exited with 0.
bool RegisterContextMenu(std::chrono::milliseconds wait = RepairTiming{}.registration_wait);
// The repair's steps; true when the store UI library is in place. Nothing after the library is done
// when it is not.
bool RepairInstallation(const std::string& main_version, const RepairOptions& options,
                        const RepairTiming& timing = {});

class Reinstall : public InstallImpl {
 public:
  explicit Reinstall(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {}
  // 0 after a repair; a library that could not be put back ends the run with FileMissing (9).
  InstErrorCode Main() override;
  // A repair always runs to its end.
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}

  RepairTiming& repair_timing() { return repair_timing_; }

 private:
  RepairTiming repair_timing_;
};

std::shared_ptr<InstallImpl> MakeRepairEngine(std::weak_ptr<IInstallNotify> notify);
