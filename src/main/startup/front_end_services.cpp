// What the program gives its front end's neighbours: the feedback feature's clipboard and link opener,
// and the engine's toast at the start of a run.
#include "main/startup/startup.h"

#include <string>

#include "feedback/feedback.h"
#include "impl/install_impl.h"
#include "platform/process_start.h"
#include "toast/toast.h"
#include "ui/clipboard.h"

namespace startup {

void ConnectFrontEndServices() {
  // The feedback dialogs run on the UI thread, where the clipboard lives; links open as the desktop
  // user through the shell's "open".
  feedback::SetFeedbackShell([](const std::string& text) { return ui::SetClipboardText(text); },
                             [](const std::string& url) { platform::ShellOpen(url, "", ""); });
  SetEngineToastHandler([](const std::string& first, const std::string& second) { ShowToast(first, second); });
}

}  // namespace startup
