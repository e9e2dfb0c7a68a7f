// The installer's process frame: start-up (`Initialize`), shutdown (`Uninitialize`), the choice of
// front end and engine, and the run between them (`RunInstaller`, what the entry point calls).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

// Makes the windowed front end. Until the installer window is linked in, none is set and a windowed run
// installs nothing: it logs why and ends with result code 102.
using WindowFrontEndFactory = std::function<std::shared_ptr<InstallWrapper>()>;
void SetWindowFrontEndFactory(WindowFrontEndFactory factory);

// The process command line as the log shows it: UTF-8, the pseudo-protocol's text replaced by its
// scheme and length (it can carry tokens).
std::string CommandLineForLog(const std::vector<std::string>& argv);

bool Initialize();
void Uninitialize();
void SaveSvid(const std::string& device_id);
void RemoveInstallResources();

// The whole process after static initialisation; returns the exit code. SIGINT and SIGTERM (blocked by
// the entry point before any thread starts) stop the run as a cancel.
int RunInstaller();

}  // namespace startup
