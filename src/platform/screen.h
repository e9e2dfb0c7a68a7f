// The primary screen as the installer measures it: logical pixels per inch, physical size and
// resolution, from the X display when there is one (Xlib only: no window toolkit is loaded for this).
#pragma once

#include <optional>

namespace platform {

struct ScreenFacts {
  int logical_dpi_x = 96;
  int width_mm = 0;
  int height_mm = 0;
  int width_px = 0;
  int height_px = 0;
};

// No value when no display can be opened (DISPLAY unset, no server). The logical dpi is the X
// resources' "Xft.dpi" when set (the desktop's scaling), else 96 (no scaling).
std::optional<ScreenFacts> QueryScreenFacts();

// Replaces the answer of QueryScreenFacts (tests); reset with ResetScreenFactsForTesting.
void SetScreenFactsForTesting(std::optional<ScreenFacts> facts);
void ResetScreenFactsForTesting();

}  // namespace platform
