/*
 * Drives skinned windows from tests the way a user would, looking controls up by name through
 * Window::FindControl and going through the GTK widget behind each one. Clicks and keyboard moves
 * only change state by raising toolkit signals, and their effects reach the window through the
 * same handlers real input uses. RunUntil then turns the default main context until the effect can
 * be observed, which is why tests call it after a click rather than checking at once.
 */
#include "ui/test_driver.h"

#include <gtk/gtk.h>

#include "ui/window.h"

namespace ui {

bool ClickControl(Window& window, std::string_view name) {
  Control* c = window.FindControl(name);
  // Every ancestor's visible flag, the control's own enabled flag and GTK's inherited sensitivity
  // must all allow input, so a control inside a disabled container is not clickable either.
  if (!c || !c->IsShown() || !c->IsEnabled() || !gtk_widget_is_sensitive(c->widget())) return false;
  if (c->kind() == ControlKind::kButton) {
    // The signal a pointer's release raises ("activate" would wait for a pressed-look delay first).
    g_signal_emit_by_name(c->widget(), "clicked");
    return true;
  }
  if (c->kind() != ControlKind::kOption) return false;
  // An option is toggled by activation; its "toggled" handler then sends the window "click" and
  // flips the selection.
  return gtk_widget_activate(c->widget());
}

bool MoveFocus(Window& window, bool forward) {
  if (!window.gtk_window()) return false;
  return gtk_widget_child_focus(GTK_WIDGET(window.gtk_window()),
                                forward ? GTK_DIR_TAB_FORWARD : GTK_DIR_TAB_BACKWARD);
}

bool ActivateFocus(Window& window) {
  if (!window.gtk_window()) return false;
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window.gtk_window()));
  return focus && gtk_widget_activate(focus);
}

// The condition is checked before the deadline, so a zero limit still returns true when `done`
// already holds.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Non-blocking iteration; when nothing was ready it sleeps 2 ms instead of spinning, so `done`
    // is polled at least that often.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

}  // namespace ui
