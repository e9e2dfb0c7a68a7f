// Toasts against a private session bus with a stand-in notification service, and without a bus.
#include "toast/toast.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"

namespace {

constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// The desktop's notification service, as far as toasts use it, on its own thread.
class NotificationService {
 public:
  explicit NotificationService(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return state_ != 0; });
  }
  ~NotificationService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return state_ == 1; }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  void Run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self) {
          auto* s = static_cast<NotificationService*>(self);
          if (g_str_equal(method, "GetServerInformation")) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
          } else if (g_str_equal(method, "GetCapabilities")) {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
          } else {
            const gchar *app, *summary, *body;
            g_variant_get_child(params, 0, "&s", &app);
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            {
              std::lock_guard lock(s->mutex_);
              s->notes_.push_back(std::string(app) + "|" + summary + "|" + body);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          }
        },
        nullptr, nullptr, {}};
    bool ok = bus && info &&
              g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                                this, nullptr, nullptr) != 0;
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lock(mutex_);
      state_ = ok ? 1 : 2;
    }
    cv_.notify_all();
    if (ok) g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int state_ = 0;
  GMainLoop* loop_ = nullptr;
  std::vector<std::string> notes_;
};

std::string Child() { return std::string(QUENLIX_TEST_BIN_DIR) + "/toast_child"; }

class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusAddress() {
    if (old_.empty()) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

TEST(Toast, TwoToastsReachTheServiceWithOneInitialisation) {
  fixtures::TempPrefix prefix;
  fixtures::PipedChild bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
  ASSERT_TRUE(bus.started());
  auto address = bus.ReadLine();
  ASSERT_TRUE(address && !address->empty());
  NotificationService service(*address);
  ASSERT_TRUE(service.ready());
  BusAddress scope(*address);
  fixtures::PipedChild child({Child()});
  EXPECT_EQ(child.ReadLine().value_or(""), "available 1");
  child.Wait();
  const std::vector<std::string> expected = {"HalvernPomaro安装器|HalvernPomaro开始下载|即将在电脑上启动手机软件",
                                             "HalvernPomaro安装器|second|line"};
  EXPECT_EQ(service.notes(), expected);
}

TEST(Toast, WithoutABusOrAServiceNothingIsShownAndTheCallerGoesOn) {
  fixtures::TempPrefix prefix;
  {
    BusAddress scope("unix:path=" + (prefix.dir() / "no-bus").string());
    fixtures::PipedChild child({Child()});
    EXPECT_EQ(child.ReadLine().value_or(""), "available 0");
    EXPECT_TRUE(child.Wait().has_value());
  }
  // A bus without a notification service.
  fixtures::PipedChild bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
  auto address = bus.ReadLine();
  ASSERT_TRUE(address && !address->empty());
  BusAddress scope(*address);
  fixtures::PipedChild child({Child()});
  EXPECT_EQ(child.ReadLine().value_or(""), "available 0");
  EXPECT_TRUE(child.Wait().has_value());
}

}  // namespace
