// A window in another process: window_peer_child <class name> <title>. Prints "handle <n>" once its
// window exists, then one line per message posted to it ("message <id> <wparam> <lparam> <pid>"),
// and "closed" when it is closed. Posts messages itself on the command "post <handle> <id>" read from
// standard input.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

#include "ui/window.h"

namespace {

class PeerWindow : public ui::Window {
 public:
  bool HandleMessage(ui::Message& m) override {
    std::printf("message %u %llu %lld %u\n", m.id, static_cast<unsigned long long>(m.wparam),
                static_cast<long long>(m.lparam), m.sender_pid);
    std::fflush(stdout);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !ui::Initialize()) return 2;
  PeerWindow window;
  ui::Window::Options o;
  o.class_name = argv[1];
  o.title = argv[2];
  if (!window.CreateFromText(o, "<Window size=\"100,50\"><VerticalLayout/></Window>")) return 3;
  std::printf("handle %u\n", window.handle());
  std::fflush(stdout);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN, +[](GIOChannel* ch, GIOCondition, gpointer) -> gboolean {
    gchar* line = nullptr;
    if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) return FALSE;
    unsigned handle = 0, id = 0;
    if (std::sscanf(line, "post %u %u", &handle, &id) == 2) {
      std::printf("posted %d\n", ui::PostMessage(handle, id, 7, -3) ? 1 : 0);
      std::fflush(stdout);
    }
    g_free(line);
    return TRUE;
  }, nullptr);
  window.Show();
  while (!window.IsClosed()) g_main_context_iteration(nullptr, TRUE);
  g_io_channel_unref(in);
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}
