// Registers the installer window as the windowed front end when the program starts.
// The registration runs at static initialisation (the program links the front ends' library whole).
#include "wrapper/install_window.h"

namespace {

const bool g_window_registered = [] {
  SetWindowFrontEndFactory(&MakeInstallWindowFrontEnd);
  return true;
}();

}  // namespace
