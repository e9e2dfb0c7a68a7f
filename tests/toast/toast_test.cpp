// Toasts against a private session bus with a stand-in notification service, and without a bus.
#include "toast/toast.h"

#include <gtest/gtest.h>

#include "fixtures/notification_service.h"
#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"

namespace {

using fixtures::BusAddress;
using fixtures::NotificationService;

// Path of the helper binary, run as a child so each case gets a fresh process and so a fresh
// one-time lookup of the notification service.
std::string Child() { return std::string(QUENLIX_TEST_BIN_DIR) + "/toast_child"; }

TEST(Toast, TwoToastsReachTheServiceWithOneInitialisation) {
  fixtures::TempPrefix prefix;
  // dbus-daemon prints its address as its first line of output; the service fixture and the scoped
  // BusAddress both use that line, so the child talks to this private bus.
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
  // Each note is recorded as app name|summary|body with the same app name for both; both arriving
  // from one child shows the first toast's setup also serves the second.
  const std::vector<std::string> expected = {"HalvernPomaro安装器|HalvernPomaro开始下载|即将在电脑上启动手机软件",
                                             "HalvernPomaro安装器|second|line"};
  EXPECT_EQ(service.notes(), expected);
}

TEST(Toast, WithoutABusOrAServiceNothingIsShownAndTheCallerGoesOn) {
  fixtures::TempPrefix prefix;
  {
    // A socket path in the temp folder that nothing listens on, so reaching the bus fails, yet the
    // child must still print its line and exit normally.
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
  // The bus is up but no notification service is registered on it, so availability is still
  // reported as 0.
  EXPECT_EQ(child.ReadLine().value_or(""), "available 0");
  EXPECT_TRUE(child.Wait().has_value());
}

}  // namespace
