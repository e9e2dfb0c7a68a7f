#include "toast/toast.h"

#include <fmt/format.h>
#include <libnotify/notify.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/log/install_logger.h"

namespace system_toast {
namespace {
std::once_flag g_init_once;
std::atomic<bool> g_available{false};

void InitOnce() {
  std::call_once(g_init_once, [] {
    const std::string app = fmt::format("{}安装器", "HalvernPomaro");
    bool ok = notify_init(app.c_str());
    // notify_init does not reach the bus; asking the service for its name does, and fails cleanly
    // without a session bus or without a notification service.
    if (ok) {
      char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
      ok = notify_get_server_info(&name, &vendor, &version, &spec);
      g_free(name);
      g_free(vendor);
      g_free(version);
      g_free(spec);
    }
    g_available = ok;
  });
}

}  // namespace

bool ToastsAvailable() { return g_available.load(); }

}  // namespace system_toast

void ShowToast(std::string_view first_line, std::string_view second_line) {
  system_toast::InitOnce();
  if (!system_toast::ToastsAvailable()) {
    QLOG("WinToast::initialize fail");
    return;
  }
  NotifyNotification* n =
      notify_notification_new(std::string(first_line).c_str(), std::string(second_line).c_str(), nullptr);
  // A long toast with the desktop's default sound.
  notify_notification_set_timeout(n, 25000);
  notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(FALSE));
  notify_notification_set_hint(n, "sound-name", g_variant_new_string("message-new-instant"));
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    QLOG("showToast fail");
    if (error) g_error_free(error);
  }
  g_object_unref(n);
}
