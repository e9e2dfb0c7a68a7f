// The installer's bus messages with a real peer process: pause, resume and stop commands, the stop
// query of a download-only run, the environment-check results, and what the SDK host receives.
#include <thread>

#include "engine_fixture.h"
#include "impl/install.h"
#include "ipc/child_util.h"
#include "ipc/ipc_manager.h"
#include "tool/installer_state.h"
#include "tool/store_env_check.h"

namespace engine_test {
namespace {

using nlohmann::json;

// The test process is the download-only installer (10011) of channel 2000.
class InstallMessagesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The bus of a process lives in the prefix it started in; ctest runs each case in a process of its
    // own.
    static const std::filesystem::path first_prefix = prefix_.dir();
    if (first_prefix != prefix_.dir()) GTEST_SKIP() << "run each case in a process of its own (ctest does)";
    GConfig& g = GetGConfig();
    g.install_action = 1;
    g.sdk_product = "pmo";
    g.install_config.app_id = "com.example.game";
    ipc::Initialize(10011);
    IInstallNotify::InitIpc(notify_);
  }

  static int Peer(const std::vector<std::string>& args) {
    const pid_t pid = test_util::SpawnChild("engine_peer_child", args);
    return test_util::WaitChild(pid, std::chrono::seconds(30));
  }
  std::vector<json> Recorded(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

TEST_F(InstallMessagesTest, CommandsFromAPeerReachTheFrontEnd) {
  const struct {
    json data;
    bool passed;
  } cases[] = {
      {{{"code", 1}, {"app_id", "com.example.game"}, {"source", "pmo"}}, true},
      {{{"code", 0}}, true},
      {{{"code", 3}}, true},          // passed on; the front end ignores it
      {{{"code", "2"}}, false},       // a string is no number
      {{{"code", 1.5}}, true},        // a fraction is truncated: a pause
      {{{"code", 4294967298.0}}, false},  // out of range
      {{{"code", true}}, false},
      {{{"code", 2}, {"app_id", 7}}, false},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    ASSERT_EQ(Peer({"send", "10011", "50002", c.data.dump()}), 0);
    expected += c.passed;
    // Handlers run on threads of their own: wait for the passed ones, and give a refused one time to fail.
    if (c.passed) {
      EXPECT_TRUE(test_util::WaitUntil([&] { return notify_->user_ctrls().size() == expected; },
                                       std::chrono::seconds(10)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(notify_->user_ctrls().size(), expected);
    }
  }
  const auto ctrls = notify_->user_ctrls();
  ASSERT_EQ(ctrls.size(), 4u);
  EXPECT_EQ(ctrls[0].code, 1);
  EXPECT_EQ(ctrls[0].app_id.value_or(""), "com.example.game");
  EXPECT_FALSE(ctrls[1].app_id.has_value());
  EXPECT_EQ(ctrls[3].code, 1);
}

TEST_F(InstallMessagesTest, AppStatesAndParametersFromAPeerReachTheFrontEnd) {
  const json app_state = {{"app_id", "com.example.game"}, {"state", "app_installing"}, {"progress", "100"},
                          {"completed_size", "8"}, {"total_size", "8"}, {"download_speed", "0"},
                          {"is_installing_engine", false}};
  ASSERT_EQ(Peer({"send", "10011", "50001", app_state.dump()}), 0);
  ASSERT_EQ(Peer({"send", "10011", "50004", json{{"app_id", "com.example.game"}, {"pseudo_protocol", "quenlix://x"},
                                                 {"show", true}}.dump()}),
            0);
  EXPECT_TRUE(test_util::WaitUntil([&] { return notify_->app_states().size() == 1 && notify_->params().size() == 1; },
                                   std::chrono::seconds(10)));
  const auto states = notify_->app_states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, "app_installing");
  EXPECT_EQ(states[0].app_type, 0);
  EXPECT_TRUE(states[0].engine_name.empty());
  const auto params = notify_->params();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].pseudo_protocol, "quenlix://x");
  EXPECT_EQ(params[0].show, true);
}

TEST_F(InstallMessagesTest, StopQueryStopsOnlyItsChannel) {
  const fs::path reply = work_ / "reply.json";
  ASSERT_EQ(Peer({"query", "10011", "50001", json{{"channel_id", 1999}}.dump(), reply.string()}), 0);
  {
    std::ifstream in(reply);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "null");
  }
  EXPECT_TRUE(notify_->user_ctrls().empty());
  ASSERT_EQ(Peer({"query", "10011", "50001", json{{"channel_id", 2000}}.dump(), reply.string()}), 0);
  std::ifstream in(reply);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "null");
  const auto ctrls = notify_->user_ctrls();
  ASSERT_EQ(ctrls.size(), 1u);
  EXPECT_EQ(ctrls[0].code, 2);
  EXPECT_EQ(ctrls[0].app_id.value_or(""), "com.example.game");
  EXPECT_EQ(ctrls[0].source.value_or(""), "pmo");
}

TEST_F(InstallMessagesTest, EnvironmentCheckResultsBecomeStates) {
  ASSERT_EQ(Peer({"send", "10011", "50005", json{{"result", 1}}.dump()}), 0);
  EXPECT_TRUE(test_util::WaitUntil([] { return LastEnvCheckRunningTime().load() != 0; }, std::chrono::seconds(10)));
  ASSERT_EQ(Peer({"send", "10011", "50005", json{{"result", 4}, {"msg", "no vt"}}.dump()}), 0);
  ASSERT_EQ(Peer({"send", "10011", "50005", json{{"result", 7}}.dump()}), 0);
  ASSERT_EQ(Peer({"send", "10011", "50005", json{{"result", 3}}.dump()}), 0);
  EXPECT_TRUE(test_util::WaitUntil([&] { return notify_->ctrls().size() == 2; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto ctrls = notify_->ctrls();
  ASSERT_EQ(ctrls.size(), 2u);
  std::sort(ctrls.begin(), ctrls.end(), [](const auto& a, const auto& b) { return a.state < b.state; });
  EXPECT_EQ(ctrls[0].state, 9);
  EXPECT_EQ(ctrls[1].state, 12);
  EXPECT_EQ(ctrls[1].message.value_or(""), "no vt");
}

TEST_F(InstallMessagesTest, TheSdkHostReceivesStateMessagesAndAppStates) {
  const fs::path out = work_ / "sdk.jsonl";
  const fs::path stop = work_ / "stop";
  const pid_t host = test_util::SpawnChild("engine_peer_child", {"record", "20001", out.string(), stop.string()});
  // The host is there once it answers.
  ASSERT_TRUE(test_util::WaitUntil(
      [] {
        return ipc::IpcQuerier::Query(20001, static_cast<ipc::QueryId>(1), json(nullptr), 200, true).get().has_value();
      },
      std::chrono::seconds(20)));
  SendInstallerState("start_install", "pmo", 42);
  SendInstallerState("end_install", "pmo", std::nullopt);
  auto engine = std::make_shared<Install>(notify_);
  engine->NotifyRequest();  // "INIT" of a download-only run
  ASSERT_TRUE(test_util::WaitUntil(
      [&] {
        int states = 0, apps = 0;
        for (const auto& r : Recorded(out)) (r["msg_id"] == 80005 ? states : apps) += 1;
        return states >= 2 && apps >= 1;
      },
      std::chrono::seconds(20)));
  std::ofstream(stop) << "";
  EXPECT_EQ(test_util::WaitChild(host, std::chrono::seconds(30)), 0);

  std::vector<std::string> states;
  json app_state;
  for (const auto& r : Recorded(out)) {
    if (r["msg_id"] == 80005) {
      ASSERT_TRUE(r["data"].is_string());  // the object travels as a JSON text
      states.push_back(r["data"].get<std::string>());
    } else if (r["msg_id"] == 80001) {
      app_state = r["data"];
    }
  }
  // Each message is sent into both namespaces; the host of one namespace may see both.
  ASSERT_GE(states.size(), 2u);
  EXPECT_NE(std::find(states.begin(), states.end(), R"({"hwnd":42,"product_id":"pmo","state":"start_install"})"),
            states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), R"({"product_id":"pmo","state":"end_install"})"), states.end());
  EXPECT_EQ(app_state.value("status", ""), "INIT");
  EXPECT_EQ(app_state.value("pkgname", ""), "com.zaduvivo.install.pmo");
  EXPECT_EQ(app_state.value("percent", "x"), "");
}

TEST_F(InstallMessagesTest, EnvironmentCheckPollTimesOutAndStopsAtOnce) {
  SetEnvCheckTimingForTesting({std::chrono::milliseconds(10), std::chrono::milliseconds(100)});
  // No store process: every check fails; the 16th failure in a row posts the time-out.
  auto poll_notify = std::make_shared<RecordingNotify>();
  std::jthread poll([poll_notify](std::stop_token stop) { PollStoreEnvCheck(stop, true, poll_notify); });
  ASSERT_TRUE(test_util::WaitUntil([&] { return !poll_notify->ctrls().empty(); }, std::chrono::seconds(30)));
  poll.join();
  EXPECT_EQ(poll_notify->states(), std::vector<int32_t>{11});

  // A stop during the pause ends the thread at once, without a time-out.
  SetEnvCheckTimingForTesting({std::chrono::seconds(60), std::chrono::milliseconds(100)});
  auto quiet = std::make_shared<RecordingNotify>();
  const auto start = std::chrono::steady_clock::now();
  {
    std::jthread t([quiet](std::stop_token stop) { PollStoreEnvCheck(stop, false, quiet); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(quiet->ctrls().empty());
  SetEnvCheckTimingForTesting({});
}

}  // namespace
}  // namespace engine_test
