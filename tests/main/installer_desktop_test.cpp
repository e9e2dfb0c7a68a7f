// The installer's reach into the desktop, through the built program: in its window on a private X
// server (Xvfb, played with xdotool) the feedback box's buttons open the join link or the feedback page
// through the desktop's opener (a recording program), upload a diagnosis package to the service
// stand-in and leave its text on the clipboard (read back with xclip); a second windowed installer
// shows its message box, whose feedback link does the same, and brings the first one's window to the
// front; a run asked for install tips shows its toast on a private session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/notification_service.h"
#include "fixtures/piped_child.h"
#include "fixtures/service_standin.h"
#include "fixtures/temp_prefix.h"
#include "fixtures/test_util.h"
#include "fixtures/xvfb.h"
#include "platform/prefix.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kJoinPage[] = "https://127.0.0.1:9/join";
constexpr char kFeedbackHost[] = "https://127.0.0.1:9/feedback";
constexpr char kGroupNumber[] = "987654321";

// Places in the skins (window-relative pixels): the installer window's start and installing cards, the
// feedback box and the message box with one button.
struct Point {
  int x, y;
};
constexpr Point kAgreeOption{40, 436};
constexpr Point kInstallButton{331, 304};
constexpr Point kInstallingFeedbackLabel{608, 398};
constexpr Point kJoinButton{274, 184};
constexpr Point kForumButton{394, 184};
constexpr Point kBoxFeedbackLabel{82, 184};
constexpr Point kBoxSingleConfirm{372, 184};

using fixtures::ExitCode;
using fixtures::ReadFile;

// Everything a program writes on its standard output, lines joined by "\n".
std::string Output(const std::vector<std::string>& argv, std::chrono::seconds limit = 20s) {
  fixtures::PipedChild child(argv);
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (auto line = child.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
             std::max<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(), 0s)))) {
    if (!out.empty()) out += '\n';
    out += *line;
  }
  child.Wait(5s);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 180s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

class InstallerDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The desktop's opener: records every address it is given, one a line. It runs as the desktop
    // user, never as root, so its folder is open to it.
    opener_dir_ = fs::path(::testing::TempDir()) / ("quenlix-opener-" + std::to_string(::getpid()));
    fs::create_directories(opener_dir_);
    ::chmod(opener_dir_.c_str(), 0777);
    std::ofstream(opener_dir_ / "open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (opener_dir_ / "opened").string()
                                        << "'\n";
    ::chmod((opener_dir_ / "open").c_str(), 0755);
    ASSERT_TRUE(platform::SetSetting("process.xdg_open", (opener_dir_ / "open").string()));
    ASSERT_TRUE(platform::SetSetting("process.desktop_user", "65534"));
    ASSERT_TRUE(platform::SetSetting("support.group_number", kGroupNumber));
    ASSERT_TRUE(platform::SetSetting("support.group_join_page", kJoinPage));
    ASSERT_TRUE(platform::SetSetting("feedback.host", kFeedbackHost));
    // Events go to a port on this machine where nothing listens.
    ASSERT_TRUE(platform::SetSetting("report.collector_host", "127.0.0.1"));
    ASSERT_TRUE(platform::SetSetting("report.collector_port", std::to_string(fixtures::ClosedPort())));
    standin_ = std::make_unique<fixtures::ServiceStandin>();
  }
  void TearDown() override {
    standin_.reset();
    std::error_code ec;
    fs::remove_all(opener_dir_, ec);
  }

  // A copy of the installer with this configuration appended, as the maker hands it out.
  std::string Configured(const std::string& name, const json& config) {
    const fs::path config_file = work_ / (name + ".json");
    std::ofstream(config_file) << config.dump();
    const fs::path out = work_ / name / "QuenlixInstaller.exe";
    fs::create_directories(out.parent_path());
    fixtures::PipedChild append({APPEND_CONFIG_EXE, INSTALLER_EXE, out.string(), config_file.string()});
    EXPECT_EQ(ExitCode(append.Wait(60s)), 0);
    return out.string();
  }
  static json Config(int install_mode) {
    return {{"channel_id", 2000}, {"install_mode", install_mode}, {"pullup_type", 0}};
  }
  std::unique_ptr<fixtures::PipedChild> Start(const std::string& exe, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{exe, "--disable-self-update", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<fixtures::PipedChild>(argv);
  }
  std::string Log() const {
    for (const auto& entry : fs::recursive_directory_iterator(prefix_.dir() / "drive_c")) {
      if (entry.path().filename() == "quenlix_install.log") return ReadFile(entry.path());
    }
    return {};
  }
  std::vector<std::string> Opened() const { return Lines(ReadFile(opener_dir_ / "opened")); }
  bool WaitForOpened(const std::string& prefix) const {
    return WaitUntil([&] {
      for (const auto& url : Opened()) {
        if (url.starts_with(prefix)) return true;
      }
      return false;
    });
  }

  // The visible windows of a process.
  static std::set<std::string> Windows(pid_t pid) {
    const auto lines = Lines(Output({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
    return {lines.begin(), lines.end()};
  }
  // Waits for a visible window of the process that is not among `known`; empty when none comes.
  static std::string NewWindow(pid_t pid, const std::set<std::string>& known = {}) {
    std::string found;
    WaitUntil([&] {
      for (const auto& w : Windows(pid)) {
        if (!known.count(w)) found = w;
      }
      return !found.empty();
    });
    // A moment for the window's first frame, so that a click lands on its controls.
    if (!found.empty()) std::this_thread::sleep_for(1500ms);
    return found;
  }
  static void Click(const std::string& window, Point at) {
    Output({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(at.x), std::to_string(at.y), "click", "1"});
    std::this_thread::sleep_for(500ms);
  }
  // The clipboard's text (which has no line feed after its last line).
  static std::string Clipboard() { return Output({"/bin/sh", "-c", "/usr/bin/xclip -o -selection clipboard; echo"}); }

  // The diagnosis the feedback started: its package reached the stand-in, and the clipboard names it
  // with the channel and the run's result.
  void ExpectDiagnosisUploadedAndOnTheClipboard() {
    const auto uploads = standin_->WaitForRequests("/upload/callback_log", 1, 180s);
    ASSERT_EQ(uploads.size(), 1u);
    std::string clipboard;
    WaitUntil([&] { return (clipboard = Clipboard()).starts_with("Diagnosis Path: "); });
    const auto lines = Lines(clipboard);
    ASSERT_EQ(lines.size(), 3u) << clipboard;
    const std::string remote = lines[0].substr(std::string("Diagnosis Path: ").size());
    EXPECT_TRUE(remote.starts_with("quenlix/diagnosis/")) << remote;
    EXPECT_TRUE(fs::is_regular_file(standin_->root() / "uploads" / remote)) << remote;
    EXPECT_EQ(lines[1], "Channel Id: 2000");
    EXPECT_TRUE(lines[2].starts_with("code-")) << lines[2];
  }

  fixtures::TempPrefix prefix_;
  fs::path work_ = prefix_.dir() / "work";
  bool made_work_ = fs::create_directories(work_);
  fs::path opener_dir_;
  std::unique_ptr<fixtures::ServiceStandin> standin_;
};

class InstallerWindowTest : public InstallerDesktopTest {
 protected:
  void SetUp() override {
    if (!fixtures::HaveXvfb()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(xvfb_.Start());
    display_ = std::make_unique<fixtures::ScopedEnv>("DISPLAY", xvfb_.display());
    // No session bus: nothing of the desktop beyond the X server and the opener.
    no_bus_ = std::make_unique<fixtures::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                                    "unix:path=" + (prefix_.dir() / "no-bus").string());
    a11y_ = std::make_unique<fixtures::ScopedEnv>("GTK_A11Y", "none");
    InstallerDesktopTest::SetUp();
    // The component list never comes: the run stays on its installing card. The window's support
    // group comes from the recall service.
    standin_->Configure({{"recall", {{"hublo_number", std::stoull(kGroupNumber)},
                                     {"hublo_group_link", std::string(kJoinPage) + "?group_code=" + kGroupNumber}}}},
                        {{"client_update", json::array({{{"stall_ms", -1}}, {{"stall_ms", -1}}})}});
  }
  void TearDown() override {
    InstallerDesktopTest::TearDown();
    a11y_.reset();
    no_bus_.reset();
    display_.reset();
  }

  fixtures::Xvfb xvfb_;
  std::unique_ptr<fixtures::ScopedEnv> display_, no_bus_, a11y_;
};

TEST_F(InstallerWindowTest, FeedbackBoxJoinsWithDiagnosisAndOpensTheForumPage) {
  auto run = Start(Configured("window", Config(0)));
  const std::string window = NewWindow(run->pid());
  ASSERT_FALSE(window.empty()) << Log();
  Click(window, kAgreeOption);
  Click(window, kInstallButton);
  ASSERT_TRUE(WaitUntil([&] { return Log().find("NotifyStart") != std::string::npos; })) << Log();
  std::this_thread::sleep_for(1s);

  // The join button with the diagnosis option ticked (as the box opens).
  Click(window, kInstallingFeedbackLabel);
  const std::string box = NewWindow(run->pid(), {window});
  ASSERT_FALSE(box.empty()) << "no feedback box\n" << Log();
  Click(box, kJoinButton);
  ASSERT_TRUE(WaitForOpened(kJoinPage)) << Log();
  EXPECT_NE(Opened()[0].find(std::string("group_code=") + kGroupNumber), std::string::npos) << Opened()[0];
  ExpectDiagnosisUploadedAndOnTheClipboard();

  // The forum button opens the product's page on the feedback service.
  Click(window, kInstallingFeedbackLabel);
  const std::string forum_box = NewWindow(run->pid(), {window});
  ASSERT_FALSE(forum_box.empty());
  Click(forum_box, kForumButton);
  ASSERT_TRUE(WaitForOpened(std::string(kFeedbackHost) + "/product/672451?nickname=")) << Log();

  run->Kill(SIGTERM);
  EXPECT_EQ(ExitCode(run->Wait(60s)), 102) << Log();
}

TEST_F(InstallerWindowTest, SecondInstallerShowsItsBoxAndBringsTheFirstForward) {
  auto first = Start(Configured("first", Config(0)));
  const std::string first_window = NewWindow(first->pid());
  ASSERT_FALSE(first_window.empty()) << Log();

  auto second = Start(Configured("second", Config(0)));
  const std::string box = NewWindow(second->pid());
  ASSERT_FALSE(box.empty()) << "no message box\n" << Log();
  // Its feedback link joins the support group with the diagnosis.
  Click(box, kBoxFeedbackLabel);
  ASSERT_TRUE(WaitForOpened(kJoinPage)) << Log();
  EXPECT_NE(Opened()[0].find(std::string("group_code=") + kGroupNumber), std::string::npos) << Opened()[0];
  ExpectDiagnosisUploadedAndOnTheClipboard();
  EXPECT_FALSE(second->Wait(0ms).has_value()) << "the box stays open after its feedback link";

  // The keyboard is on the box when the user confirms it; then the first installer's window has it.
  Output({"/usr/bin/xdotool", "windowfocus", "--sync", box});
  Click(box, kBoxSingleConfirm);
  EXPECT_EQ(ExitCode(second->Wait(60s)), 0);
  std::string focused_pid;
  EXPECT_TRUE(WaitUntil([&] {
    focused_pid = Output({"/usr/bin/xdotool", "getwindowfocus", "getwindowpid"});
    return focused_pid == std::to_string(first->pid());
  }, 30s)) << "focus on the window of process " << focused_pid << ", the first installer is " << first->pid();
  EXPECT_FALSE(first->Wait(0ms).has_value());

  // Stopped on its start card, before any installation: a cancel.
  first->Kill(SIGTERM);
  EXPECT_EQ(ExitCode(first->Wait(60s)), 102) << Log();
}

TEST_F(InstallerDesktopTest, InstallTipsShowTheToastOrLogWithoutASessionBus) {
  // The component's setup fails, so each run starts afresh (a failed fresh installation leaves no
  // product behind).
  standin_->Configure({{"components", json::array({{{"name", "QuenlixStore"}, {"sample", "QuenlixStore"}, {"type", 1},
                                                     {"version", "3.0.91.0"}, {"setup_exit_code", 5}}})}});
  const std::string exe = Configured("tips", Config(2));
  {
    fixtures::PipedChild bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
    const auto address = bus.ReadLine();
    ASSERT_TRUE(address && !address->empty());
    fixtures::NotificationService service(*address);
    ASSERT_TRUE(service.ready());
    fixtures::BusAddress scope(*address);
    auto run = Start(exe, {"--show-install-tips", "1"});
    EXPECT_EQ(ExitCode(run->Wait(180s)), 3) << Log();
    EXPECT_EQ(service.notes(), (std::vector<std::string>{
                                   "HalvernPomaro安装器|HalvernPomaro开始下载|HalvernPomaro将为您在电脑上启动手机软件，请稍候"}));
  }
  // Without a session bus the run goes on and says why nothing was shown.
  fixtures::BusAddress scope("unix:path=" + (prefix_.dir() / "no-bus").string());
  auto run = Start(exe, {"--show-install-tips", "1"});
  EXPECT_EQ(ExitCode(run->Wait(180s)), 3) << Log();
  EXPECT_NE(Log().find("WinToast::initialize fail"), std::string::npos) << Log();
}

}  // namespace
