/*
 * Reports the primary X screen's size in pixels and millimetres and its logical dpi, opening a
 * connection to the display named by DISPLAY only for the query and closing it afterwards. A
 * process-wide override, guarded by a mutex, can replace the answer, including with no value.
 * QueryScreenFacts checks the override first and reaches X only when no override is active.
 */
#include "platform/screen.h"

#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

struct Override {
  std::mutex mutex;
  bool active = false;
  std::optional<ScreenFacts> facts;
};
Override& TestOverride() {
  static Override o;
  return o;
}

}  // namespace

std::optional<ScreenFacts> QueryScreenFacts() {
  {
    Override& o = TestOverride();
    std::lock_guard<std::mutex> lock(o.mutex);
    // An active override is returned even when it holds no facts, so a test can make the display
    // look absent.
    if (o.active) return o.facts;
  }
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  Display* display = XOpenDisplay(name);
  if (!display) return std::nullopt;
  const int screen = DefaultScreen(display);
  ScreenFacts facts;
  facts.width_px = DisplayWidth(display, screen);
  facts.height_px = DisplayHeight(display, screen);
  facts.width_mm = DisplayWidthMM(display, screen);
  facts.height_mm = DisplayHeightMM(display, screen);
  facts.logical_dpi_x = 96;
  if (const char* xft = XGetDefault(display, "Xft", "dpi")) {
    const double dpi = std::atof(xft);
    // Values outside (0, 10000), including text atof cannot read (which gives 0), keep 96; e.g.
    // "144.4" rounds to 144.
    if (dpi > 0 && dpi < 10000) facts.logical_dpi_x = static_cast<int>(std::lround(dpi));
  }
  XCloseDisplay(display);
  return facts;
}

void SetScreenFactsForTesting(std::optional<ScreenFacts> facts) {
  Override& o = TestOverride();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.active = true;
  o.facts = facts;
}

void ResetScreenFactsForTesting() {
  Override& o = TestOverride();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.active = false;
  o.facts.reset();
}

}  // namespace platform
