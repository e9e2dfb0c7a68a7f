// The installer window's base on the real skin: the installing lock of the close button and its safety
// timer on a manual clock, closing with the quit confirmation, the stop routine from any thread, the
// automatic agreement, and the small helpers.
#include "wrapper/install_ui.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/product/multi_inst.h"
#include "config/global_config.h"
#include "fixtures/temp_prefix.h"
#include "platform/resources.h"
#include "ui/test_driver.h"
#include "wrapper/message_box.h"
#include "../ui/ui_test_env.h"
#include "front_end_state.h"

namespace {

[[maybe_unused]] auto* const g_display = ui_test::AddDisplay();

struct Calls {
  std::vector<std::string> list;
  void Add(const char* c) { list.push_back(c); }
};

class TestInstallWindow : public InstallUI {
 public:
  using InstallUI::InstallUI;
  void InitWindow() override { InitControls(); }
  bool HandleInstallerMessage(ui::Message&) override { return false; }
  void HandleUiNotify(ui::Notification& n) override {
    if (n.type == "click" && n.sender == close_btn) Close(1);
    if (n.type == "click" && n.sender == authorize_option) OnAuthorizeOptionChanged();
  }
  void RefreshMainButton(bool enabled) override { refreshed.push_back(enabled); }
  using InstallUI::authorize_option;
  using InstallUI::card_state;
  using InstallUI::close_btn;
  std::vector<bool> refreshed;
};

class InstallUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Users\\Public\\Downloads\\QuenlixInstaller.exe");
    ASSERT_TRUE(front_end::UseProgramSkin());
    DialogActions quiet;
    quiet.report_exposure = [](bool, std::string_view, std::string_view) {};
    quiet.report_click = [](std::string_view, std::string_view, std::string_view, ReportParams&) {};
    quiet.send_cancel_install = [this](const std::string&) { calls_.Add("cancel_install"); };
    SetDialogActions(quiet);
    clock_ = std::make_shared<ui::ManualClock>();
  }
  void TearDown() override {
    if (fallback_ != 0) g_source_remove(fallback_);
    ResetStopOnceForTesting();
    ResetDialogActions();
    ui::Resources::Clear();
    GetGConfig().ctrl_flags = 0;
    GetGConfig().authorize_state = false;
    GetGConfig().install_config.auto_authorize = 0;
    MultiInst::Instance().ResetForTesting();
  }

  std::unique_ptr<TestInstallWindow> Make(size_t components) {
    InstallUiHooks h;
    h.stop_requested = [this] { return stopped_; };
    h.stop_install_task = [this] {
      stopped_ = true;
      calls_.Add("stop_task");
    };
    h.component_count = [components] { return components; };
    h.uninstall = [this] { calls_.Add("uninstall"); };
    h.launch_market_install_app = [this] { calls_.Add("install_link"); };
    h.remove_continue_task = [this] { calls_.Add("remove_task"); };
    h.release_instance_mutex = [this] { calls_.Add("release_mutex"); };
    h.run_completed = [this] { return completed_; };
    auto w = std::make_unique<TestInstallWindow>(h);
    ui::Window::Options o;
    o.class_name = "quenlix_install";
    o.clock = clock_;
    EXPECT_TRUE(w->Create(o, "quenli_install_ui.xml"));
    w->card_state = {"installing_card", false};
    w->Show();
    return w;
  }

  // Clicks `button` of the quit box once it shows.
  void AnswerQuitBox(const char* button) {
    answer_ = button;
    g_timeout_add(20, [](gpointer self) -> gboolean {
      auto* t = static_cast<InstallUiTest*>(self);
      ui::Window* box = ui::FromHandle(ui::FindWindow("quenlix_install_messagebox"));
      if (!box || !box->IsVisible()) return G_SOURCE_CONTINUE;
      t->boxes_++;
      ui::ClickControl(*box, t->answer_);
      return G_SOURCE_REMOVE;
    }, this);
  }

  // Runs `action` on the quit box once it shows (from inside its modal loop). A box still open 20 s
  // later is closed, so that a run the box holds fails the test instead of hanging it.
  void WhenQuitBoxShows(std::function<void(ui::Window&)> action) {
    on_box_ = std::move(action);
    if (fallback_ == 0) {
      fallback_ = g_timeout_add_seconds(20, [](gpointer self) -> gboolean {
        static_cast<InstallUiTest*>(self)->fallback_ = 0;
        if (ui::Window* box = ui::FromHandle(ui::FindWindow("quenlix_install_messagebox"))) {
          ADD_FAILURE() << "the quit box was left open";
          box->Close(kDialogClose);
        }
        return G_SOURCE_REMOVE;
      }, this);
    }
    g_timeout_add(20, [](gpointer self) -> gboolean {
      auto* t = static_cast<InstallUiTest*>(self);
      ui::Window* box = ui::FromHandle(ui::FindWindow("quenlix_install_messagebox"));
      if (!box || !box->IsVisible()) return G_SOURCE_CONTINUE;
      auto action = std::move(t->on_box_);
      action(*box);
      return G_SOURCE_REMOVE;
    }, this);
  }

  fixtures::TempPrefix prefix_;
  std::function<void(ui::Window&)> on_box_;
  guint fallback_ = 0;
  std::shared_ptr<ui::ManualClock> clock_;
  Calls calls_;
  bool stopped_ = false;
  bool completed_ = false;
  const char* answer_ = "";
  int boxes_ = 0;
};

TEST_F(InstallUiTest, ClosingIsRefusedWhileInstallingUntilTheSafetyTimer) {
  GetGConfig().ctrl_flags = 8;  // a new installation that is given up runs the uninstaller
  auto w = Make(3);
  w->SetInstalling(true);
  EXPECT_FALSE(w->close_btn->IsVisible());
  EXPECT_FALSE(w->close_btn->IsEnabled());
  w->Close(1);  // the system close
  ui::PumpPending();
  EXPECT_FALSE(w->IsClosed());
  EXPECT_EQ(boxes_, 0) << "no confirmation while installing";

  // Three components: the close button comes back after 60 s even if the stage never ends.
  clock_->Advance(std::chrono::milliseconds(59999));
  EXPECT_TRUE(w->installing());
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(w->installing());
  EXPECT_TRUE(w->close_btn->IsVisible());
  EXPECT_TRUE(w->close_btn->IsEnabled());

  // Now a close asks; "cancel" keeps the run going.
  AnswerQuitBox("cancel_btn");
  ASSERT_TRUE(ui::ClickControl(*w, "close_btn"));
  ASSERT_TRUE(ui::RunUntil([&] { return boxes_ == 1 && ui::FindWindow("quenlix_install_messagebox") == 0; }));
  ui::PumpPending();
  EXPECT_FALSE(w->IsClosed());
  EXPECT_TRUE(calls_.list.empty());

  // "Quit": the uninstaller (no store client here), then the stop routine, which closes the window.
  AnswerQuitBox("confirm_btn");
  ASSERT_TRUE(ui::ClickControl(*w, "close_btn"));
  ASSERT_TRUE(ui::RunUntil([&] { return w->IsClosed(); }));
  const std::vector<std::string> expected = {"cancel_install", "uninstall", "remove_task", "release_mutex",
                                             "stop_task"};
  EXPECT_EQ(calls_.list, expected);
  EXPECT_FALSE(w->IsVisible());
}

TEST_F(InstallUiTest, TheSafetyTimerIsNeverZero) {
  auto w = Make(0);
  w->SetInstalling(true);
  clock_->Advance(std::chrono::milliseconds(19999));
  EXPECT_TRUE(w->installing());
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(w->installing());
  // Started once per window: a second install stage does not restart it.
  w->SetInstalling(true);
  clock_->Advance(std::chrono::minutes(10));
  EXPECT_TRUE(w->installing());
  w->SetInstalling(false);
  EXPECT_TRUE(w->close_btn->IsVisible());
}

TEST_F(InstallUiTest, AStopFromAnotherThreadClosesTheWindowEvenWhileInstalling) {
  auto w = Make(2);
  w->SetInstalling(true);
  std::thread bus([&] {
    w->StopInstallOnce();
    w->StopInstallOnce();
  });
  bus.join();
  EXPECT_TRUE(calls_.list.empty()) << "nothing of the window runs on the calling thread";
  ASSERT_TRUE(ui::RunUntil([&] { return w->IsClosed(); }));
  const std::vector<std::string> expected = {"remove_task", "release_mutex", "stop_task"};
  EXPECT_EQ(calls_.list, expected);
  // Later calls, from any thread, do nothing more.
  w->StopInstallOnce();
  std::thread([&] { w->StopInstallOnce(); }).join();
  ui::PumpPending();
  EXPECT_EQ(calls_.list, expected);
  EXPECT_EQ(boxes_, 0);
}

TEST_F(InstallUiTest, ARunThatEndsWhileTheQuitBoxIsOpenIsNeverUninstalledFromIt) {
  // Control flag 8: a new installation that is given up runs the uninstaller. The run completes while
  // the user looks at the quit box.
  struct Case {
    const char* name;
    const char* then;  // "confirm": the user confirms; "stop": the end of the run stops the window
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"completed, the window stays (device check), the user confirms", "confirm",
       {"cancel_install", "remove_task", "release_mutex", "stop_task"}},
      {"completed and the window stopped", "stop", {"remove_task", "release_mutex", "stop_task"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a run of its own: the stop of the case before no longer refuses boxes.
    ResetStopOnceForTesting();
    calls_ = {};
    stopped_ = false;
    completed_ = false;
    GetGConfig().ctrl_flags = 8;
    auto w = Make(1);
    WhenQuitBoxShows([&](ui::Window& box) {
      completed_ = true;
      if (std::string(c.then) == "confirm") {
        ui::ClickControl(box, "confirm_btn");
      } else {
        w->StopInstallOnce();
      }
    });
    ASSERT_TRUE(ui::ClickControl(*w, "close_btn"));
    ASSERT_TRUE(ui::RunUntil([&] { return w->IsClosed(); }));
    EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox"), 0u);
    EXPECT_EQ(calls_.list, c.expected);
  }
}

TEST_F(InstallUiTest, AStopFromAnotherThreadClosesTheOpenQuitBox) {
  auto w = Make(2);
  std::thread bus;
  WhenQuitBoxShows([&](ui::Window&) { bus = std::thread([&] { w->StopInstallOnce(); }); });
  ASSERT_TRUE(ui::ClickControl(*w, "close_btn"));
  // Nobody answers the box: the stop closes it as its close button would, and the window with it.
  ASSERT_TRUE(ui::RunUntil([&] { return w->IsClosed(); }, std::chrono::seconds(30)));
  bus.join();
  EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox"), 0u);
  const std::vector<std::string> expected = {"remove_task", "release_mutex", "stop_task"};
  EXPECT_EQ(calls_.list, expected) << "no cancel to the SDK, no uninstaller";
}

TEST_F(InstallUiTest, AutomaticAgreementTicksTheOptionAndRecordsTheChoice) {
  GetGConfig().install_config.auto_authorize = 1;
  auto w = Make(1);
  EXPECT_TRUE(w->authorize_option->IsSelected());
  EXPECT_TRUE(GetGConfig().authorize_state);
  EXPECT_EQ(w->refreshed, std::vector<bool>{true});
  // A click takes it back, with the choice recorded before the option flips.
  ASSERT_TRUE(ui::ClickControl(*w, "authorize_option"));
  EXPECT_FALSE(GetGConfig().authorize_state);
  EXPECT_FALSE(w->authorize_option->IsSelected());
  EXPECT_EQ(w->refreshed, (std::vector<bool>{true, false}));
}

TEST(InstallUiHelpers, FormatByteSize) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00 B"},          {512, "512.00 B"},         {1023, "1023.00 B"},
      {1024, "1.00 KB"},      {1536, "1.50 KB"},         {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"}, {21474836480ull, "20.00 GB"}, {1649267441664ull, "1.50 TB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatByteSize(bytes), text) << bytes;
}

TEST(InstallUiHelpers, ControlFlagsAsJson) {
  const nlohmann::json j = CtrlCodeFlagsToJson({true, false, true});
  EXPECT_EQ(j.dump(), R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})");
}

}  // namespace
