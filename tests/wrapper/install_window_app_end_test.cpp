// How a run ends through the store's app-install states and the front ends' hand-over, on a real X server
// with a real store program: the app's download and install errors (with and without the uninstall on
// failure), the app's install completion, the SDK page's end on the engine app, a pause or removal of the
// app's download, the link the hand-over at the end chooses, and a run on a machine where the store
// client is already installed.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/product/store_settings.h"
#include "platform/prefix.h"
#include "window_parts_fixture.h"

namespace window_parts {
namespace {

// The pointer is kept only so the display is added during static initialization, before any test
// runs; it is never read.
[[maybe_unused]] auto* const g_display = ui_test::AddDisplay();

using namespace std::chrono_literals;

// One captured report, with its name and a copy of its parameters, so tests can still read it
// after the window is gone.
struct Event {
  std::string name;
  ReportParams params;
};

// Extends the window fixture with a list of captured reports. Its helpers post app states from a
// separate thread, filter reports by name and count start-menu shortcuts.
class AppEndTest : public WindowPartsTest {
 protected:
  void SetUp() override {
    WindowPartsTest::SetUp();
    // Every push and every read of events_ takes events_mutex_, so reports made on a thread other
    // than the test's are recorded without racing Events or ClearRecords.
    SetReportSinkForTesting([this](const std::string& name, const ReportParams& params) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({name, params});
    });
    // App() uses this same app id, so posted states match the configured app. The failure box
    // title in the first test is this display name followed by the failure text.
    GConfig& g = GetGConfig();
    g.install_config.app_id = "com.example.farm";
    g.install_config.display_name = "星际农场";
    g.install_config.channel_id = 2001;
  }

  // Builds a state for the configured app at progress 0.4 that is not installing the engine. Tests
  // then set state, error_code or engine_name as each case needs.
  InstallerAppInstallState App(const char* state) {
    InstallerAppInstallState s;
    s.app_id = "com.example.farm";
    s.state = state;
    s.progress = "0.4";
    s.is_installing_engine = false;
    return s;
  }
  // Posts `s` from another thread, as the bus does.
  void PostApp(const InstallerAppInstallState& s) {
    // s is captured by reference. join() returns before PostApp does, so s outlives the thread.
    // The test then waits with RunUntil for the window's own thread to act on the post.
    std::thread([&] { window_->PostAppInstallCtrl(s); }).join();
  }

  // Returns copies, in the order recorded, so a caller can inspect them while the sink keeps
  // appending.
  std::vector<Event> Events(const std::string& name) {
    std::lock_guard lock(events_mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // record_mutex_ stays held while events_mutex_ is taken, so any code holding both must take them
  // in this order. Each loop case starts from empty lists.
  void ClearRecords() {
    std::lock_guard lock(record_mutex_);
    records_.clear();
    std::lock_guard events_lock(events_mutex_);
    events_.clear();
  }
  // A missing folder returns 0 before iterating. A failed iterator construction yields an empty
  // loop, and each entry adds 1 only when its extension is .lnk.
  size_t StartMenuShortcuts() const {
    const auto host = platform::ToHostPath(platform::KnownFolderPath(platform::KnownFolder::kCommonPrograms));
    size_t n = 0;
    std::error_code ec;
    if (!host || !fs::is_directory(*host, ec)) return 0;
    for (const auto& entry : fs::directory_iterator(*host, ec)) n += entry.path().extension() == ".lnk";
    return n;
  }

  std::mutex events_mutex_;
  std::vector<Event> events_;  // guarded by events_mutex_
};

// With kCtrlUninstallOnFailure set, the error opens the failure box, the uninstaller runs once and
// the card stays on installing. Without the flag, the run ends on the completion card and hands
// the store over.
TEST_F(AppEndTest, AppErrorsEndInTheFailureBoxOrTheCompletionCard) {
  struct Case {
    const char* state;
    bool uninstall_flag;
    std::optional<int32_t> error_code;
    // expected
    const char* content;  // of the failure box; empty: no box
  } cases[] = {
      {"app_download_error", true, 1201, "请重新安装，错误码1201"},
      {"app_install_error", true, 7, "请重新安装，错误码7"},
      {"app_download_error", false, 1201, ""},
      {"app_install_error", false, 7, ""},
  };
  PlaceStore("3.0.91.0", true);
  GetGConfig().install_config.pullup_type = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.uninstall_flag ? " with" : " without") + " the uninstall flag");
    // Each case is a run of its own; otherwise the previous case's stop would leave the once-only
    // stop already spent.
    ResetStopOnceForTesting();
    ClearRecords();
    fs::remove(out_dir_ / "starts.jsonl");
    // For example, the first case gives kCtrlShowProgress | kCtrlUninstallOnFailure, and the third
    // gives kCtrlShowProgress alone.
    GetGConfig().ctrl_flags = kCtrlShowProgress | (c.uninstall_flag ? kCtrlUninstallOnFailure : 0);
    PartsWindow& w = Open(kInstallingCard);
    PostApp(App("app_downloading"));
    // The error is posted only after store_installs_app turns true, so it lands on a download the
    // window already tracks.
    ASSERT_TRUE(ui::RunUntil([&] { return w.store_installs_app; }));
    std::string content;
    if (*c.content) {
      AnswerBox("confirm_btn", [&](ui::Window& box) { content = box.FindControl("content_label")->GetText(); });
    }
    InstallerAppInstallState s = App(c.state);
    s.error_code = c.error_code;
    PostApp(s);
    ASSERT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }, 30s));
    EXPECT_FALSE(w.store_installs_app);
    EXPECT_FALSE(w.installing_now());
    const auto records = Records();
    if (*c.content) {
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0], "box install_app_failed_card<-installing_card");
      EXPECT_EQ(records[1], "title 星际农场安装失败");
      EXPECT_EQ(content, c.content);
      EXPECT_EQ(w.uninstalls, 1);
      EXPECT_EQ(w.card_state.id, kInstallingCard);
      EXPECT_TRUE(Events("installer_launch_store").empty()) << "a failed app is not handed over";
    } else {
      // The message, and so records.front(), is evaluated only when the check fails, that is, when
      // records is not empty.
      EXPECT_TRUE(records.empty()) << records.front();
      EXPECT_EQ(w.uninstalls, 0);
      EXPECT_EQ(w.card_state.id, kCompleteCard);
      // The completion card hands the store over at the end.
      auto starts = StoreStarts(1);
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_TRUE(starts[0].Link().starts_with("quenlix://app/callAppAutoAdaptiveEnv?")) << starts[0].Link();
    }
    // Destroys this case's window before the next case opens another.
    window_.reset();
  }
}

// pullup_type 0 ends the run with no hand-over. pullup_type 1 hands over exactly once, with the
// app-install link.
TEST_F(AppEndTest, TheAppsInstallCompletionFinishesTheRun) {
  struct Case {
    int32_t pullup_type;
    bool handed_over;
  } cases[] = {{0, false}, {1, true}};
  PlaceStore("3.0.91.0", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pullup_type);
    ResetStopOnceForTesting();
    ClearRecords();
    fs::remove(out_dir_ / "starts.jsonl");
    GetGConfig().install_config.pullup_type = c.pullup_type;
    PartsWindow& w = Open(kInstallingCard);
    PostApp(App("app_installing"));
    // Waiting between the two posts ensures the completion arrives after the installing state has
    // taken effect.
    ASSERT_TRUE(ui::RunUntil([&] { return w.installing_now(); }));
    PostApp(App("app_install_complete"));
    ASSERT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }, 30s));
    EXPECT_FALSE(w.installing_now());
    EXPECT_FALSE(w.store_installs_app);
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(Events("installer_launch_store").size(), c.handed_over ? 1u : 0u);
    if (c.handed_over) {
      auto starts = StoreStarts(1);
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_TRUE(starts[0].Link().starts_with("quenlix://app/callAppAutoAdaptiveEnv?")) << starts[0].Link();
    }
    window_.reset();
  }
}

// Only install_ui 1 together with engine name KBTApp ends the page: progress goes from 40 to 100,
// the mark is set and one shortcut appears. Either condition alone leaves progress at 40 and
// writes nothing.
TEST_F(AppEndTest, TheEngineAppsDownloadEndsTheSdksPage) {
  struct Case {
    int32_t install_ui;
    const char* engine_name;
    bool ends;
  } cases[] = {
      {1, "KBTApp", true},
      {1, "OtherApp", false},
      {0, "KBTApp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.install_ui) + " " + c.engine_name);
    ResetStopOnceForTesting();
    fixtures::TempPrefix prefix;  // a fresh per-user mark and start menu for each case
    GConfig& g = GetGConfig();
    g.install_ui = c.install_ui;
    g.sdk_product = "pc_sdk";
    g.install_config.create_start_menu_link = 1;
    g.install_config.create_desktop_link = 0;
    PartsWindow& w = Open(kInstallingCard);
    // A value below 100, so an unchanged 40 shows that the page did not end.
    w.installing_progress->SetValue(40);
    InstallerAppInstallState s = App("app_download_complete");
    s.engine_name = c.engine_name;
    PostApp(s);
    ASSERT_TRUE(ui::RunUntil([&] { return w.store_installs_app; }));
    EXPECT_TRUE(w.installing_now());
    EXPECT_EQ(w.installing_progress->GetValue(), c.ends ? 100 : 40);
    EXPECT_EQ(RegistryMark("pcpmo.sdk.mark").IsMarked(), c.ends);
    EXPECT_EQ(StartMenuShortcuts(), c.ends ? 1u : 0u);
    EXPECT_FALSE(w.IsClosed()) << "the window stays for the app's own install";
    window_.reset();
  }
}

// A pause or removal opens the quit box only while the store installs the app, and confirming it
// closes the window. Before that, the same states leave the window open.
TEST_F(AppEndTest, APausedOrRemovedDownloadAsksToQuitOnlyOnceTheStoreInstalls) {
  struct Case {
    const char* state;
    bool store_installs;
    // expected
    bool quit_box;
  } cases[] = {
      {"app_download_pause", true, true},
      {"app_download_removed", true, true},
      {"app_download_pause", false, false},
      {"app_download_removed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.store_installs ? " while the store installs" : " before"));
    ResetStopOnceForTesting();
    ClearRecords();
    PartsWindow& w = Open(kInstallingCard);
    if (c.store_installs) {
      PostApp(App("app_downloading"));
      ASSERT_TRUE(ui::RunUntil([&] { return w.store_installs_app; }));
      // Registered before the state is posted, so the box is answered as soon as it shows.
      AnswerBox("confirm_btn");
    }
    PostApp(App(c.state));
    if (c.quit_box) {
      ASSERT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }, 30s));
      const auto records = Records();
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records[0], "box quit_install_card<-installing_card");
      EXPECT_FALSE(w.store_installs_app);
      EXPECT_FALSE(w.installing_now());
    } else {
      // Runs the loop for 300 ms with no exit condition, giving any box time to appear. The false
      // return is expected and ignored.
      ui::RunUntil([] { return false; }, 300ms);
      EXPECT_FALSE(w.IsClosed());
      EXPECT_TRUE(Records().empty());
    }
    window_.reset();
  }
}

// A caller's protocol takes precedence over the app id. With no protocol, an app id selects the
// app-install link, and no app selects the window-activate link. pullup_type 2 adds --silent.
// Without a store program the result is reported as 0.
TEST_F(AppEndTest, TheHandOverAtTheEndChoosesItsLink) {
  struct Case {
    const char* what;
    const char* protocol;
    const char* app;
    int32_t pullup_type;
    bool store_present;
    // expected
    const char* link;  // the start of the link handed over and reported
    bool silent;
    bool result;
  } cases[] = {
      {"the caller's own link, shown", "quenlix://custom/open?x=1", "com.example.farm", 1, true,
       "quenlix://custom/open?x=1", false, true},
      {"the caller's own link, silent", "quenlix://custom/open?x=1", "", 2, true, "quenlix://custom/open?x=1", true,
       true},
      {"an app to install", "", "com.example.farm", 1, true, "quenlix://app/callAppAutoAdaptiveEnv?", false, true},
      {"nothing to install", "", "", 2, true, "quenlix://client/windowActive?", true, true},
      {"no store program", "", "", 1, false, "quenlix://client/windowActive?", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRecords();
    fs::remove(out_dir_ / "starts.jsonl");
    GConfig& g = GetGConfig();
    g.install_config.client_pseudo_protocol = c.protocol;
    g.install_config.app_id = c.app;
    g.install_config.pullup_type = c.pullup_type;
    if (c.store_present) {
      PlaceStore("3.0.91.0", true);
    } else {
      // Removing the module directory and resetting the remembered store facts makes the next
      // check find no store program.
      fs::remove_all(prefix_.Host(MultiInst::Instance().GetModuleDir(kModuleApplication, true)));
      ResetStorePredicatesForTesting();
    }
    LaunchStoreAtEnd();
    const auto events = Events("installer_launch_store");
    ASSERT_EQ(events.size(), 1u);
    // Report parameters are strings, so the result is compared as "1" or "0".
    EXPECT_EQ(events[0].params.at("result"), c.result ? "1" : "0");
    const std::string reported = events[0].params.at("protocol");
    EXPECT_TRUE(reported.starts_with(c.link)) << reported;
    if (c.store_present) {
      auto starts = StoreStarts(1);
      ASSERT_EQ(starts.size(), 1u);
      // Comparing the whole start link with the reported one ties the report to the link actually
      // handed over.
      EXPECT_EQ(starts[0].Link(), reported) << "the link reported is the one handed over";
      const auto& args = starts[0].args;
      EXPECT_EQ(std::find(args.begin(), args.end(), "--silent") != args.end(), c.silent);
    }
  }
}

}  // namespace
}  // namespace window_parts
