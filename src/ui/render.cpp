/*
 * Snapshots a mapped window's widget tree into a render node, retrying while the main loop catches
 * up. It renders that node with a cairo renderer into a texture and saves it as PNG. The
 * comparison downloads two PNGs into byte buffers and measures their per-channel differences.
 */
#include "ui/render.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <vector>

#include "ui/window.h"

namespace ui {

bool RenderWindowToPng(const Window& window, const std::string& png_path) {
  GtkWindow* gw = window.gtk_window();
  if (!gw || !gtk_widget_get_mapped(GTK_WIDGET(gw))) return false;
  GtkWidget* widget = GTK_WIDGET(gw);
  const int w = gtk_widget_get_width(widget);
  const int h = gtk_widget_get_height(widget);
  if (w <= 0 || h <= 0) return false;
  // A window whose content changed lays itself out again at its frame clock's next frame; until then
  // its snapshot is empty. On a loaded machine that frame may come a while after the change: the
  // main loop runs until it came (at most a few seconds).
  GskRenderNode* node = nullptr;
  // There are 300 attempts with a 10 ms sleep before each retry, so the wait is bounded at about
  // three seconds plus the time spent handling events.
  for (int attempt = 0; node == nullptr && attempt < 300; ++attempt) {
    if (attempt > 0) {
      g_usleep(10000);
      // Drains every pending event without blocking, letting the frame clock lay out the window
      // before the next snapshot.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, w, h);
    node = gtk_snapshot_free_to_node(snapshot);
    g_object_unref(paintable);
  }
  if (!node) return false;
  GskRenderer* renderer = gsk_cairo_renderer_new();
  // If the renderer cannot be realized, nothing is rendered and false is returned.
  bool ok = gsk_renderer_realize(renderer, nullptr, nullptr);
  if (ok) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    ok = texture && gdk_texture_save_to_png(texture, png_path.c_str());
    if (texture) g_object_unref(texture);
    gsk_renderer_unrealize(renderer);
  }
  g_object_unref(renderer);
  gsk_render_node_unref(node);
  return ok;
}

namespace {

struct Pixels {
  int width = 0, height = 0;
  std::vector<guchar> data;  // B, G, R, A per pixel (premultiplied)
};

std::optional<Pixels> Load(const std::string& path) {
  GdkTexture* texture = gdk_texture_new_from_filename(path.c_str(), nullptr);
  if (!texture) return std::nullopt;
  Pixels p;
  p.width = gdk_texture_get_width(texture);
  p.height = gdk_texture_get_height(texture);
  // The buffer holds 4 bytes per pixel, and its stride of width*4 matches the row length passed to
  // `gdk_texture_download`.
  p.data.resize(static_cast<size_t>(p.width) * p.height * 4);
  gdk_texture_download(texture, p.data.data(), static_cast<gsize>(p.width) * 4);
  g_object_unref(texture);
  return p;
}

}  // namespace

std::optional<ImageDifference> CompareImages(const std::string& a_png, const std::string& b_png) {
  auto a = Load(a_png);
  auto b = Load(b_png);
  if (!a || !b || a->width != b->width || a->height != b->height) return std::nullopt;
  ImageDifference d;
  d.width = a->width;
  d.height = a->height;
  double sum = 0;
  size_t differing = 0;
  const size_t pixels = static_cast<size_t>(a->width) * a->height;
  for (size_t i = 0; i < pixels; ++i) {
    int worst = 0;
    for (int c = 0; c < 4; ++c) {
      // Each channel's absolute difference adds to the total; the largest one decides whether the
      // pixel counts as differing.
      const int diff = std::abs(int(a->data[i * 4 + c]) - int(b->data[i * 4 + c]));
      sum += diff;
      worst = std::max(worst, diff);
    }
    // Example: channel differences 10, 0, 60, 0 add 70 to `sum`, and the pixel counts because 60 >
    // 48.
    if (worst > 48) ++differing;
  }
  // Zero-sized images give 0 instead of dividing by zero; for example, 2 pixels with a sum of 80
  // give a mean of 80/8 = 10.
  d.mean = pixels ? sum / (pixels * 4.0) : 0;
  d.differing = pixels ? double(differing) / pixels : 0;
  return d;
}

}  // namespace ui
