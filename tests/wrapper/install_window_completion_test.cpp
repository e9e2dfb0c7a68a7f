// The installer window's end of a run on a real X server: the completion paths with the deep links that
// a real store program receives, the continue-install task kept while the store checks the device, the
// check's results (the first decides, later ones are dropped), the poll thread stopped and joined, the
// store-exit watcher with a real store process, and pictures of the completion boxes.
#include <gtest/gtest.h>

#include "common/product/store_settings.h"
#include "common/url_util.h"
#include "fixtures/piped_child.h"
#include "tool/auto_continue_install.h"
#include "tool/store_env_check.h"
#include "window_parts_fixture.h"

namespace window_parts {
namespace {

// The display is added while this file's globals are initialised; the pointer is kept only for
// that call's effect, hence [[maybe_unused]].
[[maybe_unused]] auto* const g_display = ui_test::AddDisplay();

// The per-user Run key where InstallComplete registers the continue-install command; RunValue
// reads the installer's value under it.
constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The report_info the device-check link must carry, URL-encoded: it matches the flags
// AppRunWithCheck sets, show progress and request env check, with no engine relation.
constexpr char kFlagsJson[] = R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})";

// Reads the installer's Run value, giving "none" when nothing is registered, so a removed value
// compares equal to "none".
std::string RunValue() { return ReadRegistryString(platform::HKEY_CURRENT_USER, kRunKey, "QuenlixInstaller", "none"); }

class CompletionTest : public WindowPartsTest {
 protected:
  // An app run with progress shown and the device check asked for.
  void AppRunWithCheck() {
    GConfig& g = GetGConfig();
    g.install_config.app_id = "com.example.game";
    g.install_config.channel_id = 2001;
    // Both flags together are what make InstallComplete ask the store for a device check; the case
    // table in HowTheRunEndsByWhatThePartsAskFor drops one at a time to show the other paths.
    g.ctrl_flags = kCtrlShowProgress | kCtrlRequestEnvCheck;
  }
  // Builds a state record with an optional message and posts it to the window, which handles it
  // later on the UI thread; callers therefore wait with RunUntil instead of checking at once.
  void Post(int32_t state, std::optional<std::string> message = std::nullopt) {
    InstallStateCtrl ctrl(state);
    ctrl.message = std::move(message);
    window_->PostInstallCtrl(ctrl);
  }
  // Compares a screenshot of `w` with the reference picture of that name, writing the screenshot
  // under the prefix's directory.
  void CheckPicture(const ui::Window& w, const std::string& name) {
    ui_test::CheckPicture(w, prefix_.dir(), name, QUENLIX_REFERENCE_DIR);
  }
};

TEST_F(CompletionTest, DeviceCheckKeepsATaskUntilTheStoreAnswersThenHandsOverTheAppAndWatchesTheStore) {
  AppRunWithCheck();
  // The '&' and '=' would split the query if copied raw; the link below expects them as %26 and
  // %3D inside pkgname, so "silent=0" never becomes a parameter of its own.
  GetGConfig().install_config.app_id = "com.example.game&silent=0";  // a value that must not add a parameter
  GetGConfig().install_config.auto_start_market = 0;  // no store yet and no auto start: the Run value
  PlaceStore("3.0.91.0", false);
  PartsWindow& w = Open(kInstallingCard);
  // Saves the continue-install task, registers the Run value, starts the store on the device-check
  // link and starts the poll thread, all before returning.
  w.InstallComplete();

  auto task = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task);
  // The task's count is one more than the run's continue_task_count, which the fixture leaves at
  // 0.
  EXPECT_EQ(task->count, 1);
  // The task keeps the whole install config as JSON, so the run it continues gets the same app id,
  // channel and options.
  EXPECT_EQ(task->installer_param, InstallConfigToJson(GetGConfig().install_config));
  EXPECT_EQ(RunValue(), ContinueInstallRunCommand());
  EXPECT_TRUE(w.env_check_poll);

  // Each recorded store start carries the uid it ran as and the deep link it received.
  auto starts = StoreStarts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].uid, 0u) << "the store never runs as root";
  // Expected order: isSdk=false, source=installer, the encoded pkgname, silent=1, then report_info
  // with the encoded flags.
  EXPECT_EQ(starts[0].Link(), std::string("quenlix://client/openDeviceCheck?isSdk=false&source=installer"
                                          "&pkgname=com.example.game%26silent%3D0&silent=1&report_info=") +
                                  UrlEncode(kFlagsJson));

  // The store's answer: the task goes, the poll is stopped and joined, the app is handed over.
  Post(static_cast<int32_t>(InstallStateCode::EnvCheckDone));
  // The done record is handled on the UI thread; store_installs_app turns true only once the app
  // has been handed to the store.
  ASSERT_TRUE(ui::RunUntil([&] { return w.store_installs_app; }));
  EXPECT_TRUE(w.env_check_handled);
  EXPECT_FALSE(w.env_check_poll);
  // The store has answered, so the task and the Run value are both removed and no later reboot
  // continues this run.
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  EXPECT_EQ(RunValue(), "none");
  starts = StoreStarts(2);
  ASSERT_EQ(starts.size(), 2u);
  // The second start hands the app over; show_env_check is false because the check already ran,
  // unlike the too-old store, whose link carries true.
  EXPECT_TRUE(starts[1].Link().starts_with("quenlix://app/installAndNoticeDownloader?")) << starts[1].Link();
  EXPECT_NE(starts[1].Link().find(UrlEncode(R"("show_env_check":false)")), std::string::npos);

  // A late time-out changes nothing; the store having exited, the watcher completes the run.
  Post(static_cast<int32_t>(InstallStateCode::EnvCheckTimeout));
  // The window closes through the store-exit watcher, not through the late time-out, which the
  // first result already made void.
  ASSERT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
  EXPECT_EQ(w.card_state.id, kCompleteCard);
  // An empty record list means no message box was shown on the way to the complete card.
  EXPECT_TRUE(Records().empty()) << Records().front();
  EXPECT_EQ(w.uninstalls, 0);
}

TEST_F(CompletionTest, HowTheRunEndsByWhatThePartsAskFor) {
  struct Case {
    const char* what;
    bool app;
    int32_t flags;
    std::string store_version;
    bool store_installed;
    // continue_task_count before the run; a saved task's count is this plus one.
    int32_t task_type;
    // Written to AppStoreAutoStartSwitch in HKLM; when the store does not start by itself, a Run
    // value is registered so the run can continue.
    bool store_starts_itself;
    // expected
    bool task_saved;
    bool run_value;
    const char* link;  // the first link the store gets; empty: none
    bool poll;
    // Expects both a running watcher thread and store_installs_app, which the window sets together
    // when it hands the app over.
    bool watcher;
  } cases[] = {
      {"product only", false, kCtrlShowProgress | kCtrlRequestEnvCheck, "3.0.91.0", false, 0, true, false, false, "",
       false, false},
      {"app without progress", true, kCtrlRequestEnvCheck, "3.0.91.0", false, 0, true, false, false, "", false, false},
      {"app, no check asked", true, kCtrlShowProgress, "3.0.91.0", false, 0, true, false, false,
       "quenlix://app/installAndNoticeDownloader?", false, true},
      {"store too old for the check", true, kCtrlShowProgress | kCtrlRequestEnvCheck, "3.0.90.9", true, 0, true, false,
       false, "quenlix://app/installAndNoticeDownloader?", false, true},
      {"store new enough", true, kCtrlShowProgress | kCtrlRequestEnvCheck, "3.0.91.0", true, 0, true, true, false,
       "quenlix://client/openDeviceCheck?", true, false},
      {"store new enough, not starting by itself", true, kCtrlShowProgress | kCtrlRequestEnvCheck, "3.0.91.0", true, 1,
       false, true, true, "quenlix://client/openDeviceCheck?", true, false},
      // The last continuation: no task is kept, but the Run value is registered all the same.
      {"task continued twice already", true, kCtrlShowProgress | kCtrlRequestEnvCheck, "3.0.91.0", true, 2, false, false,
       true, "quenlix://client/openDeviceCheck?", true, false},
      {"task type 3", true, kCtrlShowProgress | kCtrlRequestEnvCheck, "3.0.91.0", true, 3, false, false, false,
       "quenlix://client/openDeviceCheck?", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case opens a new window whose run must be able to stop again, so the stop-once guard is
    // reset first.
    ResetStopOnceForTesting();
    // Removes the previous case's store starts, so StoreStarts(1) sees only the launch of this
    // case.
    fs::remove(out_dir_ / "starts.jsonl");
    // Clears any task a previous case saved, so has_value() reflects this case alone.
    RemoveContinueInstallTask("", 0, 0);
    GConfig& g = GetGConfig();
    g.install_config.app_id = c.app ? "com.example.game" : "";
    g.ctrl_flags = c.flags;
    g.continue_task_count = c.task_type;
    WriteStoreSwitch(platform::HKEY_LOCAL_MACHINE, "AppStoreAutoStartSwitch", c.store_starts_itself ? 1 : 0);
    PlaceStore(c.store_version, c.store_installed);
    PartsWindow& w = Open(kInstallingCard);
    // Stretches the watcher's timing to 60 s so it cannot end the run while the case checks the
    // thread and flags; the short 50 ms timing is set back after the case.
    SetStoreExitWatchTimingForTesting(std::chrono::seconds(60), std::chrono::seconds(60));
    w.InstallComplete();
    auto task = TryGetContinueInstallTaskInfo();
    EXPECT_EQ(task.has_value(), c.task_saved);
    if (task) {
      // E.g. task type 1 in the case "not starting by itself" gives a saved count of 2.
      EXPECT_EQ(task->count, c.task_type + 1);
    }
    EXPECT_EQ(RunValue() != "none", c.run_value);
    EXPECT_EQ(w.env_check_poll != nullptr, c.poll);
    EXPECT_EQ(w.store_exit_thread.joinable(), c.watcher);
    EXPECT_EQ(w.store_installs_app, c.watcher);
    // A non-empty link means the store must have been started exactly once by InstallComplete.
    if (*c.link) {
      auto starts = StoreStarts(1);
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_TRUE(starts[0].Link().starts_with(c.link)) << starts[0].Link();
      // The too-old store gets the hand-over link with show_env_check true, as it could not run
      // the check before the hand-over.
      if (c.store_version == "3.0.90.9") {
        EXPECT_NE(starts[0].Link().find(UrlEncode(R"("show_env_check":true)")), std::string::npos);
      }
    } else {
      // The run ends at once.
      EXPECT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
    }
    // Destroying the window before the next case, so its threads and records do not reach the
    // following one.
    window_.reset();
    SetStoreExitWatchTimingForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
  }
}

TEST_F(CompletionTest, TheFirstCheckResultDecides) {
  struct Case {
    const char* what;
    int32_t state;
    std::optional<std::string> message;
    bool store_installed;
    bool uninstall_flag;
    // expected
    const char* box;  // "card title"; empty: no box
    int uninstalls;
  } cases[] = {
      {"cancelled, store installed", 10, std::nullopt, true, true, "check_env_cancel_card 已为你取消安装", 0},
      {"cancelled, new install", 10, std::nullopt, false, true, "", 1},
      {"cancelled, new install, no uninstall asked", 10, std::nullopt, false, false, "", 0},
      {"failed with the store's words", 12, "设备不支持虚拟化", false, true, "check_env_failed_card 设备不支持虚拟化", 1},
      {"failed, store installed", 12, std::nullopt, true, true, "check_env_failed_card 环境检测不支持", 0},
      {"timed out", 11, std::nullopt, false, false, "check_env_failed_card 环境检测不支持", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetStopOnceForTesting();
    {
      std::lock_guard lock(record_mutex_);
      records_.clear();
    }
    AppRunWithCheck();
    // With this flag a new install is uninstalled on cancel or failure; with the store already
    // installed the cases expect no uninstall either way.
    if (c.uninstall_flag) GetGConfig().ctrl_flags |= kCtrlUninstallOnFailure;
    PlaceStore("3.0.91.0", c.store_installed);
    PartsWindow& w = Open(kInstallingCard);
    // Armed before the post, so the click is ready when the modal box shows and the run can end.
    if (*c.box) AnswerBox("confirm_btn");
    Post(c.state, c.message);
    ASSERT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
    const auto records = Records();
    if (*c.box) {
      const std::string box(c.box);
      // E.g. "check_env_failed_card 环境检测不支持" splits into the card "check_env_failed_card" and the
      // title "环境检测不支持".
      const std::string card = box.substr(0, box.find(' '));
      ASSERT_EQ(records.size(), 2u);
      // The box record names the card shown and the card it was opened from.
      EXPECT_EQ(records[0], "box " + card + "<-installing_card");
      EXPECT_EQ(records[1], "title " + box.substr(box.find(' ') + 1));
    } else {
      EXPECT_TRUE(records.empty());
    }
    EXPECT_EQ(w.uninstalls, c.uninstalls);
    // Every case, whatever its result, must leave the check marked handled, so later results are
    // dropped.
    EXPECT_TRUE(w.env_check_handled);
    window_.reset();
  }

  // Without a check asked for, a result is dropped.
  ResetStopOnceForTesting();
  GetGConfig().ctrl_flags = kCtrlShowProgress;
  PartsWindow& w = Open(kInstallingCard);
  // The call reports the result as consumed, yet with no check asked for it does not mark the
  // check handled.
  EXPECT_TRUE(w.HandleCheckEnvironmentResult(9));
  EXPECT_FALSE(w.env_check_handled);
}

TEST_F(CompletionTest, AStoreThatStopsAnsweringEndsTheCheckWithATimeOut) {
  AppRunWithCheck();
  GetGConfig().ctrl_flags |= kCtrlUninstallOnFailure;
  PlaceStore("3.0.91.0", false);
  // 10 ms timing lets the poll give up quickly on a store that never answers; {} after the run
  // restores the default timing.
  SetEnvCheckTimingForTesting({std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  PartsWindow& w = Open(kInstallingCard);
  AnswerBox("confirm_btn");
  w.InstallComplete();
  ASSERT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }, std::chrono::seconds(60)));
  SetEnvCheckTimingForTesting({});
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  // A time-out shows the same failure title as a failure with no message from the store.
  EXPECT_EQ(records[1], "title 环境检测不支持");
  // A new install with the uninstall flag is uninstalled after the time-out, as after a failure.
  EXPECT_EQ(w.uninstalls, 1);
  EXPECT_FALSE(w.env_check_poll);
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
}

TEST_F(CompletionTest, TheSdksPageIsToldTheEndAndMarked) {
  // install_ui 1 with an SDK product name makes InstallComplete set the registry mark below before
  // the window closes.
  GetGConfig().install_ui = 1;
  GetGConfig().sdk_product = "pc_sdk";
  PartsWindow& w = Open(kInstallingCard);
  w.InstallComplete();
  EXPECT_TRUE(RegistryMark("pcpmo.sdk.mark").IsMarked());
  EXPECT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
}

TEST_F(CompletionTest, TheWatcherWaitsForTheStoreToExit) {
  // The store's process, running until its input closes.
  const fs::path folder = prefix_.Host("C:\\store_bin");
  fs::create_directories(folder);
  // The child program is copied to the name QuenlixStore.exe so the process runs under the store's
  // executable name.
  fs::copy_file(std::string(QUENLIX_TEST_BIN_DIR) + "/store_standin_child", folder / "QuenlixStore.exe");
  // "--stay" keeps the child running until its standard input closes; it prints "ready" once it is
  // up.
  auto store = std::make_unique<fixtures::PipedChild>(std::vector<std::string>{(folder / "QuenlixStore.exe").string(), "--stay"});
  ASSERT_EQ(store->ReadLine(std::chrono::seconds(20)), "ready");

  // A plain window that counts kMsgStoreExited messages, so the watcher's post can be seen without
  // an installer window.
  struct Seen : ui::Window {
    int exits = 0;
    bool HandleMessage(ui::Message& m) override {
      // The bool comparison adds 1 for each store-exit message and 0 for any other.
      exits += m.id == kMsgStoreExited;
      return true;
    }
  } seen;
  ui::Window::Options o;
  o.class_name = "store_exit_target";
  ASSERT_TRUE(seen.CreateFromText(o, R"(<Window size="10,10"><VerticalLayout/></Window>)"));

  // std::jthread hands the lambda its stop_token, which WatchStoreExit receives to end its wait on
  // request.
  std::jthread watcher([h = seen.handle()](std::stop_token stop) { WatchStoreExit(h, stop); });
  // The condition never holds, so this only pumps messages for 400 ms while the store still runs.
  ui::RunUntil([] { return false; }, std::chrono::milliseconds(400));
  EXPECT_EQ(seen.exits, 0) << "the store still runs";
  store->CloseInput();
  // Waiting reaps the child, so the store's process is gone before the watcher is expected to
  // report it.
  store->Wait();
  store.reset();
  ASSERT_TRUE(ui::RunUntil([&] { return seen.exits == 1; }));
  // The watcher returns after posting, so the join finishes.
  watcher.join();

  // A stop request ends the wait without a word.
  SetStoreExitWatchTimingForTesting(std::chrono::seconds(60), std::chrono::seconds(60));
  // With the long timing the watcher is still waiting, so only the stop request can make it
  // return.
  std::jthread stopped([h = seen.handle()](std::stop_token stop) { WatchStoreExit(h, stop); });
  stopped.request_stop();
  stopped.join();
  // Delivers anything the stopped watcher might have posted before the count is checked.
  ui::PumpPending();
  EXPECT_EQ(seen.exits, 1);
}

TEST_F(CompletionTest, PicturesOfTheCompletionBoxes) {
  AppRunWithCheck();
  PlaceStore("3.0.91.0", true);
  PartsWindow& w = Open(kInstallingCard);
  // The callback takes the box's picture while it is shown, before the confirm button closes it.
  AnswerBox("confirm_btn", [&](ui::Window& box) { CheckPicture(box, "env_check_cancel_box"); });
  Post(static_cast<int32_t>(InstallStateCode::EnvCheckCancelled));
  ASSERT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
  window_.reset();

  // A second run in the same test must be able to stop again.
  ResetStopOnceForTesting();
  PartsWindow& again = Open(kInstallingCard);
  AnswerBox("confirm_btn", [&](ui::Window& box) { CheckPicture(box, "env_check_failed_titled_box"); });
  Post(static_cast<int32_t>(InstallStateCode::EnvCheckFailed), "当前系统版本过低");
  ASSERT_TRUE(ui::RunUntil([&] { return again.IsClosed(); }));
}

}  // namespace
}  // namespace window_parts
