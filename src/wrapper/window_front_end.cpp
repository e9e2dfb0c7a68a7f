// Registers the installer window as the windowed front end when the program starts.
//
// The registration runs at static initialisation and stores into the factory slot that
// install_wrapper.cpp constructs at its own static initialisation. Objects of the front ends' library
// are linked (whole) in the order of their file names, and static initialisers run in link order, so
// this file's name must sort after "install_wrapper.cpp".
#include "wrapper/install_window.h"

namespace {

const bool g_window_registered = [] {
  SetWindowFrontEndFactory(&MakeInstallWindowFrontEnd);
  return true;
}();

}  // namespace
