// The front-end frame and the silent front end, with engines that end, fail, wait for the stop or
// ignore it: the run's end wakes the silent front end, a stop request wakes it too, the stop task runs
// once per process, a stuck engine is given up after its grace time, the store's and the SDK's commands
// are filtered, and the shortcuts follow a successful run only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <sstream>

#include "common/log/install_logger.h"
#include "common/product/multi_inst.h"
#include "config/global_config.h"
#include "fixtures/temp_prefix.h"
#include "install_report/install_events.h"
#include "platform/prefix.h"
#include "wrapper/install_wrapper.h"
#include "front_end_state.h"

namespace {

using namespace std::chrono_literals;

enum class Behaviour {
  kComplete,     // ends well and says so
  kFail,         // ends with a download failure and says so
  kWaitForStop,  // runs until stopped, then ends as cancelled without a word to the front end
  kIgnoreStop,   // runs until the test lets it go, whatever the stop says
};

class FakeEngine : public InstallImpl {
 public:
  FakeEngine(std::weak_ptr<IInstallNotify> notify, Behaviour behaviour)
      : InstallImpl(std::move(notify)), behaviour_(behaviour) {}

  InstErrorCode Main() override {
    Signal(started_);
    switch (behaviour_) {
      case Behaviour::kComplete:
        SetFinalState(InstallStateCode::Complete);
        Post(InstallStateCtrl(static_cast<int32_t>(InstallStateCode::Complete)));
        break;
      case Behaviour::kFail:
        GetGConfig().SetError(InstErrorCode::DownloadFailed);
        SetFinalState(InstallStateCode::Error);
        Post(InstallStateCtrl(static_cast<int32_t>(InstallStateCode::Error)));
        break;
      case Behaviour::kWaitForStop:
        WaitFor(stopped_);
        GetGConfig().SetError(InstErrorCode::Cancelled);
        SetFinalState(InstallStateCode::Cancelled);
        break;
      case Behaviour::kIgnoreStop:
        WaitFor(released_);
        break;
    }
    Signal(ended_);
    return InstErrorCode::Success;
  }
  void Stop() override {
    ++stops;
    Signal(stopped_);
  }
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }

  void Release() { Signal(released_); }
  bool WaitStarted() { return WaitFor(started_, 30s); }
  bool WaitEnded() { return WaitFor(ended_, 30s); }

  std::atomic<int> stops{0}, pauses{0}, resumes{0};

 private:
  void Signal(bool& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    cv_.notify_all();
  }
  bool WaitFor(bool& flag, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return flag; });
  }

  const Behaviour behaviour_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false, stopped_ = false, released_ = false, ended_ = false;
};

class InstallWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    front_end::ResetProcessState();
    GConfig& g = GetGConfig();
    saved_config_ = g.install_config;
    saved_sdk_product_ = g.sdk_product;
    saved_action_ = g.install_action;
    g.install_config.app_id = "com.example.app";
    g.install_config.create_desktop_link = 1;
    g.install_config.create_start_menu_link = 1;
    g.install_config.pullup_type = 0;
    g.sdk_product = "Keelbox";
    g.install_action = 0;
    g.SetResult(RunResult{});
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    SetReportSinkForTesting([this](const std::string& name, const ReportParams& params) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(name == "common_action" ? name + ":" + params.at("state") : name);
    });
  }
  void TearDown() override {
    SetReportSinkForTesting({});
    GConfig& g = GetGConfig();
    g.install_config = saved_config_;
    g.sdk_product = saved_sdk_product_;
    g.install_action = saved_action_;
    g.SetResult(RunResult{});
    ResetStopOnceForTesting();
    ResetStorePredicatesForTesting();
    MultiInst::Instance().ResetForTesting();
  }

  // A silent front end with its engine, as the program makes them.
  std::pair<std::shared_ptr<InstallSilent>, std::shared_ptr<FakeEngine>> Make(Behaviour behaviour) {
    auto front = std::make_shared<InstallSilent>();
    auto engine = std::make_shared<FakeEngine>(front, behaviour);
    front->SetEngine(engine);
    return {front, engine};
  }

  // Exec on a thread of its own, so that a front end that never wakes fails the test instead of hanging it.
  static bool ExecWithin(InstallSilent& front, std::chrono::seconds limit) {
    auto done = std::async(std::launch::async, [&front] { front.Exec(); });
    if (done.wait_for(limit) == std::future_status::ready) return true;
    front.StopInstallOnce();
    ADD_FAILURE() << "Exec did not return";
    return done.wait_for(60s) == std::future_status::ready;
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  int Count(const std::string& name) {
    const auto events = Events();
    return static_cast<int>(std::count(events.begin(), events.end(), name));
  }

  size_t Shortcuts(platform::KnownFolder folder) const {
    const auto host = platform::ToHostPath(platform::KnownFolderPath(folder));
    size_t n = 0;
    std::error_code ec;
    if (!host || !std::filesystem::is_directory(*host, ec)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(*host, ec)) n += entry.path().extension() == ".lnk";
    return n;
  }

  fixtures::TempPrefix prefix_;
  InstallConfig saved_config_;
  std::string saved_sdk_product_;
  int32_t saved_action_ = 0;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(InstallWrapperTest, SilentRunEndsWithTheEngineAndMakesShortcutsOnlyAfterSuccess) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    int32_t install_action;
    int32_t error_code;
    bool shortcuts;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"success", Behaviour::kComplete, 0, 0, true, {"common_action:start", "common_action:complete"}},
      {"failure", Behaviour::kFail, 0, 2, false, {"common_action:start", "qz_error"}},
      {"download only", Behaviour::kComplete, 1, 0, false, {"common_action:start", "common_action:complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fixtures::TempPrefix prefix;
    SetUp();
    GetGConfig().install_action = c.install_action;
    auto [front, engine] = Make(c.behaviour);
    ASSERT_TRUE(ExecWithin(*front, 60s));
    EXPECT_TRUE(engine->WaitEnded());
    EXPECT_EQ(GetGConfig().error_code(), c.error_code);
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(Shortcuts(platform::KnownFolder::kDesktop), c.shortcuts ? 1u : 0u);
    EXPECT_EQ(Shortcuts(platform::KnownFolder::kCommonPrograms), c.shortcuts ? 1u : 0u);
    EXPECT_TRUE(front->stop_requested());
  }
}

TEST_F(InstallWrapperTest, StopRequestWakesTheSilentRunAndTheStopTaskRunsOnce) {
  auto [front, engine] = Make(Behaviour::kWaitForStop);
  auto exec = std::async(std::launch::async, [f = front] { f->Exec(); });
  ASSERT_TRUE(engine->WaitStarted());
  // The SDK's stop, twice from two threads at once, then the front end's own at the end of Exec.
  InstallCtrl stop{2, std::string("com.example.app"), std::string("Keelbox")};
  std::thread a([&] { front->OnUserInstallCtrl(stop); });
  std::thread b([&] { front->OnUserInstallCtrl(stop); });
  a.join();
  b.join();
  // The engine ends without telling the front end: the stop request alone must wake Exec.
  ASSERT_EQ(exec.wait_for(30s), std::future_status::ready) << "the silent run did not wake";
  EXPECT_EQ(engine->stops.load(), 1);
  EXPECT_TRUE(engine->WaitEnded());
  EXPECT_EQ(GetGConfig().error_code(), 102);
  EXPECT_EQ(Shortcuts(platform::KnownFolder::kDesktop), 0u);
  front->StopInstallOnce();
  EXPECT_EQ(engine->stops.load(), 1);
}

TEST_F(InstallWrapperTest, EngineThatIgnoresTheStopIsGivenUpAfterItsGraceTime) {
  struct Case {
    int32_t error_before;
    int32_t error_after;
    int qz_errors;
  };
  // The log names the code the run had when it was given up.
  InstallLogger::Instance().OpenOnce("wrapper_test", std::ios::app);
  const std::string log = InstallLogger::Instance().host_path();
  auto logged = [&log](const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      std::ifstream in(log);
      std::stringstream s;
      s << in.rdbuf();
      if (s.str().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  for (const Case c : {Case{0, 103, 1}, Case{102, 103, 1}, Case{2, 2, 0}}) {
    SCOPED_TRACE(c.error_before);
    ResetStopOnceForTesting();
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    auto [front, engine] = Make(Behaviour::kIgnoreStop);
    auto exec = std::async(std::launch::async, [f = front] { f->Exec(); });
    ASSERT_TRUE(engine->WaitStarted());
    GetGConfig().SetError(static_cast<InstErrorCode>(c.error_before));
    const auto begin = std::chrono::steady_clock::now();
    front->StopInstallOnce();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, kEngineStopWait);
    ASSERT_EQ(exec.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(GetGConfig().error_code(), c.error_after);
    EXPECT_EQ(Count("qz_error"), c.qz_errors);
    EXPECT_TRUE(logged(fmt::format("install_task exit, error_code: {}\n", c.error_before)));
    // The thread was let go, not joined: the engine still runs, and the front end can go.
    front.reset();
    engine->Release();
    EXPECT_TRUE(engine->WaitEnded());
  }
}

TEST_F(InstallWrapperTest, CommandsOfOtherAppsOrProductsAreIgnored) {
  struct Case {
    const char* name;
    InstallCtrl ctrl;
    int pauses, resumes, stops;
  };
  const Case cases[] = {
      {"pause", {1, "com.example.app", "Keelbox"}, 1, 0, 0},
      {"resume", {0, "com.example.app", "Keelbox"}, 0, 1, 0},
      {"stop", {2, "com.example.app", "Keelbox"}, 0, 0, 1},
      {"unknown code", {7, "com.example.app", "Keelbox"}, 0, 0, 0},
      {"other app", {1, "com.example.other", "Keelbox"}, 0, 0, 0},
      {"other product", {1, "com.example.app", "Other"}, 0, 0, 0},
      {"no source while a product is set", {2, "com.example.app", std::nullopt}, 0, 0, 0},
      {"no app id", {1, std::nullopt, "Keelbox"}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetStopOnceForTesting();
    auto [front, engine] = Make(Behaviour::kIgnoreStop);
    front->OnUserInstallCtrl(c.ctrl);
    EXPECT_EQ(engine->pauses.load(), c.pauses);
    EXPECT_EQ(engine->resumes.load(), c.resumes);
    EXPECT_EQ(engine->stops.load(), c.stops);
  }
  // Before an engine is set nothing is executed (and nothing breaks).
  ResetStopOnceForTesting();
  InstallSilent bare;
  bare.OnUserInstallCtrl({2, "com.example.app", "Keelbox"});
  EXPECT_FALSE(bare.stop_requested());
}

TEST_F(InstallWrapperTest, WindowFactoryMakesTheWindowedFrontEnd) {
  EXPECT_EQ(MakeWindowFrontEnd(), nullptr);
  auto made = std::make_shared<InstallSilent>();
  SetWindowFrontEndFactory([made] { return made; });
  EXPECT_EQ(MakeWindowFrontEnd(), made);
  SetWindowFrontEndFactory({});
  EXPECT_EQ(MakeWindowFrontEnd(), nullptr);
}

}  // namespace
