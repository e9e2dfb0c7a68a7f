// The desktop's clipboard (the CLIPBOARD selection of the display), on the UI thread. The process
// serves the text it put there for as long as it runs its main loop or until another program takes the
// clipboard.
#pragma once

#include <string_view>

namespace ui {

// Puts the text on the clipboard; false without a display (before `Initialize`, or without one).
bool SetClipboardText(std::string_view text);

}  // namespace ui
