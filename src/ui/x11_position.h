// Window positions on X11, which GTK 4 leaves to the window manager: the skins' windows are placed by
// the program (a given position, or centred), as the installer's windows always were.
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "ui/layout.h"

namespace ui::detail {

// Moves the realized toplevel to (x, y) in screen coordinates; false when not on X11.
bool MoveToplevel(GtkWindow* window, int x, int y);
// The toplevel's rectangle in screen coordinates.
std::optional<Rect> ToplevelRect(GtkWindow* window);
// The work area of the monitor the toplevel is on (its first monitor when not yet shown).
std::optional<Rect> WorkArea(GtkWindow* window);

// Puts `on_lost` before the toolkit's own handler of a lost X connection (the display's connection
// only); `on_lost` must not return to Xlib to keep the process. Once, after the display is open; false
// when the display is not X11.
bool InterceptDisplayLoss(void (*on_lost)());

}  // namespace ui::detail
