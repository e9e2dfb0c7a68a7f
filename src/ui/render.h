// Pictures of windows for tests and the windowed demo: a window's content drawn into a PNG file, and a
// loose comparison of two pictures.
#pragma once

#include <optional>
#include <string>

namespace ui {

class Window;

// Draws the shown window (its whole content, at its current size) into a PNG file with GTK's own
// snapshot of the widget tree and the cairo renderer. False when the window is not shown or the file
// cannot be written.
bool RenderWindowToPng(const Window& window, const std::string& png_path);

struct ImageDifference {
  int width = 0, height = 0;
  double mean = 0;            // mean absolute difference per channel, 0-255
  double differing = 0;       // share of pixels where some channel differs by more than 48
};
// No value when a file cannot be read or the sizes differ.
std::optional<ImageDifference> CompareImages(const std::string& a_png, const std::string& b_png);

}  // namespace ui
