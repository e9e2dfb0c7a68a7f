/*
 * Puts text on the default display's clipboard; false when there is no display or no clipboard for
 * it.
 */
#include "ui/clipboard.h"

#include <gtk/gtk.h>

#include <string>

namespace ui {

bool SetClipboardText(std::string_view text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GdkClipboard* clipboard = gdk_display_get_clipboard(display);
  if (!clipboard) return false;
  gdk_clipboard_set_text(clipboard, std::string(text).c_str());
  return true;
}

}  // namespace ui
