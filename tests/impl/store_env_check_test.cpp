// The store environment check against a store that answers: a peer process named QuenlixStore.exe on
// the bus as the store (10001), answering the state query with replies the test scripts.
#include <spawn.h>

#include <functional>
#include <thread>

#include "common/log/install_logger.h"
#include "fixtures/install_log.h"
#include "engine_fixture.h"
#include "ipc/child_util.h"
#include "ipc/ipc_manager.h"
#include "tool/store_env_check.h"

extern char** environ;

namespace engine_test {
namespace {

using nlohmann::json;

int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

class StoreEnvCheckTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The bus of a process lives in the prefix it started in; ctest runs each case in a process of its
    // own.
    static const std::filesystem::path first_prefix = prefix_.dir();
    if (first_prefix != prefix_.dir()) GTEST_SKIP() << "run each case in a process of its own (ctest does)";
    InstallLogger::Instance().Open("env_check_test", std::ios::trunc);
    ipc::Initialize(10008);
    LastEnvCheckRunningTime().store(0);
  }
  void TearDown() override {
    StopStore();
    SetEnvCheckTimingForTesting({});
    InstallLogger::Instance().Close();
    EngineTest::TearDown();
  }

  // Starts the store with its replies to the state query, and waits until it is on the bus.
  void StartStore(const json& replies) {
    const fs::path exe = work_ / "QuenlixStore.exe";
    fs::copy_file(std::string(QUENLIX_TEST_BIN_DIR) + "/engine_peer_child", exe, fs::copy_options::overwrite_existing);
    const std::vector<std::string> args = {exe.string(), "store", replies.dump(), Count().string(),
                                           (work_ / "stop").string()};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&store_, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // The store writes its count of answers, 0, once it answers.
    ASSERT_TRUE(test_util::WaitUntil([&] { return fs::exists(Count()); }, std::chrono::seconds(20)));
  }
  void StopStore() {
    if (store_ <= 0) return;
    std::ofstream(work_ / "stop") << "";
    EXPECT_EQ(test_util::WaitChild(store_, std::chrono::seconds(30)), 0);
    store_ = -1;
  }
  fs::path Count() { return work_ / "answered.txt"; }
  int Answered() {
    std::ifstream in(Count());
    int n = 0;
    in >> n;
    return n;
  }
  std::string TakeLog() { return fixtures::TakeInstallLog("env_check_test"); }

  pid_t store_ = -1;
};

TEST_F(StoreEnvCheckTest, ChecksReadTheStoresReplyAndTheAgeOfItsLastRunningMessage) {
  const json state_only = {{"state", true}};
  const json loaded = {{"state", true}, {"webview_loaded", true}};
  const json bad_type = {{"state", true}, {"webview_loaded", "yes"}};
  const json stopped = {{"state", false}};
  const auto now = [] { return SteadyNs(std::chrono::steady_clock::now()); };
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    json reply;
    bool webview;  // which check: IsWebviewReady, else IsEnvironmentCheckWorking
    std::function<int64_t()> last_running;
    bool result;
    const char* log;
  } cases[] = {
      {"web view loaded", loaded, true, [] { return 0; }, true, nullptr},
      {"no webview_loaded", state_only, true, [] { return 0; }, false, "query store state failed. value invalid"},
      {"webview_loaded a text", bad_type, true, [] { return 0; }, false, "query store json failed"},
      {"state not a boolean", json{{"state", 1}, {"webview_loaded", true}}, true, [] { return 0; }, false,
       "query store json failed"},
      {"running, message 1 s old", state_only, false, [&] { return now() - 1'000'000'000; }, true, nullptr},
      {"running, message 3.5 s old", state_only, false, [&] { return now() - 3'500'000'000; }, false,
       "query store state failed. timestamp not match"},
      {"running, no message yet", state_only, false, [] { return 0; }, false,
       "query store state failed. timestamp not match"},
      {"not running", stopped, false, [&] { return now(); }, false, "query store state failed. value invalid"},
      {"no object", json::array({true}), false, [&] { return now(); }, false, "query store state failed. value invalid"},
  };
  SetEnvCheckTimingForTesting({std::chrono::milliseconds(10), std::chrono::seconds(5)});
  json replies = json::array();
  for (const auto& c : cases) replies.push_back(c.reply);
  StartStore(replies);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LastEnvCheckRunningTime().store(c.last_running());
    TakeLog();
    EXPECT_EQ(c.webview ? IsWebviewReady() : IsEnvironmentCheckWorking(), c.result);
    if (c.log) {
      EXPECT_NE(TakeLog().find(std::string("]: ") + c.log + "\n"), std::string::npos);
    }
  }
  EXPECT_EQ(Answered(), static_cast<int>(replies.size()));
}

// One successful check resets the count of failures: the time-out needs 16 failures in a row.
TEST_F(StoreEnvCheckTest, PollTimesOutOnlyAfterSixteenFailuresInARow) {
  SetEnvCheckTimingForTesting({std::chrono::milliseconds(10), std::chrono::seconds(5)});
  // The store's check keeps running: its result-1 messages keep arriving.
  std::jthread running([](std::stop_token stop) {
    RecordingNotify sink;
    while (!stop.stop_requested()) {
      HandleCheckEnvironmentMsg(sink, {{"result", 1}});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const json failed = {{"state", false}};
  const json working = {{"state", true}};
  json replies = json::array();
  for (int i = 0; i < 15; ++i) replies.push_back(failed);
  replies.push_back(working);
  for (int i = 0; i < 16; ++i) replies.push_back(failed);
  StartStore(replies);

  auto front = std::make_shared<RecordingNotify>();
  std::jthread poll([front](std::stop_token stop) { PollStoreEnvCheck(stop, true, front); });
  ASSERT_TRUE(test_util::WaitUntil([&] { return !front->ctrls().empty(); }, std::chrono::seconds(60)));
  poll.join();
  EXPECT_EQ(front->states(), std::vector<int32_t>{11});
  // 15 failures, one success, then 16 failures: every scripted reply was asked for.
  EXPECT_EQ(Answered(), static_cast<int>(replies.size()));
}

}  // namespace
}  // namespace engine_test
