// The SDK's client interface. The SDK is process-wide: each case starts it once (ctest runs every
// case in a process of its own).
#include "report/tallyo_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "child_process.h"
#include "fixtures/test_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"
#include "report/utils/tallyoutils.h"

namespace fs = std::filesystem;

namespace {

using fixtures::ClosedPort;

// Makes the protected PrepareParams callable, so the case can check prepared events without
// sending them.
struct Client : TallyoClient {
  using TallyoClient::PrepareParams;
};


// Reads the whole file as bytes; a missing file gives an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TallyoClientTest, PreparedEventsCarryTheSdkKeysWithTheirPrecedence) {
  fixtures::TempPrefix prefix;
  std::string roaming = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  std::string ini = roaming + "\\Halvern\\TallyoConfig\\CLIENTTESTKEY001.ini";
  ASSERT_TRUE(utils::CreateFileDirectory(ini));
  // The ini holds a logid of 41 in a section named after the executable. Each prepared event takes
  // A100 as that counter plus one: 42, then 43.
  std::ofstream(prefix.Host(roaming + "\\Halvern\\TallyoConfig") / "CLIENTTESTKEY001.ini")
      << "[" << utils::GetExeFileName() << "]\r\nlogid=41\r\n";

  // With code page 936 set, the byte parameter ansi is converted from that code page to UTF-8, as
  // the expected value of p["ansi"] shows.
  platform::SetSetting("system.ansi_code_page", "936");
  TallyoConfig config;
  config.app_key = "CLIENTTESTKEY001";
  config.enable_storage = 0;
  config.collector_host = "127.0.0.1";
  // A closed port means no upload reaches any collector.
  config.collector_port = static_cast<uint16_t>(ClosedPort());
  TallyoClient::InitSDK(config);
  EXPECT_EQ(TallyoClient::config().app_key, "CLIENTTESTKEY001");
  // The ini path is derived from the roaming folder and the app key, and matches the file written
  // above.
  EXPECT_EQ(utils::GetTallyoIniPath(), ini);

  // The second call adds c2 and keeps the keys from the first call, so the calls merge and do not
  // replace each other.
  TallyoClient::set_common_params({{"c1", "x"}, {"shared", "common"}, {"A3", "caller-a3"}});
  TallyoClient::set_common_params({{"c2", "y"}});
  EXPECT_EQ(TallyoClient::common_params(),
            (ReportParams{{"A3", "caller-a3"}, {"c1", "x"}, {"c2", "y"}, {"shared", "common"}}));
  TallyoClient::set_common_param_getters({{"platform", [] { return std::string("getter"); }}});

  // The caller's values for shared, seq and report_count are passed in to show which keys the SDK
  // overrides.
  auto p = Client::PrepareParams(
      "ev", {{"shared", "caller"}, {"seq", "99"}, {"report_count", "7"}, {"ansi", "\xD6\xD0"}}, 1234);
  const std::string& id = TallyoClient::TallyoDeviceId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  // A common parameter wins over the caller's value for the same key.
  EXPECT_EQ(p["shared"], "common");
  EXPECT_EQ(p["ansi"], "\xE4\xB8\xAD");
  EXPECT_EQ(p["event_code"], "ev");
  EXPECT_EQ(p["event_time"], "1234");
  EXPECT_EQ(p["A34"], "1234");
  // seq and report_count are set by the SDK whatever the caller passes. seq counts the prepared
  // events from 0.
  EXPECT_EQ(p["seq"], "0");
  EXPECT_EQ(p["report_count"], "0");
  EXPECT_EQ(p["platform"], "getter");
  EXPECT_EQ(p["log_version"], "1.1.2.3");
  EXPECT_TRUE(std::regex_match(p["log_id"], std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << p["log_id"];
  EXPECT_EQ(p["A3"], id);  // the device id, whatever the common parameters say
  EXPECT_EQ(p["A50"], id);
  EXPECT_EQ(p["A99"], "Y");
  // 41 from the ini plus one.
  EXPECT_EQ(p["A100"], "42");
  EXPECT_EQ(p["A67"], utils::GetExeFileName());
  EXPECT_EQ(p["A88"], "0");

  // The second event: seq moves to 1, A100 to 43, and log_id is new for each event.
  auto q = Client::PrepareParams("ev", {}, 1);
  EXPECT_EQ(q["seq"], "1");
  EXPECT_EQ(q["A100"], "43");
  EXPECT_NE(q["log_id"], p["log_id"]);
  // The ini shows 43 only after FlushCounters, so the counters reach the file when they are
  // flushed.
  utils::IniStore::Instance().FlushCounters();
  EXPECT_EQ(utils::ReadProfileString(ini, utils::GetExeFileName(), "logid", ""), "43");

  // A second UninitSDK right after the first must return at once, in under 100 ms.
  TallyoClient::UninitSDK();
  auto start = std::chrono::steady_clock::now();
  TallyoClient::UninitSDK();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// The SDK log lives beside the executable: the child runs from a copy in the test's own folder.
class SdkLogFileTest : public ::testing::Test {
 protected:
  // The collector is set to a closed port so every delivery fails. C:\db is created for the event
  // store, and the child binary is copied into bin, where its log will appear.
  void SetUp() override {
    platform::SetSetting("report.collector_host", "127.0.0.1");
    platform::SetSetting("report.collector_port", std::to_string(ClosedPort()));
    fs::create_directories(prefix_.Host("C:\\") / "db");
    fs::create_directories(prefix_.dir() / "bin");
    fs::copy_file(std::string(QUENLIX_TEST_BIN_DIR) + "/tallyo_report_child", exe_);
  }
  // The copied executable becomes argv[0]. Finish closes the child's input, collects its output
  // and waits for it. On a failed exit, that output is shown.
  void RunChild(std::vector<std::string> args) {
    args.insert(args.begin(), exe_.string());
    auto child = testchild::Spawn(args);
    std::string rest;
    EXPECT_TRUE(testchild::ExitedCleanly(child.Finish(&rest))) << rest;
  }
  fixtures::TempPrefix prefix_;
  fs::path exe_ = prefix_.dir() / "bin" / "tallyo_report_child";
  fs::path log_ = prefix_.dir() / "bin" / "tallyo_report.log";
};

TEST_F(SdkLogFileTest, DebugWritesTheLogAndUsesTheDebugKey) {
  // debug turns on the log file and the debug app key, which names the db file checked below.
  RunChild({"count=2", "debug", "stop_wait_ms=200"});
  std::string log = ReadFile(log_);
  EXPECT_NE(log.find("] Start...\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("sdk init debug:true, db path:C:\\db"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("Live Debug Device Id: [0-9a-f]{32}"))) << log;
  // Delivery to the closed port fails, and the failure is traced in the log.
  EXPECT_NE(log.find("DoRequest_Failed, event_code=delivery"), std::string::npos) << log;
  EXPECT_NE(log.find(" End...\r\n"), std::string::npos) << log;
  // The store file is named after the debug key.
  EXPECT_TRUE(fs::exists(prefix_.Host("C:\\db") / "tq_QLXDBG7T4LLY0KEY_0e.db"));

  // An event without a code is dropped, with its trace in the log.
  RunChild({"count=1", "code=", "debug", "stop_wait_ms=200"});
  // An empty event code leaves nothing after the colon in the trace line.
  EXPECT_NE(ReadFile(log_).find("MakeTallyoRequest FAILED. event_code: \r\n"), std::string::npos);
  // In debug mode nothing is stored under the regular key's db name.
  EXPECT_FALSE(fs::exists(prefix_.Host("C:\\db") / "tq_DELIVERYTEST0001_0e.db"));
}

TEST_F(SdkLogFileTest, WithoutDebugNoLogEvenOnFailures) {
  RunChild({"count=2", "stop_wait_ms=200"});
  // Without debug no log file is written, even though every delivery fails.
  EXPECT_FALSE(fs::exists(log_));
  // The store is still created, under the regular key.
  EXPECT_TRUE(fs::exists(prefix_.Host("C:\\db") / "tq_DELIVERYTEST0001_0e.db"));
}

}  // namespace
