// The installer's process frame: start-up (`Initialize`), shutdown (`Uninitialize`), the choice of
// front end and engine, and the run between them (`RunInstaller`, what the entry point calls).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wrapper/install_wrapper.h"

namespace startup {

enum class FrontEndKind { kSilent, kWindow };
enum class EngineKind { kInstall, kNone, kReinstall };

// The front end: silent when the install mode is 2 and the store client is not half installed.
FrontEndKind ChooseFrontEnd(int32_t install_mode, bool store_partially_installed);
// The engine: a fresh installation without the store client; none when it is fully installed or the
// engine is the target (ctrl flag 2); else the repair run.
EngineKind ChooseEngine(bool store_installed, bool store_fully_installed, int32_t ctrl_flags);

// Makes the front end of that kind. The window comes from the factory the installer window registers
// (wrapper/install_wrapper.h); without one, a windowed run is given the silent front end, with a log
// line that says so.
std::shared_ptr<InstallWrapper> MakeFrontEnd(FrontEndKind kind);

// The process command line as the log shows it: UTF-8, the pseudo-protocol's text replaced by its
// scheme and length (it can carry tokens).
std::string CommandLineForLog(const std::vector<std::string>& argv);

// The message box of a windowed run that found another installer: title and text by SDK product.
struct LockedBoxText {
  std::string title;
  std::string text;
};
LockedBoxText LockedBoxTextFor(std::string_view sdk_product);

// Gives the feedback feature its clipboard and link opener (the dialogs' feedback actions are the
// feedback feature's) and the engine its toast handler. Called by `Initialize` before the first dialog.
void ConnectFrontEndServices();

bool Initialize();
void Uninitialize();
void SaveSvid(const std::string& device_id);
void RemoveInstallResources();

// The whole process after static initialisation; returns the exit code. SIGINT and SIGTERM (blocked by
// the entry point before any thread starts) stop the run as a cancel.
int RunInstaller();

}  // namespace startup
