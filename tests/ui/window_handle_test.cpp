// Window handles across processes: a window of a child process found by class and title, messages
// posted both ways with the sender's process id, and handles of gone windows.
#include "ui/window_handle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"
#include "platform/shm/named_objects.h"
#include "ui/test_driver.h"
#include "ui_test_env.h"

namespace {

[[maybe_unused]] auto* const g_display = ui_test::AddDisplay();

class Recorder : public ui::Window {
 public:
  bool HandleMessage(ui::Message& m) override {
    got.push_back(m.id);
    senders.push_back(m.sender_pid);
    wparams.push_back(m.wparam);
    return true;
  }
  std::vector<uint32_t> got, senders;
  std::vector<uint64_t> wparams;
};

std::string Child() { return std::string(QUENLIX_TEST_BIN_DIR) + "/window_peer_child"; }

// A small window of the installer's class in this process.
bool CreateInstallWindow(ui::Window& window, const std::string& title) {
  ui::Window::Options o;
  o.class_name = "quenlix_install";
  o.title = title;
  return window.CreateFromText(o, "<Window size=\"100,50\"><VerticalLayout/></Window>");
}

TEST(WindowHandle, FindAndPostAcrossProcesses) {
  fixtures::TempPrefix prefix;
  Recorder own;
  ASSERT_TRUE(CreateInstallWindow(own, "parent"));

  fixtures::PipedChild child({Child(), "quenlix_install_messagebox", "子窗口"});
  ASSERT_TRUE(child.started());
  auto line = child.ReadLine();
  ASSERT_TRUE(line && line->starts_with("handle ")) << line.value_or("(none)");
  const ui::WindowHandle theirs = static_cast<ui::WindowHandle>(std::stoul(line->substr(7)));
  ASSERT_NE(theirs, own.handle());

  EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox"), theirs);
  EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox", "子窗口"), theirs);
  EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox", "other"), 0u);
  EXPECT_EQ(ui::FindWindow("quenlix_install"), own.handle());
  EXPECT_EQ(ui::FindWindow("nothing"), 0u);
  EXPECT_EQ(ui::WindowProcessId(theirs), static_cast<uint32_t>(child.pid()));

  // To the child: it learns our process id from the kernel, not from us.
  ASSERT_TRUE(ui::PostMessage(theirs, 0x0414, 0, 0));
  line = child.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "message 1044 0 0 " + std::to_string(::getpid()));
  // A record cannot cross.
  EXPECT_FALSE(ui::PostMessage(theirs, 0x0410, 0, 0, std::make_unique<ui::Posted<int>>(1)));

  // From the child to us.
  ASSERT_TRUE(child.Write("post " + std::to_string(own.handle()) + " 1044\n"));
  EXPECT_EQ(child.ReadLine().value_or(""), "posted 1");
  ASSERT_TRUE(ui::RunUntil([&] { return !own.got.empty(); }));
  EXPECT_EQ(own.got[0], 0x0414u);
  EXPECT_EQ(own.senders[0], static_cast<uint32_t>(child.pid()));
  EXPECT_EQ(own.wparams[0], 7u);

  // The layer's close message closes the child's window; then its handle is gone.
  ASSERT_TRUE(ui::PostMessage(theirs, ui::kMsgClose, 1));
  EXPECT_EQ(child.ReadLine().value_or(""), "closed");
  ASSERT_TRUE(child.Wait().has_value());
  EXPECT_FALSE(ui::IsWindow(theirs));
  EXPECT_FALSE(ui::PostMessage(theirs, 0x0414));
  EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox"), 0u);
}

TEST(WindowHandle, AKilledProcessLeavesNoWindowBehind) {
  fixtures::TempPrefix prefix;
  fixtures::PipedChild child({Child(), "quenlix_install", "x"});
  auto line = child.ReadLine();
  ASSERT_TRUE(line && line->starts_with("handle "));
  const ui::WindowHandle theirs = static_cast<ui::WindowHandle>(std::stoul(line->substr(7)));
  ASSERT_TRUE(ui::IsWindow(theirs));
  child.Kill(SIGKILL);
  ASSERT_TRUE(child.Wait().has_value());
  EXPECT_FALSE(ui::IsWindow(theirs));
  EXPECT_EQ(ui::FindWindow("quenlix_install"), 0u);
  EXPECT_FALSE(ui::PostMessage(theirs, 0x0414));
}

// A peer holds the window table's lock for good, as a lock word of 1 (no process) or of a live
// process: a later process still makes its window (on its own, without the table), it does not hang.
TEST(WindowHandle, ATableLockHeldForGoodDoesNotHangALaterWindow) {
  for (const uint32_t holder : {1u, static_cast<uint32_t>(::getpid())}) {
    SCOPED_TRACE(holder);
    fixtures::TempPrefix prefix;
    Recorder own;
    ASSERT_TRUE(CreateInstallWindow(own, "first"));
    platform::SharedObjectFile table;
    ASSERT_EQ(table.Open("Local\\QuenlixWindowTable", 0, platform::SharedObjectFile::Mode::kOpenExisting),
              platform::SharedObjectFile::Status::kOk);
    std::atomic_ref<uint32_t> lock(static_cast<uint32_t*>(table.data())[1]);  // after the table's magic
    lock.store(holder);
    fixtures::PipedChild child({Child(), "quenlix_install_messagebox", "late"});
    const auto line = child.ReadLine();  // a bound against a hang
    EXPECT_TRUE(line && line->starts_with("handle ")) << line.value_or("(none within 60 s)");
    child.Kill(SIGKILL);
    child.Wait();
    lock.store(0);
  }
}

}  // namespace
