// Driving windows from tests: clicks by control name through the same signal a pointer or key
// press raises, keyboard focus moves, and running the main loop until something holds.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace ui {

class Window;

// Clicks the control when it is shown and enabled (a button or an option); false otherwise.
bool ClickControl(Window& window, std::string_view name);
// Moves the keyboard focus as Tab (forward) or Shift+Tab would.
bool MoveFocus(Window& window, bool forward = true);
// Activates the focused control as Enter or Space would; false when nothing is focused.
bool ActivateFocus(Window& window);
// Runs the main loop until `done` holds or `limit` passes; returns `done()`.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace ui
