// The installer window on a real X server with the program's skin archive: card switching and sizes,
// the engine's and the store's state records (texts, colours, progress, boxes), the disk checks and the
// install button, records posted from other threads, the self-update hand-shake with real processes,
// the keyboard alone, and pictures of the cards compared with the reference pictures beside this test.
#include "wrapper/install_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "common/product/multi_inst.h"
#include "config/global_config.h"
#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"
#include "install_report/install_events.h"
#include "platform/drives.h"
#include "platform/prefix.h"
#include "platform/resources.h"
#include "ui/test_driver.h"
#include "wrapper/message_box.h"
#include "../ui/ui_test_env.h"
#include "front_end_state.h"

namespace fs = std::filesystem;

namespace {

// The display is added while this file's globals are initialised; the pointer is kept only for
// that call's effect.
[[maybe_unused]] auto* const g_display = ui_test::AddDisplay();

// 2^30 bytes; sizes below are multiples, e.g. 20 * kGiB required against 100 * kGiB free on C:.
constexpr uint64_t kGiB = 1ull << 30;

// Drives C: and D: with the sizes a test sets; D: may be FAT32.
class FakeDrives : public platform::DriveFactsSource {
 public:
  // Bit n stands for drive letter 'A' + n, so bits 2 and 3 report C: and D:.
  uint32_t LogicalDrives() override { return (1u << 2) | (1u << 3); }
  // Called while tests change the sizes from the test thread, so every read holds the mutex.
  std::optional<platform::DriveFacts> Facts(char letter) override {
    std::lock_guard lock(mutex);
    // Any other letter has no facts, as an absent drive.
    if (letter != 'C' && letter != 'D') return std::nullopt;
    platform::DriveFacts f;
    f.type = platform::DriveType::kFixed;
    f.file_system = letter == 'D' ? d_fs : "NTFS";
    f.total_bytes = 500 * kGiB;
    // Only the free space differs per drive; both report 500 GiB in total.
    f.free_bytes = letter == 'C' ? c_free : d_free;
    platform::PhysicalDiskFacts disk;
    disk.number = letter == 'C' ? 0 : 1;
    // The disk label expects "SSD" for C: and "HDD" for D:, from this flag.
    disk.non_rotating = letter == 'C';  // C: an SSD, D: a spinning disk
    f.disk = disk;
    return f;
  }
  // Guards c_free, d_free and d_fs; tests lock it whenever they change them.
  std::mutex mutex;
  // Defaults leave both drives enough room for the fixture's 20 GiB requirement.
  uint64_t c_free = 100 * kGiB;
  uint64_t d_free = 300 * kGiB;
  std::string d_fs = "NTFS";
};

// An engine that runs until it is stopped, and remembers the hand-over signal.
class FakeEngine : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  // Reports Start, then blocks until Stop, then ends as Cancelled; the window's stop is the only
  // thing that ends this thread.
  InstErrorCode Main() override {
    state_ = static_cast<int32_t>(InstallStateCode::Start);
    std::unique_lock lock(mutex_);
    // The predicate covers a Stop that came before the wait began as well as spurious wake-ups.
    cv_.wait(lock, [this] { return stopped_; });
    SetFinalState(InstallStateCode::Cancelled);
    return InstErrorCode::Cancelled;
  }
  // The flag is set under the same mutex the wait uses, so the notify cannot be missed.
  void Stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Pause() override {}
  void Resume() override {}
  // Counts the hand-over signal, then lets the base class act on it, so the window still closes as
  // in a real run.
  void OnChildInstallerMsg() override {
    child_signals++;
    InstallImpl::OnChildInstallerMsg();
  }
  std::atomic<int> child_signals{0};
  std::atomic<bool> main_started{false};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Lifts protected members of InstallWindow into public view for the tests; installing_now exposes
// the protected installing().
class TestWindow : public InstallWindow {
 public:
  using InstallWindow::app_logo_card;
  using InstallWindow::auto_start_option;
  using InstallWindow::browse_layout;
  using InstallWindow::card_state;
  using InstallWindow::close_btn;
  using InstallWindow::custom_install_card;
  using InstallWindow::desktop_link_option;
  using InstallWindow::disk_label;
  using InstallWindow::expand_btn;
  using InstallWindow::install_btn;
  using InstallWindow::install_path;
  using InstallWindow::install_path_edit;
  using InstallWindow::install_start_card;
  using InstallWindow::installing_card;
  using InstallWindow::installing_display_card;
  using InstallWindow::installing_precent_label;
  using InstallWindow::installing_progress;
  using InstallWindow::left_space_label;
  using InstallWindow::main_display_card;
  using InstallWindow::need_space_label;
  using InstallWindow::options_panel;
  using InstallWindow::space_enough;
  using InstallWindow::space_info_layout;
  using InstallWindow::start_menu_option;
  using InstallWindow::store_installs_app;
  bool installing_now() const { return installing(); }
};

// One report as the sink received it: its name and parameters.
struct Event {
  std::string name;
  ReportParams params;
};

struct ExecContext;

// GConfig, the skin, the drive source, the timer clock and the report sink are process-wide, so
// SetUp sets every one a test relies on and TearDown puts them back.
class InstallWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loads the program's skin archive; a test without it cannot open the window, hence ASSERT.
    front_end::ResetProcessState();
    ASSERT_TRUE(front_end::UseProgramSkin());
    SetDialogActions(front_end::QuietDialogActions());
    // Reports may come from the engine's or other threads, so each is appended under
    // events_mutex_.
    SetReportSinkForTesting([this](const std::string& name, const ReportParams& params) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({name, params});
    });
    drives_ = std::make_shared<FakeDrives>();
    platform::SetDriveFactsSource(drives_);
    // With a manual clock the window's timers fire only when a test calls clock_->Advance, e.g.
    // the 3 s disk refresh.
    clock_ = std::make_shared<ui::ManualClock>();
    ui::SetDefaultTimerClock(clock_);

    // GConfig is shared by every test in the process, so each field a test may change is reset
    // here.
    GConfig& g = GetGConfig();
    g.install_config = InstallConfig{};
    g.ctrl_flags = 0;
    g.install_ui = 0;
    g.sdk_product.clear();
    g.authorize_state = false;
    g.link_options_chosen = false;
    g.continue_task_count = 0;
    g.carousel_images.clear();
    g.app_specific_install = false;
    g.app_info_json = "{}";  // no app-detail request from the disk refresh
    g.disk_space_required = 20 * kGiB;
    g.install_dir = "C:\\Program Files\\Halvern\\Quenlix";
    g.data_dir = "C:\\Program Files\\Halvern\\QuenlixData";
    g.disable_self_update = false;
    g.parent_installer_window_handle = 0;
    g.SetResult(RunResult{});
    // Reads the drives through FakeDrives, so it must come after SetDriveFactsSource.
    g.UpdateDiskInfo();
    // The first drive found becomes the install drive; with no drives it is empty.
    g.install_drive = g.disk_infos.empty() ? "" : g.disk_infos.front().root;
  }

  void TearDown() override {
    // The window is destroyed and its pending messages pumped while the clock, drives and sink are
    // still in place; only then are they removed.
    window_.reset();
    ui::PumpPending();
    InstallWindow::SetFolderChooserForTesting({});
    ui::SetDefaultTimerClock(nullptr);
    platform::SetDriveFactsSource(nullptr);
    SetReportSinkForTesting({});
    ResetDialogActions();
    ui::Resources::Clear();
    GetGConfig().install_config = InstallConfig{};
    GetGConfig().ctrl_flags = 0;
    GetGConfig().SetResult(RunResult{});
    MultiInst::Instance().ResetForTesting();
    ResetStorePredicatesForTesting();
  }

  // A window on its start card, shown; with an engine when asked.
  TestWindow& Open(bool with_engine = false) {
    // Assigning a new window destroys any window a previous case left in window_.
    window_ = std::make_shared<TestWindow>();
    if (with_engine) {
      // The engine holds the window so it can post its state records to it.
      engine_ = std::make_shared<FakeEngine>(window_);
      window_->SetEngine(engine_);
    }
    ui::Window::Options o;
    o.class_name = InstallWindow::kWindowClassName;
    o.title = "HalvernPomaro";
    EXPECT_TRUE(window_->ui::Window::Create(o, InstallWindow::kSkinFile));
    window_->ShowStartUI();
    window_->Show();
    // Waits until GTK has mapped the window, so clicks and pictures act on a visible window.
    EXPECT_TRUE(ui::RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->gtk_window())); }));
    return *window_;
  }

  // Pumps until the window's own size shows on screen.
  void Settle() {
    // After a card switch the window's height changes; this waits until GTK's allocated height
    // equals it, so a picture is not taken mid-resize.
    ASSERT_TRUE(ui::RunUntil([&] {
      return gtk_widget_get_height(GTK_WIDGET(window_->gtk_window())) == window_->height();
    }));
    ui::PumpPending();
  }

  // Runs `action` on the message box as soon as it shows (from inside its modal loop).
  void OnBox(std::function<void(ui::Window&)> action) {
    box_action_ = std::move(action);
    // Checks every 20 ms from the GLib main loop, which keeps running inside the box's modal loop;
    // it continues until the box is mapped.
    g_timeout_add(20, [](gpointer self) -> gboolean {
      auto* t = static_cast<InstallWindowTest*>(self);
      ui::Window* box = ui::FromHandle(ui::FindWindow("quenlix_install_messagebox"));
      if (!box || !gtk_widget_get_mapped(GTK_WIDGET(box->gtk_window()))) return G_SOURCE_CONTINUE;
      t->boxes_++;
      // The action is moved out of the member before it runs, so a new OnBox call from inside it
      // cannot overwrite the running action.
      auto action = std::move(t->box_action_);
      action(*box);
      return G_SOURCE_REMOVE;
    }, this);
  }

 public:
  // Title and content are read before the click, as the click closes the box; the pointers are
  // captured by value and must outlive the box.
  void AnswerBox(const char* button, std::string* title = nullptr, std::string* content = nullptr) {
    OnBox([=](ui::Window& box) {
      if (title) *title = box.FindControl("title_label")->GetText();
      if (content) *content = box.FindControl("content_label")->GetText();
      ui::ClickControl(box, button);
    });
  }

 protected:
  // Returns copies under the lock, so callers can read them while other threads still report.
  std::vector<Event> Events(const std::string& name) {
    std::lock_guard lock(events_mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  fixtures::TempPrefix prefix_;
  std::shared_ptr<FakeDrives> drives_;
  std::shared_ptr<ui::ManualClock> clock_;
  std::shared_ptr<TestWindow> window_;
  std::shared_ptr<FakeEngine> engine_;
  std::mutex events_mutex_;
  std::vector<Event> events_;  // guarded by events_mutex_
  std::function<void(ui::Window&)> box_action_;
  // Counts boxes the OnBox timer found and acted on; tests compare it before and after a step.
  int boxes_ = 0;
};

// Passed through g_timeout_add's void* so the timer callback can reach the fixture and the focus
// flag.
struct ExecContext {
  InstallWindowTest* test;
  bool* focused;
};

// ---- cards -------------------------------------------------------------------------------------------

TEST_F(InstallWindowTest, CardSwitchingAndSizes) {
  struct Case {
    const char* what;
    uint64_t required;
    int32_t flags;
    // The custom card's height: 564 plus 16 for the options panel plus 16 for the space row, e.g.
    // both shown gives 596, neither 564.
    int height;
    bool options;
    bool space_row;
  } cases[] = {
      {"space required", 20 * kGiB, 0, 596, true, true},
      {"no space required", 0, 0, 580, true, false},
      {"engine-related run", 20 * kGiB, kCtrlRelateEngine, 580, false, true},
      {"engine-related, no space", 0, kCtrlRelateEngine, 564, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GetGConfig().disk_space_required = c.required;
    GetGConfig().ctrl_flags = c.flags;
    TestWindow& w = Open();
    EXPECT_EQ(w.card_state.id, kStartCard);
    EXPECT_EQ(w.height(), 480);
    // The space row shows only when some space is required.
    EXPECT_EQ(w.space_info_layout->IsVisible(), c.space_row);

    // The label and the button both expand the start card into the custom card.
    ASSERT_TRUE(ui::ClickControl(w, "expand_label"));
    EXPECT_EQ(w.card_state.id, kCustomInstallCard);
    EXPECT_EQ(w.width(), 664);
    EXPECT_EQ(w.height(), c.height);
    EXPECT_TRUE(w.custom_install_card->IsVisible());
    EXPECT_EQ(w.options_panel->IsVisible(), c.options);
    EXPECT_EQ(w.expand_btn->GetNormalImage(), "img/expand_up_btn_normal.png");
    EXPECT_EQ(w.expand_btn->GetHotImage(), "img/expand_up_btn_hover.png");

    // The expander again: back to the start card with the down arrows.
    ASSERT_TRUE(ui::ClickControl(w, "expand_btn"));
    EXPECT_EQ(w.card_state.id, kStartCard);
    EXPECT_EQ(w.height(), 480);
    EXPECT_FALSE(w.custom_install_card->IsVisible());
    EXPECT_EQ(w.expand_btn->GetNormalImage(), "img/expand_down_btn_normal.png");
    EXPECT_EQ(w.expand_btn->GetPushedImage(), "img/expand_down_btn_hover.png");

    // A switch to the card on screen changes nothing.
    w.SwitchCard(kStartCard, kStartCard, false);
    EXPECT_EQ(w.height(), 480);
  }
}

TEST_F(InstallWindowTest, TheInstallButtonStartsTheRunFromTheCustomCard) {
  TestWindow& w = Open(/*with_engine=*/true);
  EXPECT_FALSE(w.install_btn->IsEnabled()) << "the terms are not agreed yet";
  // A click on a disabled button is refused, so no run starts before the terms are agreed.
  EXPECT_FALSE(ui::ClickControl(w, "install_btn"));
  ASSERT_TRUE(ui::ClickControl(w, "authorize_option"));
  EXPECT_TRUE(GetGConfig().authorize_state);
  EXPECT_TRUE(w.install_btn->IsEnabled());
  EXPECT_EQ(w.install_btn->GetNormalImage(), "img/main_btn_normal.png");
  EXPECT_EQ(w.install_btn->GetHotImage(), "img/main_btn_normal.png") << "no app hover picture: the normal one";
  EXPECT_EQ(w.install_btn->GetDisabledImage(), "img/main_btn_disable.png");

  ASSERT_TRUE(ui::ClickControl(w, "expand_btn"));
  ASSERT_TRUE(ui::ClickControl(w, "desktop_link_option"));  // untick: no desktop shortcut
  // A click on any link option marks the link choices as made by the user.
  EXPECT_TRUE(GetGConfig().link_options_chosen);
  ASSERT_TRUE(ui::ClickControl(w, "install_btn"));

  // Starting the run switches to the installing card and shrinks the window back to the start
  // card's 480.
  EXPECT_EQ(w.card_state.id, kInstallingCard);
  EXPECT_EQ(w.height(), 480);
  EXPECT_FALSE(w.install_btn->IsEnabled());
  EXPECT_FALSE(w.main_display_card->IsVisible());
  EXPECT_FALSE(w.custom_install_card->IsVisible());
  EXPECT_TRUE(w.installing_display_card->IsVisible());
  EXPECT_TRUE(w.installing_card->IsVisible());
  const GConfig& g = GetGConfig();
  EXPECT_EQ(g.install_dir, "C:\\Program Files\\Halvern\\Quenlix");
  EXPECT_EQ(g.data_dir, "C:\\Program Files\\Halvern\\QuenlixData");
  // The component folder is the data folder with "\Component" appended.
  EXPECT_EQ(g.component_dir, "C:\\Program Files\\Halvern\\QuenlixData\\Component");
  EXPECT_EQ(g.install_config.create_desktop_link, 0u);
  EXPECT_EQ(g.install_config.create_start_menu_link, 1u);

  auto clicks = Events("qz_clck");
  // The click report of the install button carries the link choices as enable/disable.
  auto install = std::find_if(clicks.begin(), clicks.end(), [](const Event& e) {
    return e.params.count("element_id") && e.params.at("element_id") == "install_btn";
  });
  ASSERT_NE(install, clicks.end());
  EXPECT_EQ(install->params.at("setup_create_desktop_link"), "disable");
  EXPECT_EQ(install->params.at("setup_create_start_menu_link"), "enable");
  ASSERT_EQ(Events("install_to_disk_event").size(), 1u);
  const auto disk = Events("install_to_disk_event")[0].params;
  // The disk report names C: with a forward slash, the SSD flag from FakeDrives and the free
  // bytes, 100 GiB, not the total.
  EXPECT_EQ(disk.at("drive_letter"), "C:/");
  EXPECT_EQ(disk.at("is_ssd"), "1");
  EXPECT_EQ(disk.at("is_recommended_drive_letter"), "1");
  EXPECT_EQ(disk.at("drive_current_storage"), std::to_string(100 * kGiB));

  // A second start does nothing; the stop ends the engine's thread.
  w.StartInstall();
  // Stop reaches FakeEngine::Stop, whose Main then ends as Cancelled, after which the window
  // closes.
  w.StopInstallOnce();
  EXPECT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
  EXPECT_EQ(engine_->state(), static_cast<int32_t>(InstallStateCode::Cancelled));
}

TEST_F(InstallWindowTest, LegacyModeAndContinuedRunsGoStraightToTheInstallingCard) {
  for (int legacy = 0; legacy < 2; ++legacy) {
    SCOPED_TRACE(legacy ? "legacy mode" : "continued installation");
    ResetStopOnceForTesting();
    // Case 0 is a continued run (count 1), case 1 legacy mode (install_mode 1); either skips the
    // start card.
    GetGConfig().install_config.install_mode = legacy ? 1 : 0;
    GetGConfig().continue_task_count = legacy ? 0 : 1;
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    TestWindow& w = Open(/*with_engine=*/true);
    EXPECT_EQ(w.card_state.id, kInstallingCard);
    EXPECT_TRUE(w.installing_card->IsVisible());
    EXPECT_FALSE(w.install_start_card->IsVisible());
    // The start card's exposure began and ended, with the legacy flag of the mode.
    auto count = [&](const char* name) {
      int n = 0;
      for (const auto& e : Events(name)) {
        if (e.params.at("card_id") == kStartCard && e.params.at("element_id") == "install_btn") {
          n++;
          EXPECT_EQ(e.params.at("legacy"), legacy ? "1" : "0");
        }
      }
      return n;
    };
    // Exactly one exposure start and one end, though the start card was never shown on screen.
    EXPECT_EQ(count("qz_imp"), 1);
    EXPECT_EQ(count("qz_imp_end"), 1);
    w.StopInstallOnce();
    EXPECT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
    window_.reset();
  }
}

TEST_F(InstallWindowTest, ExecShowsTheStartCardInFrontAndReturnsWhenTheUserQuits) {
  GetGConfig().install_config.display_name = "星际农场";
  // Exec creates and runs the window itself, so nothing is opened through Open here.
  window_ = std::make_shared<TestWindow>();
  bool focused = false;
  ExecContext ctx{this, &focused};
  // Once the window is up: note the keyboard focus, then close it and confirm the quit.
  g_timeout_add(20, [](gpointer data) -> gboolean {
    auto* c = static_cast<ExecContext*>(data);
    ui::Window* w = ui::FromHandle(ui::FindWindow(InstallWindow::kWindowClassName));
    if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()))) return G_SOURCE_CONTINUE;
    *c->focused = w->FocusedControl() != nullptr;
    // The confirm answer is armed before the close click, so the quit-confirmation box is answered
    // from inside its modal loop.
    c->test->AnswerBox("confirm_btn");
    ui::ClickControl(*w, "close_btn");
    return G_SOURCE_REMOVE;
  }, &ctx);
  // Blocks in the window's loop until it closes; the timer above drives everything in between.
  window_->Exec();
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_TRUE(focused) << "the window is brought to the front with the keyboard in it";
  // The window's title comes from the app's display name.
  EXPECT_EQ(window_->title(), "星际农场");
  EXPECT_EQ(window_->card_state.id, kStartCard);
  EXPECT_EQ(boxes_, 1);
  // Quitting from the start card still records a stop request.
  EXPECT_TRUE(window_->stop_requested());
}

// ---- the engine's states -------------------------------------------------------------------------

TEST_F(InstallWindowTest, EveryEngineStateTextColourProgressAndBox) {
  struct Case {
    const char* what;
    int32_t flags;
    int32_t install_ui;
    InstallStateCtrl ctrl;
    int32_t error_code;
    std::string text;      // empty: unchanged
    int progress;          // -1: unchanged
    bool installing;
    uint32_t colour;       // 0: not the failure colour
    // Expected box title; nullptr means no box may appear.
    const char* box;       // the box's title, or none
  };
  // Builds a download record (state 3) with a component type and a percent.
  auto dl = [](std::optional<int32_t> type, double percent) {
    InstallStateCtrl c(3);
    c.component_type = type;
    c.percent = percent;
    return c;
  };
  auto st = [](int32_t state, std::optional<int32_t> type = std::nullopt) {
    InstallStateCtrl c(state);
    c.component_type = type;
    return c;
  };
  // With show progress the engine's download fills only the first 18 of the bar: 50% gives 9, and
  // installing starts at 18; without it the bar follows the percent, truncated, so 12.5 gives 12
  // and 99.999 gives 99 while the text rounds it to 100.00%.
  const Case cases[] = {
      {"download, show progress", kCtrlShowProgress, 0, dl(1, 50), 0, "9.00% 正在下载Pomaro组件，请稍候...", 9, false, 0, nullptr},
      {"download, whole bar", 0, 0, dl(1, 50), 0, "50.00% 正在下载Pomaro组件，请稍候...", 50, false, 0, nullptr},
      {"download without a type", 0, 0, dl(std::nullopt, 12.5), 0, "12.50% 正在下载Pomaro组件，请稍候...", 12, false, 0, nullptr},
      {"download of the runtime", 0, 0, dl(3, 99.999), 0, "100.00% 正在下载Android子系统，请稍候...", 99, false, 0, nullptr},
      {"download, unknown type", 0, 0, dl(42, 1), 0, "1.00% 正在下载，请稍候...", 1, false, 0, nullptr},
      {"download, percent not finite", 0, 0, dl(1, NAN), 0, "0.00% 正在下载Pomaro组件，请稍候...", 0, false, 0, nullptr},
      {"begin install", 0, 0, st(5), 0, "", -1, true, 0, nullptr},
      {"installing, show progress", kCtrlShowProgress, 0, st(6, 2), 0, "正在安装虚拟化组件，请稍候...", 18, false, 0, nullptr},
      {"installing", 0, 0, st(6), 0, "正在安装Pomaro组件，请稍候...", 100, false, 0, nullptr},
      {"installed", 0, 0, st(7), 0, "", -1, false, 0, nullptr},
      {"requesting", 0, 0, st(2), 0, "", -1, false, 0, nullptr},
      {"error, network", 0, 0, st(100), 2, "网络下载失败，请检查网络后重新安装", -1, false, 0xFFFF0055, nullptr},
      {"error, request", 0, 0, st(100), 1, "网络下载失败，请检查网络后重新安装", -1, false, 0xFFFF0055, nullptr},
      {"error, unzip", 0, 0, st(100), 5, "安装失败，请重试", -1, false, 0xFFFF0055, nullptr},
      {"cancelled on the SDK page", 0, 1, st(101), 2, "安装失败，请重新尝试下载", -1, false, 0xFFFF0055, nullptr},
      {"error with the uninstall flag", kCtrlUninstallOnFailure, 0, st(100), 3, "安装失败，请重试", -1, false,
       0xFFFF0055, "HalvernPomaro安装失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetStopOnceForTesting();
    GetGConfig().ctrl_flags = c.flags;
    GetGConfig().install_ui = c.install_ui;
    GetGConfig().SetError(static_cast<InstErrorCode>(c.error_code));
    TestWindow& w = Open();
    // Everything before the record under test: the install stage has begun (close refused).
    if (c.ctrl.state != 5) w.SetInstalling(c.ctrl.state == 7 || c.ctrl.state == 100 || c.ctrl.state == 101);
    const std::string before = w.installing_precent_label->GetText();
    const int progress_before = w.installing_progress->GetValue();
    const int boxes_before = boxes_;
    std::string title;
    if (c.box) AnswerBox("confirm_btn", &title);
    // Posted from another thread as the engine does; the join guarantees the post is queued before
    // the pumping below.
    std::thread engine_thread([&] { w.PostInstallCtrl(c.ctrl); });
    engine_thread.join();
    // Pumps until the expected box has been answered, or at once when no box is expected.
    ASSERT_TRUE(ui::RunUntil([&] {
      ui::PumpPending();
      return !c.box || boxes_ > boxes_before;
    }));
    ui::PumpPending();
    EXPECT_EQ(w.installing_precent_label->GetText(), c.text.empty() ? before : c.text);
    EXPECT_EQ(w.installing_progress->GetValue(), c.progress < 0 ? progress_before : c.progress);
    EXPECT_EQ(w.installing_now(), c.installing);
    // The close button hides exactly while the install stage runs.
    EXPECT_EQ(w.close_btn->IsVisible(), !c.installing);
    if (c.colour) {
      EXPECT_EQ(w.installing_precent_label->GetTextColor(), c.colour);
    }
    if (c.box) {
      EXPECT_EQ(title, c.box);
      EXPECT_TRUE(ui::RunUntil([&] { return w.IsClosed(); })) << "the failure box ends the run";
    } else {
      EXPECT_EQ(boxes_, boxes_before);
      EXPECT_FALSE(w.IsClosed()) << "without the flag the window stays on the failure text";
    }
    if (c.colour) {
      // Every failure colour case must also have sent an error report.
      EXPECT_FALSE(Events("qz_error").empty());
    }
    window_.reset();
  }
}

TEST_F(InstallWindowTest, AnotherInstanceShowsItsBoxWithoutParentThenStops) {
  // An empty SDK product and a named one expect different titles and texts for the same state 13.
  for (const char* product : {"", "Keelbox"}) {
    SCOPED_TRACE(product);
    ResetStopOnceForTesting();
    GetGConfig().sdk_product = product;
    TestWindow& w = Open();
    std::string title, content;
    AnswerBox("confirm_btn", &title, &content);
    // After the box is confirmed the window closes without a parent window to hand anything to.
    w.PostInstallCtrl(InstallStateCtrl(13));
    ASSERT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
    EXPECT_EQ(title, std::string(product).empty() ? "下载提示" : "提示");
    EXPECT_EQ(content, std::string(product).empty() ? "检测到有另一安装进程运行中。" : "检测到Pomaro引擎已在运行中，请稍候");
    window_.reset();
  }
}

// ---- the store's app-install states ------------------------------------------------------------------

TEST_F(InstallWindowTest, StoreAppInstallStates) {
  GetGConfig().install_config.app_id = "com.example.farm";
  GetGConfig().ctrl_flags = kCtrlShowProgress;
  GetGConfig().install_config.display_name = "星际农场";
  struct Case {
    // The store's state name; "something else" stands for any name the window does not handle.
    const char* state;
    const char* progress;
    const char* app;
    std::string text;
    int value;
    bool installing;
    bool store_installs;
  } cases[] = {
      {"app_downloading", "0.5", "com.example.farm", "59.00% 正在下载星际农场，请稍候...", 59, false, true},
      {"app_downloading", "0.95", "com.example.farm", "95.90% 正在下载星际农场，请稍候...", 95, true, true},
      {"app_downloading", "not a number", "com.example.farm", "18.00% 正在下载星际农场，请稍候...", 18, false, true},
      {"app_downloading", "inf", "com.example.farm", "18.00% 正在下载星际农场，请稍候...", 18, false, true},
      {"app_downloading", "7", "com.example.farm", "100.00% 正在下载星际农场，请稍候...", 100, true, true},
      {"app_downloading", "-3", "com.example.farm", "18.00% 正在下载星际农场，请稍候...", 18, false, true},
      {"app_downloading", "0.5", "com.example.other", "", -1, false, false},
      {"app_download_complete", "1", "com.example.farm", "100.00% 正在下载星际农场，请稍候...", -1, true, true},
      {"app_installing", "1", "com.example.farm", "正在安装星际农场，请稍候...", 100, true, true},
      {"something else", "1", "com.example.farm", "", -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.progress + " " + c.app);
    ResetStopOnceForTesting();
    TestWindow& w = Open();
    w.SwitchCard(kStartCard, kInstallingCard, false);
    const std::string before = w.installing_precent_label->GetText();
    const int value_before = w.installing_progress->GetValue();
    InstallerAppInstallState s;
    s.app_id = c.app;
    s.state = c.state;
    s.progress = c.progress;
    s.is_installing_engine = false;
    // A short-lived thread posts the state and is joined, so it is queued before the pump.
    std::thread([&] { w.PostAppInstallCtrl(s); }).join();
    ui::PumpPending();
    EXPECT_EQ(w.installing_precent_label->GetText(), c.text.empty() ? before : c.text);
    EXPECT_EQ(w.installing_progress->GetValue(), c.value < 0 ? value_before : c.value);
    EXPECT_EQ(w.installing_now(), c.installing);
    EXPECT_EQ(w.store_installs_app, c.store_installs);
    window_.reset();
  }
}

TEST_F(InstallWindowTest, StoreExitBeforeAnyAppStateIsIgnoredAfterItAsksToQuit) {
  GetGConfig().install_config.app_id = "com.example.farm";
  TestWindow& w = Open();
  w.SwitchCard(kStartCard, kInstallingCard, false);
  InstallerAppInstallState exit_state;
  exit_state.app_id = "com.example.farm";
  exit_state.state = "quenlix_store_exit";
  // Handled directly on the UI thread; the store exits before any app state, so no quit box
  // appears and the window stays open.
  w.OnAppInstallCtrl(exit_state);
  ui::PumpPending();
  EXPECT_EQ(boxes_, 0);
  EXPECT_FALSE(w.IsClosed());

  InstallerAppInstallState downloading = exit_state;
  downloading.state = "app_downloading";
  downloading.progress = "0.2";
  // Once an app state has arrived, the store's exit counts and asks the user whether to quit.
  w.OnAppInstallCtrl(downloading);
  std::string title;
  AnswerBox("cancel_btn", &title);
  w.OnAppInstallCtrl(exit_state);
  // Waits until the one box has been answered and has closed.
  ASSERT_TRUE(ui::RunUntil([&] { return boxes_ == 1 && ui::FindWindow("quenlix_install_messagebox") == 0; }));
  EXPECT_EQ(title, "退出安装");
  EXPECT_FALSE(w.IsClosed()) << "the user chose to stay";
  // The store's exit ends its role as installer even when the user stays.
  EXPECT_FALSE(w.store_installs_app);
}

// ---- disk checks and the install button --------------------------------------------------------------

TEST_F(InstallWindowTest, SpaceLabelsBadgeAndTheButtonOfASpaceCheckedApp) {
  // Only app ids in this comma-separated list need enough space for the install button;
  // com.example.helper is the second.
  platform::SetSetting("install_button.space_checked_apps", "com.example.game,com.example.helper");
  GetGConfig().install_config.app_id = "com.example.helper";
  {
    std::lock_guard lock(drives_->mutex);
    drives_->c_free = 5 * kGiB;  // too little for 20 GiB
  }
  // Refreshed before Open so the window starts with the reduced free space.
  GetGConfig().UpdateDiskInfo();
  TestWindow& w = Open();
  EXPECT_EQ(w.need_space_label->GetText(), "所需剩余空间20.00 GB");
  EXPECT_EQ(w.left_space_label->GetText(), "剩余5.00 GB");
  // The shortage colour; with enough space the label turns 0xFF888888.
  EXPECT_EQ(w.left_space_label->GetTextColor(), 0xFFFF5F5Du);
  EXPECT_FALSE(w.space_enough);
  EXPECT_EQ(w.disk_label->GetText(), "SSD");
  // The SSD badge's padding; the HDD badge uses {4, 0, 0, 3}.
  EXPECT_EQ(w.disk_label->GetTextPadding(), (ui::Edges{8, 0, 0, 3}));

  ASSERT_TRUE(ui::ClickControl(w, "authorize_option"));
  EXPECT_FALSE(w.install_btn->IsEnabled()) << "agreed, but the disk lacks space";

  // Space freed: the next refresh (every 3 s) enables the button.
  {
    std::lock_guard lock(drives_->mutex);
    drives_->c_free = 64 * kGiB;
  }
  // The refresh runs every 3 s of the manual clock: at 2999 ms nothing has changed, one more
  // millisecond triggers it.
  clock_->Advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(w.install_btn->IsEnabled());
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(w.install_btn->IsEnabled());
  // With enough space the label's wording changes as well as its colour.
  EXPECT_EQ(w.left_space_label->GetText(), "可用空间64.00 GB");
  EXPECT_EQ(w.left_space_label->GetTextColor(), 0xFF888888u);

  // Unticking disables it again whatever the space.
  ASSERT_TRUE(ui::ClickControl(w, "authorize_option"));
  EXPECT_FALSE(w.install_btn->IsEnabled());
}

// Counts the calls of the fetcher below across the whole test.
std::atomic<int> g_app_info_requests{0};
std::string UnansweredAppInfo(const std::string&) {
  g_app_info_requests++;
  return std::string();  // the service did not answer
}

TEST_F(InstallWindowTest, TheSpaceRefreshAsksForTheAppDetailsOnlyOnce) {
  GetGConfig().install_config.app_id = "com.example.farm";
  // Empty details make the refresh ask for them, unlike the fixture's "{}".
  GetGConfig().app_info_json.clear();
  SetAppInfoFetcher(&UnansweredAppInfo);
  TestWindow& w = Open();
  // Four refreshes in 12 s of the manual clock; the fetch must still have run only once.
  for (int i = 0; i < 4; ++i) clock_->Advance(std::chrono::milliseconds(3000));
  EXPECT_EQ(g_app_info_requests.load(), 1) << "not again every 3 s on the UI thread";
  EXPECT_EQ(w.need_space_label->GetText(), "所需剩余空间20.00 GB");
  // The fetcher is process-wide, so it is reset before later tests.
  SetAppInfoFetcher(nullptr);
}

TEST_F(InstallWindowTest, OtherAppsNeedOnlyTheAgreement) {
  GetGConfig().install_config.app_id = "com.example.farm";
  {
    std::lock_guard lock(drives_->mutex);
    // 1 GiB is far below the 20 GiB required, yet this app id is not in a space-checked list here.
    drives_->c_free = 1 * kGiB;
  }
  GetGConfig().UpdateDiskInfo();
  TestWindow& w = Open();
  EXPECT_EQ(w.left_space_label->GetText(), "剩余1.00 GB");
  ASSERT_TRUE(ui::ClickControl(w, "authorize_option"));
  EXPECT_TRUE(w.install_btn->IsEnabled());
  EXPECT_EQ(w.install_btn->GetTextPadding(), (ui::Edges{25, 0, 0, 0})) << "an app run's button text moves right";
}

TEST_F(InstallWindowTest, BrowsingForAFolder) {
  const fs::path d_drive = prefix_.dir() / "disk_d";
  fs::create_directories(d_drive);
  // The prefix's dosdevices link makes D: paths resolve to disk_d, so the chosen folder really
  // exists on disk.
  fs::create_symlink(d_drive, prefix_.dir() / "dosdevices" / "d:");
  TestWindow& w = Open(/*with_engine=*/true);
  ASSERT_TRUE(ui::ClickControl(w, "expand_btn"));

  struct Case {
    const char* what;
    std::optional<std::string> chosen;
    std::string fs;
    std::string install_path;  // afterwards
    const char* box;           // content of the refusal box, or none
  } cases[] = {
      {"cancelled", std::nullopt, "NTFS", "C:\\Program Files\\Halvern\\Quenlix", nullptr},
      {"FAT32 drive", "D:\\Games", "FAT32", "C:\\Program Files\\Halvern\\Quenlix",
       "该目录所在的D盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）"},
      {"no drive letter", "\\\\server\\share", "NTFS", "C:\\Program Files\\Halvern\\Quenlix",
       "该目录所在的\\盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）"},
      {"NTFS drive", "D:\\Games", "NTFS", "D:\\Games\\Quenlix", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(drives_->mutex);
      drives_->d_fs = c.fs;
    }
    // The chooser returns the case's folder, or nullopt to act as a cancelled dialog.
    InstallWindow::SetFolderChooserForTesting([&](InstallWindow&) { return c.chosen; });
    const int boxes_before = boxes_;
    std::string content;
    // Only refused folders expect a box, whose content is captured before it is confirmed.
    if (c.box) AnswerBox("confirm_btn", nullptr, &content);
    ASSERT_TRUE(ui::ClickControl(w, "browse_btn"));
    EXPECT_EQ(boxes_, boxes_before + (c.box ? 1 : 0));
    if (c.box) {
      EXPECT_EQ(content, c.box);
    }
    // A refused or cancelled choice keeps the old path; an accepted one gets "\Quenlix" appended,
    // e.g. D:\Games gives D:\Games\Quenlix.
    EXPECT_EQ(w.install_path, c.install_path);
    EXPECT_EQ(w.install_path_edit->GetText(), c.install_path);
  }
  // The accepted folder was created on D:.
  EXPECT_TRUE(fs::is_directory(d_drive / "Games"));
  // The last accepted folder lies on D:, a rotating disk, so the badge, padding and free space
  // follow D:'s facts.
  EXPECT_EQ(w.disk_label->GetText(), "HDD");
  EXPECT_EQ(w.disk_label->GetTextPadding(), (ui::Edges{4, 0, 0, 3}));
  EXPECT_EQ(w.left_space_label->GetText(), "可用空间300.00 GB");

  // The install starts in the chosen folder; the data folder lies beside it.
  w.StartInstall();
  EXPECT_EQ(GetGConfig().install_dir, "D:\\Games\\Quenlix");
  // The data folder is the install folder's parent with QuenlixData, as on C:.
  EXPECT_EQ(GetGConfig().data_dir, "D:\\Games\\QuenlixData");
  w.StopInstallOnce();
  EXPECT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
}

TEST_F(InstallWindowTest, OptionClicksRecordTheNewValueBeforeTheOptionFlips) {
  TestWindow& w = Open();
  ASSERT_TRUE(ui::ClickControl(w, "expand_btn"));
  struct Case {
    const char* option;
    // A member pointer, so one loop can check each option's field in InstallConfig.
    std::optional<uint32_t> InstallConfig::*field;
  } cases[] = {{"start_menu_option", &InstallConfig::create_start_menu_link},
               {"desktop_link_option", &InstallConfig::create_desktop_link},
               {"auto_start_option", &InstallConfig::auto_start_market}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // Each option starts ticked, so the first click records 0 and the second 1.
    for (uint32_t expected : {0u, 1u}) {
      ASSERT_TRUE(ui::ClickControl(w, c.option));
      EXPECT_EQ(GetGConfig().install_config.*c.field, expected);
      EXPECT_EQ(w.FindControl(c.option)->IsSelected(), expected == 1);
      const auto clicks = Events("qz_clck");
      ASSERT_FALSE(clicks.empty());
      EXPECT_EQ(clicks.back().params.at("element_id"), c.option);
      // The click report carries the value after the click, as enable or disable.
      EXPECT_EQ(clicks.back().params.at("setup"), expected ? "enable" : "disable");
    }
  }
}

// ---- posted records ---------------------------------------------------------------------------------

TEST_F(InstallWindowTest, RecordsPostedFromOtherThreadsAreHandledInOrderAndFreedOnce) {
  TestWindow& w = Open();
  // 4 threads of 50 each, two posts apiece: 400 records, the app states for another app being
  // ignored.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kEach; ++i) {
        InstallStateCtrl c(3);
        // The largest percent posted here is 3 * 10 + 49 * 0.1 = 34.9, below 77, so any earlier
        // record handled late would lower the bar.
        c.percent = t * 10 + i * 0.1;
        w.PostInstallCtrl(c);
        InstallerAppInstallState s;
        s.app_id = "not this run's app";
        w.PostAppInstallCtrl(s);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A record posted after all of them is handled last.
  InstallStateCtrl last(3);
  last.percent = 77;
  w.PostInstallCtrl(last);
  ui::PumpPending();
  ASSERT_TRUE(ui::RunUntil([&] { return w.installing_progress->GetValue() == 77; }));
  // Nothing posted earlier arrives after it.
  ui::RunUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(w.installing_progress->GetValue(), 77);

  // A window that is gone: posts fail harmlessly and free their records (the sanitizers watch).
  const ui::WindowHandle gone = w.handle();
  window_.reset();
  ui::PumpPending();
  EXPECT_FALSE(ui::IsWindow(gone));
  // A post to a window that no longer exists fails and returns false.
  EXPECT_FALSE(ui::PostMessage(gone, kMsgInstallCtrl, 0, 0,
                               std::make_unique<ui::Posted<InstallStateCtrl>>(InstallStateCtrl(3))));
}

// ---- the self-update hand-shake -----------------------------------------------------------------------

TEST_F(InstallWindowTest, TheHandOverMessageIsAcceptedOnlyFromTheChildThisRunStarted) {
  TestWindow& w = Open(/*with_engine=*/true);
  const std::string program = std::string(QUENLIX_TEST_BIN_DIR) + "/installer_child";
  // Both children run the same program and post kMsgChildInstaller to this window's handle when
  // told "post".
  fixtures::PipedChild newer({program, std::to_string(w.handle()), std::to_string(kMsgChildInstaller)});
  fixtures::PipedChild stranger({program, std::to_string(w.handle()), std::to_string(kMsgChildInstaller)});
  ASSERT_TRUE(newer.started() && stranger.started());
  ASSERT_EQ(newer.ReadLine(), "ready");
  ASSERT_EQ(stranger.ReadLine(), "ready");
  auto post = [&](fixtures::PipedChild& from) {
    EXPECT_TRUE(from.Write("post\n"));
    EXPECT_EQ(from.ReadLine(), "posted 1");
    // The message is on its way over the window's socket: let the window take it.
    ui::RunUntil([] { return false; }, std::chrono::milliseconds(500));
  };

  // Before the engine started a newer installer, nobody may end the run.
  post(newer);
  EXPECT_EQ(engine_->child_signals.load(), 0);
  EXPECT_FALSE(w.IsClosed());

  // The engine started `newer`: another process is still refused.
  engine_->SetChildInstallerPid(static_cast<uint32_t>(newer.pid()));
  post(stranger);
  EXPECT_EQ(engine_->child_signals.load(), 0);
  EXPECT_FALSE(w.IsClosed());

  // The started child: the engine hears it and the window closes about a second later.
  post(newer);
  ASSERT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
  EXPECT_EQ(engine_->child_signals.load(), 1);
  // Closing their input ends the children, each with exit code 0.
  for (auto* child : {&newer, &stranger}) {
    child->CloseInput();
    EXPECT_EQ(child->Wait(), 0);
  }
}

TEST_F(InstallWindowTest, TheChildTellsItsParentOnce) {
  // The parent: a window of another class in this process stands for the older installer's window.
  struct Parent : ui::Window {
    bool HandleMessage(ui::Message& m) override {
      if (m.id == kMsgChildInstaller) received++;
      return true;
    }
    int received = 0;
  } parent;
  ui::Window::Options po;
  po.class_name = "quenlix_install_parent";
  ASSERT_TRUE(parent.CreateFromText(po, "<Window size=\"100,50\"><VerticalLayout/></Window>"));

  // The installer sends its notice to this handle; it is cleared at the end for later tests.
  GetGConfig().parent_installer_window_handle = parent.handle();
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    GetGConfig().disable_self_update = disabled;
    TestWindow& w = Open();
    w.NotifyParentInstaller();
    ui::PumpPending();
    // The count is cumulative: 0 after the run with self-update enabled, 1 after the run with it
    // disabled, so only the latter sends the notice.
    ASSERT_TRUE(ui::RunUntil([&] { return parent.received == (disabled ? 1 : 0); }));
    window_.reset();
  }
  GetGConfig().parent_installer_window_handle = 0;
}

// ---- keyboard and pictures -------------------------------------------------------------------------

TEST_F(InstallWindowTest, TheWindowWorksWithTheKeyboardAlone) {
  TestWindow& w = Open(/*with_engine=*/true);
  // The window must have the keyboard before Tab can move focus within it.
  ui::BringWindowToFront(w.handle());
  ui::PumpPending();
  // Tab to the agreement, Space ticks it; Tab on to the install button, Enter starts the run.
  auto focus_to = [&](ui::Control* target) {
    // Tabs forward at most 40 times, so a control that never takes focus fails instead of looping.
    for (int i = 0; i < 40 && w.FocusedControl() != target; ++i) ui::MoveFocus(w, true);
    return w.FocusedControl() == target;
  };
  ui::Control* authorize = w.FindControl("authorize_option");
  ASSERT_TRUE(focus_to(authorize));
  ASSERT_TRUE(ui::ActivateFocus(w));
  EXPECT_TRUE(authorize->IsSelected());
  ASSERT_TRUE(focus_to(w.install_btn));
  ASSERT_TRUE(ui::ActivateFocus(w));
  // A button pressed by key shows itself pressed for a moment before it clicks.
  EXPECT_TRUE(ui::RunUntil([&] { return w.card_state.id == kInstallingCard; }));
  w.StopInstallOnce();
  EXPECT_TRUE(ui::RunUntil([&] { return w.IsClosed(); }));
}

TEST_F(InstallWindowTest, PicturesOfTheCards) {
  GetGConfig().ctrl_flags = kCtrlShowProgress;
  TestWindow& w = Open();
  // Each picture waits for the resize of the preceding switch to land first.
  Settle();
  ui_test::CheckPicture(w, prefix_.dir(), "window_start_card", QUENLIX_REFERENCE_DIR);

  ASSERT_TRUE(ui::ClickControl(w, "authorize_option"));
  ASSERT_TRUE(ui::ClickControl(w, "expand_label"));
  Settle();
  ui_test::CheckPicture(w, prefix_.dir(), "window_custom_install_card", QUENLIX_REFERENCE_DIR);

  w.SwitchCard(kCustomInstallCard, kInstallingCard, false);
  // Without downloaded carousel pictures the card shows the skin's first one.
  w.FindControl("display_card")->SetBkImage("img/carousel_0.png");
  InstallStateCtrl c(3);
  c.component_type = 1;
  c.percent = 50;
  // Called directly on the UI thread, so the text and bar are set before Settle.
  w.OnInstallCtrl(c);
  Settle();
  ui_test::CheckPicture(w, prefix_.dir(), "window_installing_card", QUENLIX_REFERENCE_DIR);

  GetGConfig().SetError(InstErrorCode::DownloadFailed);
  // With the error set, state 100 shows the failure text in the failure colour.
  w.OnInstallCtrl(InstallStateCtrl(100));
  Settle();
  ui_test::CheckPicture(w, prefix_.dir(), "window_failed_card", QUENLIX_REFERENCE_DIR);
}

}  // namespace
