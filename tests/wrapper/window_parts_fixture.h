// What the tests of the installer window's carousel and completion share: a fresh prefix with the
// product's paths and the program's skin, a manual clock for the window's timers, dialogs that report
// into a list, a window whose protected parts the tests may read, message boxes answered as they show,
// and the store client as a real program (store_standin_child) that the hand-over starts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "config/global_config.h"
#include "fixtures/temp_prefix.h"
#include "fixtures/test_util.h"
#include "install_report/install_events.h"
#include "platform/file.h"
#include "platform/prefix.h"
#include "platform/resources.h"
#include "ui/test_driver.h"
#include "wrapper/install_window.h"
#include "wrapper/message_box.h"
#include "../ui/ui_test_env.h"
#include "front_end_state.h"

namespace window_parts {

namespace fs = std::filesystem;

class PartsWindow : public InstallWindow {
 public:
  PartsWindow() {
    hooks_.uninstall = [this] { ++uninstalls; };
  }
  using InstallWindow::app_icon_path;
  using InstallWindow::app_install_name_label;
  using InstallWindow::app_install_tips_label;
  using InstallWindow::app_label;
  using InstallWindow::app_logo_card;
  using InstallWindow::card_state;
  using InstallWindow::carousel_btns;
  using InstallWindow::carousel_index;
  using InstallWindow::display_card;
  using InstallWindow::env_check_handled;
  using InstallWindow::env_check_poll;
  using InstallWindow::installing_precent_label;
  using InstallWindow::installing_progress;
  using InstallWindow::main_logo_card;
  using InstallWindow::store_exit_thread;
  using InstallWindow::store_installs_app;
  bool installing_now() const { return installing(); }
  int uninstalls = 0;
};

// One start of the store client: its user id and arguments.
struct StoreStart {
  uint32_t uid = 0;
  std::vector<std::string> args;
  // The link after "--pseudo-protocol"; empty without one.
  std::string Link() const {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--pseudo-protocol") return args[i + 1];
    }
    return {};
  }
};

class WindowPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    front_end::ResetProcessState();
    ASSERT_TRUE(front_end::UseProgramSkin());
    DialogActions dialogs = front_end::QuietDialogActions();
    dialogs.report_exposure = [this](bool begin, std::string_view card, std::string_view source) {
      if (begin) Record("box " + std::string(card) + "<-" + std::string(source));
    };
    SetDialogActions(dialogs);
    SetReportSinkForTesting([](const std::string&, const ReportParams&) {});
    clock_ = std::make_shared<ui::ManualClock>();
    ui::SetDefaultTimerClock(clock_);
    SetStoreExitWatchTimingForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(50));

    GConfig& g = GetGConfig();
    g.install_config = InstallConfig{};
    g.install_config.pullup_type = 0;  // no pull-up link at the end unless a test asks for one
    g.ctrl_flags = 0;
    g.install_ui = 0;
    g.sdk_product.clear();
    g.continue_task_count = 0;
    g.carousel_images.clear();
    g.app_specific_install = false;
    g.use_outer_resource = false;
    g.app_info_json = "{}";
    g.install_json.clear();
    g.install_json_copy.clear();
    g.SetResult(RunResult{});

    // An installed product has its data folder (the default one here; the continue-install task lives
    // there).
    ASSERT_EQ(platform::CreateFolders("C:\\QuenlixData"), platform::ERROR_SUCCESS);
    // The hand-over starts the store as the desktop user, who must reach the program and the output.
    platform::SetSetting("process.desktop_user", "nobody");
    for (fs::path p = prefix_.dir(); p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    out_dir_ = prefix_.Host("C:\\store_out");
    fs::create_directories(out_dir_);
    ::chmod(out_dir_.c_str(), 0777);
    store_out_ = std::make_unique<fixtures::ScopedEnv>("STORE_OUT", (out_dir_ / "starts.jsonl").string());
  }

  void TearDown() override {
    window_.reset();
    ui::PumpPending();
    store_out_.reset();
    ui::SetDefaultTimerClock(nullptr);
    SetStoreExitWatchTimingForTesting(std::chrono::seconds(5), std::chrono::seconds(5));
    SetReportSinkForTesting({});
    ResetDialogActions();
    ui::Resources::Clear();
    GetGConfig().install_config = InstallConfig{};
    GetGConfig().ctrl_flags = 0;
    GetGConfig().carousel_images.clear();
    GetGConfig().use_outer_resource = false;
    GetGConfig().app_specific_install = false;
    MultiInst::Instance().ResetForTesting();
    ResetStorePredicatesForTesting();
  }

  // The store client of `version` in its versioned folder; `installed` also makes the product count as
  // installed at that version (its main program beside it, the version registered).
  void PlaceStore(const std::string& version, bool installed) {
    auto& mi = MultiInst::Instance();
    const std::string key = mi.GetRegistryKey(kModuleApplication);
    ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, key, "Version", version));
    const fs::path folder = prefix_.Host(mi.GetModuleDir(kModuleApplication, true)) / version;
    fs::create_directories(folder);
    // A store started by an earlier case may still run from there.
    fs::copy_file(std::string(QUENLIX_TEST_BIN_DIR) + "/store_standin_child", folder / "QuenlixStore.exe",
                  fs::copy_options::skip_existing);
    for (fs::path p = folder; p != prefix_.dir(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    fs::remove(folder / "Quenlix.exe");
    if (installed) {
      std::ofstream(folder / "Quenlix.exe") << "main program";
      ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, mi.base_key(), "Version", version));
    }
    ResetStorePredicatesForTesting();
  }

  // The store's starts so far, after waiting until there are at least `n`.
  std::vector<StoreStart> StoreStarts(size_t n) {
    std::vector<StoreStart> starts;
    ui::RunUntil(
        [&] {
          starts.clear();
          std::ifstream in(out_dir_ / "starts.jsonl");
          for (std::string line; std::getline(in, line);) {
            try {
              auto j = nlohmann::json::parse(line);
              starts.push_back({j["uid"].get<uint32_t>(), j["args"].get<std::vector<std::string>>()});
            } catch (const nlohmann::json::exception&) {
              // a line still being written
            }
          }
          return starts.size() >= n;
        },
        std::chrono::seconds(20));
    return starts;
  }

  // A window, created and shown, on `card`.
  PartsWindow& Open(const char* card) {
    window_ = std::make_shared<PartsWindow>();
    ui::Window::Options o;
    o.class_name = InstallWindow::kWindowClassName;
    o.title = "HalvernPomaro";
    EXPECT_TRUE(window_->ui::Window::Create(o, InstallWindow::kSkinFile));
    window_->card_state = {card, false};
    window_->Show();
    EXPECT_TRUE(ui::RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->gtk_window())); }));
    return *window_;
  }

  // Clicks `button` of the next message box once it shows, after `look` has seen the box.
  void AnswerBox(const char* button, std::function<void(ui::Window&)> look = {}) {
    box_button_ = button;
    box_look_ = std::move(look);
    g_timeout_add(20, [](gpointer self) -> gboolean {
      auto* t = static_cast<WindowPartsTest*>(self);
      ui::Window* box = ui::FromHandle(ui::FindWindow("quenlix_install_messagebox"));
      if (!box || !gtk_widget_get_mapped(GTK_WIDGET(box->gtk_window()))) return G_SOURCE_CONTINUE;
      t->Record(std::string("title ") + box->FindControl("title_label")->GetText());
      if (t->box_look_) t->box_look_(*box);
      ui::ClickControl(*box, t->box_button_);
      return G_SOURCE_REMOVE;
    }, this);
  }

  void Record(const std::string& what) {
    std::lock_guard lock(record_mutex_);
    records_.push_back(what);
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(record_mutex_);
    return records_;
  }

  fixtures::TempPrefix prefix_;
  std::shared_ptr<ui::ManualClock> clock_;
  std::shared_ptr<PartsWindow> window_;
  fs::path out_dir_;
  std::unique_ptr<fixtures::ScopedEnv> store_out_;
  const char* box_button_ = "";
  std::function<void(ui::Window&)> box_look_;
  std::mutex record_mutex_;
  std::vector<std::string> records_;  // guarded by record_mutex_: boxes shown and their titles
};

}  // namespace window_parts
