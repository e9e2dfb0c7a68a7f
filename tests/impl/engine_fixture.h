// What the engine tests share: a fresh prefix with the product's paths, the process-wide configuration
// put back to a new run, a front end that records what it is given, the events the run reports, and
// component archives made by 7zz with a real setup program in them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/hash_util.h"
#include "common/product/multi_inst.h"
#include "fixtures/temp_prefix.h"
#include "impl/install_impl.h"
#include "install_report/install_events.h"
#include "platform/prefix.h"

namespace engine_test {

namespace fs = std::filesystem;

// A front end that keeps every record it is given.
class RecordingNotify : public IInstallNotify {
 public:
  // Each record is appended under the mutex because engine and bus handlers can post from threads
  // other than the test's own.
  void PostInstallCtrl(const InstallStateCtrl& ctrl) override {
    std::lock_guard lock(mutex_);
    ctrls_.push_back(ctrl);
  }
  void PostAppInstallCtrl(const InstallerAppInstallState& state) override {
    std::lock_guard lock(mutex_);
    app_states_.push_back(state);
  }
  void OnInstallerParams(const InstallerParams& params) override {
    std::lock_guard lock(mutex_);
    params_.push_back(params);
  }
  // The On… install and app-state callbacks are dropped, so ctrls() and app_states() hold only
  // what was posted, and a test counting them sees only the Post… calls.
  void OnInstallCtrl(const InstallStateCtrl&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override {
    std::lock_guard lock(mutex_);
    user_ctrls_.push_back(ctrl);
  }
  // Returns whatever the test stored in window_, which is 0 unless it was set.
  NotifyWindowHandle GetNotifyWindow() override { return window_; }

  // Each accessor returns a copy taken under the lock, so a test can poll it while handlers are
  // still appending.
  std::vector<InstallStateCtrl> ctrls() {
    std::lock_guard lock(mutex_);
    return ctrls_;
  }
  // Keeps only the state of each control, in the order they were posted, so a test can compare the
  // whole sequence with one vector.
  std::vector<int32_t> states() {
    std::lock_guard lock(mutex_);
    std::vector<int32_t> out;
    for (const auto& c : ctrls_) out.push_back(c.state);
    return out;
  }
  std::vector<InstallCtrl> user_ctrls() {
    std::lock_guard lock(mutex_);
    return user_ctrls_;
  }
  std::vector<InstallerAppInstallState> app_states() {
    std::lock_guard lock(mutex_);
    return app_states_;
  }
  std::vector<InstallerParams> params() {
    std::lock_guard lock(mutex_);
    return params_;
  }
  // This is public so a test can choose the handle that GetNotifyWindow returns.
  NotifyWindowHandle window_ = 0;

 private:
  std::mutex mutex_;
  std::vector<InstallStateCtrl> ctrls_;
  std::vector<InstallerAppInstallState> app_states_;
  std::vector<InstallCtrl> user_ctrls_;
  std::vector<InstallerParams> params_;
};

// Holds one report of the run, as captured by the sink that SetUp installs.
struct Event {
  std::string name;
  ReportParams params;
};

// Puts the process-wide configuration back to a new run.
inline void ResetRun() {
  // Every field is set again here because the configuration lives for the whole process and an
  // earlier test may have changed it. The directories are the product's Windows paths; the fixture
  // turns them into host paths through prefix_.Host.
  GConfig& g = GetGConfig();
  g.SetResult(RunResult{});
  g.install_config = InstallConfig{};
  g.install_action = 0;
  g.sdk_product.clear();
  g.install_ui = 0;
  g.ctrl_flags = 0;
  g.full_install = false;
  g.engine_type = 0;
  g.disable_self_update = true;
  g.show_install_tips = false;
  g.install_json.clear();
  g.rid.clear();
  g.app_specific_install = false;
  g.install_dir = "C:\\Program Files\\Halvern\\Quenlix";
  g.data_dir = "C:\\Program Files\\Halvern\\QuenlixData";
  g.component_dir = "C:\\Program Files\\Halvern\\QuenlixData\\Component";
  // start_time and duration_time are atomics, so they are reset with store.
  g.start_time.store(0);
  g.duration_time.store(0);
  SetExperimentId("");
  ResetStorePredicatesForTesting();
}

// Short waits for the steps that wait about 5 s in the product.
inline void ShortWaits(InstallImpl& engine) {
  // Two file checks and 50 ms pauses make the failing paths end in well under a second instead of
  // seconds.
  engine.timing().file_checks = 2;
  engine.timing().file_check_pause = std::chrono::milliseconds(50);
  engine.timing().retry_pause = std::chrono::milliseconds(50);
  engine.timing().child_signal_wait = std::chrono::milliseconds(500);
  engine.timing().version_write_pause_ms = 10;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The multi-instance state is reset and then set up again for the installer executable, since
    // it is shared across the process.
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\QuenlixInstaller.exe");
    ResetRun();
    // The sink locks events_mutex_ because reports can come from engine threads. TearDown clears
    // the sink so it never calls into a finished fixture.
    SetReportSinkForTesting([this](const std::string& name, const ReportParams& params) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({name, params});
    });
    notify_ = std::make_shared<RecordingNotify>();
    work_ = prefix_.Host("C:\\work");
    fs::create_directories(work_);
  }
  void TearDown() override { SetReportSinkForTesting({}); }

  std::vector<Event> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Counts exact name matches; for example, reports named a, b and a give 2 for "a".
  int CountEvents(const std::string& name) {
    int n = 0;
    for (const auto& e : events()) n += e.name == name;
    return n;
  }

  // Builds a component archive in the download folder and returns the component that names it.
  // `store_client` adds the key files of the store client; `setup_exit` is the setup program's exit code.
  data::Component MakeComponent(const std::string& name, ComponentType type, bool key_files = true,
                                int setup_exit = 0) {
    const fs::path src = work_ / ("src_" + name);
    fs::create_directories(src / "resources" / "icon");
    fs::copy_file(std::string(QUENLIX_TEST_BIN_DIR) + "/setup_child", src / "Setup.exe",
                  fs::copy_options::overwrite_existing);
    // A file is written only for a non-zero exit code; with 0 there is no exit_code.txt.
    if (setup_exit != 0) std::ofstream(src / "exit_code.txt") << setup_exit;
    std::ofstream(src / "payload.txt") << "payload of " << name;
    if (key_files) {
      std::ofstream(src / "QuenlixLauncher.exe") << "launcher";
      std::ofstream(src / "Uninstall.exe") << "uninstaller";
      std::ofstream(src / "resources" / "icon" / "apk.ico") << "icon";
    }
    const fs::path archive = prefix_.Host(GetGConfig().component_dir) / (name + ".7z");
    fs::create_directories(archive.parent_path());
    // The old archive is removed first because 7zz a adds to an existing archive instead of
    // replacing it.
    fs::remove(archive);
    // The command archives "." from inside src, so the entries carry no src_ folder. The paths are
    // in single quotes for the shell.
    const std::string cmd = "cd '" + src.string() + "' && 7zz a -mx1 '" + archive.string() + "' . >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    data::Component c;
    c.name = name;
    c.type = type;
    c.url = "https://127.0.0.1:1/" + name + ".7z";
    // An unreadable archive gives an empty md5 instead of stopping the helper.
    c.md5 = Md5OfHostFile(archive).value_or("");
    c.size = fs::file_size(archive);
    c.version = "1.0.0.1";
    return c;
  }
  // The path is data_dir/Component/name; ResetRun sets component_dir to that same Component
  // folder.
  fs::path ComponentHostFolder(const std::string& name) {
    return prefix_.Host(GetGConfig().data_dir) / "Component" / name;
  }
  // Reads the whole file, or gives an empty string if the file is missing.
  std::string SetupArgs(const std::string& name) {
    std::ifstream in(ComponentHostFolder(name) / "setup_args.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // prefix_ is built with the fixture, before SetUp runs, so each test gets a prefix of its own.
  fixtures::TempPrefix prefix_;
  fs::path work_;
  std::shared_ptr<RecordingNotify> notify_;
  std::mutex events_mutex_;
  std::vector<Event> events_;
};

}  // namespace engine_test
