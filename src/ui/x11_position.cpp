/*
 * Reads and sets a GTK 4 toplevel's geometry through Xlib, and puts a handler in front of the X
 * connection's I/O-error handling. Each geometry call first resolves the window to its X11
 * surface, so it returns false or nothing on another backend or before the window is realized.
 * InterceptDisplayLoss keeps the toolkit's earlier handler in file state, and OnIoError passes
 * every error on to it.
 */
#include "ui/x11_position.h"

#include <gdk/x11/gdkx.h>

namespace ui::detail {
namespace {

// Null for an unrealized window, whose surface is not there yet, and for a surface of another
// backend.
GdkSurface* X11Surface(GtkWindow* window) {
  if (!window || !gtk_widget_get_realized(GTK_WIDGET(window))) return nullptr;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  return surface && GDK_IS_X11_SURFACE(surface) ? surface : nullptr;
}

}  // namespace

bool MoveToplevel(GtkWindow* window, int x, int y) {
  GdkSurface* surface = X11Surface(window);
  if (!surface) return false;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  XMoveWindow(display, gdk_x11_surface_get_xid(surface), x, y);
  // Flushes so the move reaches the server now, not with the toolkit's next request.
  XFlush(display);
  return true;
}

std::optional<Rect> ToplevelRect(GtkWindow* window) {
  GdkSurface* surface = X11Surface(window);
  if (!surface) return std::nullopt;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  const ::Window xid = gdk_x11_surface_get_xid(surface);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, xid, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  ::Window child;
  // Translating the window's origin to the root gives its screen position; the attributes' own x
  // and y are relative to the parent, which a window manager's frame makes differ.
  XTranslateCoordinates(display, xid, attributes.root, 0, 0, &x, &y, &child);
  return Rect{x, y, attributes.width, attributes.height};
}

std::optional<Rect> WorkArea(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  if (GdkSurface* surface = X11Surface(window)) monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (!monitor) {
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0) return std::nullopt;
    monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
    g_object_unref(monitor);  // the list keeps it
  }
  GdkRectangle area;
  gdk_x11_monitor_get_workarea(monitor, &area);
  return Rect{area.x, area.y, area.width, area.height};
}

namespace {

XIOErrorHandler g_toolkit_io_handler = nullptr;
Display* g_display = nullptr;
void (*g_on_lost)() = nullptr;

int OnIoError(Display* display) {
  if (display == g_display && g_on_lost) g_on_lost();
  if (g_toolkit_io_handler) return g_toolkit_io_handler(display);
  return 0;  // Xlib ends the process
}

}  // namespace

bool InterceptDisplayLoss(void (*on_lost)()) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return false;
  g_on_lost = on_lost;
  // Only the first call installs the handler, so a later call cannot record OnIoError as the
  // toolkit's handler; later calls only replace on_lost.
  if (g_display == nullptr) {
    g_display = gdk_x11_display_get_xdisplay(gdk_display);
    g_toolkit_io_handler = XSetIOErrorHandler(OnIoError);
  }
  return true;
}

}  // namespace ui::detail
