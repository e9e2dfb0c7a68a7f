// The process-wide state every front-end test starts from, and the window's quiet defaults.
#pragma once

#include "common/product/multi_inst.h"
#include "config/global_config.h"
#include "platform/resources.h"
#include "ui/skin.h"
#include "wrapper/install_wrapper.h"
#include "wrapper/message_box.h"

namespace front_end {

// A fresh instance record of the installer's executable, no remembered store facts, and the
// once-per-process stop task not run yet.
inline void ResetProcessState() {
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Users\\Public\\Downloads\\QuenlixInstaller.exe");
  ResetStorePredicatesForTesting();
  ResetStopOnceForTesting();
}

// The program's own skin archive (ZIPRES 102) as the window's resources.
inline bool UseProgramSkin() {
  auto zip = platform::FindResource(platform::CurrentModule(), "ZIPRES", 102);
  return zip && ui::Resources::SetArchive(*zip);
}

// Dialog actions that report and open nothing.
inline DialogActions QuietDialogActions() {
  DialogActions quiet;
  quiet.report_exposure = [](bool, std::string_view, std::string_view) {};
  quiet.report_click = [](std::string_view, std::string_view, std::string_view, ReportParams&) {};
  quiet.send_cancel_install = [](const std::string&) {};
  quiet.open_feedback_link = [](const std::string&, bool) {};
  quiet.open_feedback_page = [](bool) {};
  return quiet;
}

}  // namespace front_end
