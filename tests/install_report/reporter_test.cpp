// The report front in front of the real SDK. The SDK is process-wide, so each case starts it once;
// ctest runs every case in a process of its own.
#include "install_report/reporter.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "download/cgi_monitor.h"
#include "download/http_helpers.h"
#include "fixtures/test_util.h"
#include "fixtures/temp_prefix.h"
#include "install_report/cgi_report_sink.h"
#include "platform/prefix.h"

namespace {

using fixtures::ClosedPort;

using namespace std::chrono_literals;


// A getter that notes on which thread each event is prepared, and holds the first one back until
// released.
struct Probe {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  std::vector<std::thread::id> threads;

  std::string Call() {
    std::unique_lock<std::mutex> lock(m);
    threads.push_back(std::this_thread::get_id());
    if (++calls == 1) cv.wait_for(lock, 60s, [this] { return released; });
    return "probe";
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
  int CallsOn(std::thread::id id) {
    std::lock_guard<std::mutex> lock(m);
    return static_cast<int>(std::count(threads.begin(), threads.end(), id));
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The SDK starts and stops once per process: a second case in the same process (the program run
    // by hand rather than case by case through ctest) has nothing fresh to test.
    static int cases_in_process = 0;
    if (cases_in_process++ > 0) GTEST_SKIP() << "needs a process of its own (ctest runs each case alone)";
    platform::SetSetting("report.collector_host", "127.0.0.1");
    platform::SetSetting("report.collector_port", std::to_string(ClosedPort()));
    std::filesystem::create_directories(prefix_.Host("C:\\") / "db");
    config_.app_key = "TESTAPPKEY000001";
    config_.db_path = "C:\\db";
    quenlix_report::ApplyCollectorSettings(config_);
  }

  // The stored events of code `code`: their "n" parameter by "seq".
  std::map<long, std::string> StoredBySeq(const std::string& code) {
    SQLite::Database db((prefix_.Host("C:\\db") / "tq_TESTAPPKEY000001_0e.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT event_content FROM tallyo_events WHERE event_code = ?");
    q.bind(1, code);
    std::map<long, std::string> out;
    while (q.executeStep()) {
      auto j = nlohmann::json::parse(q.getColumn(0).getString());
      out[std::stol(j["seq"].get<std::string>())] = j["n"].get<std::string>();
    }
    return out;
  }

  fixtures::TempPrefix prefix_;
  TallyoConfig config_;
  Probe probe_;
};

TEST_F(ReporterTest, EarlyEventsQueueInOrderLaterOnesGoDirect) {
  auto& reporter = quenlix_report::Reporter::Instance();
  reporter.Init(config_, {{"common", "1"}}, {{"probe", [this] { return probe_.Call(); }}});
  auto me = std::this_thread::get_id();
  for (int i = 0; i < 10; ++i) reporter.Report("early", {{"n", std::to_string(i)}});
  // The first event is held on the worker; the caller was not.
  EXPECT_FALSE(reporter.direct_mode());
  EXPECT_EQ(probe_.CallsOn(me), 0);
  probe_.Release();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!reporter.direct_mode() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(reporter.direct_mode());
  reporter.Report("late", {{"n", "10"}});
  EXPECT_EQ(probe_.CallsOn(me), 1);  // prepared on the caller's thread

  reporter.StopWorker();
  EXPECT_EQ(probe_.Calls(), 11);
  EXPECT_EQ(probe_.CallsOn(me), 1);
  TallyoClient::UninitSDK();

  // Nothing could be delivered: every event waits in the store, the early ones in the order reported.
  auto early = StoredBySeq("early");
  ASSERT_EQ(early.size(), 10u);
  int expected = 0;
  for (const auto& [seq, n] : early) EXPECT_EQ(n, std::to_string(expected++));
  EXPECT_EQ(StoredBySeq("late").size(), 1u);
}

TEST_F(ReporterTest, StoppingTheWorkerDeliversWhatIsQueued) {
  auto& reporter = quenlix_report::Reporter::Instance();
  reporter.Init(config_, {}, {{"probe", [this] { return probe_.Call(); }}});
  for (int i = 0; i < 5; ++i) reporter.Report("queued", {{"n", std::to_string(i)}});
  std::thread stopper([&] { reporter.StopWorker(); });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (reporter.has_worker() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(reporter.has_worker());  // taken out while its queue is still held back
  probe_.Release();
  stopper.join();
  EXPECT_EQ(probe_.Calls(), 5);
  // After the take-out, events go to the SDK directly.
  reporter.Report("after", {{"n", "5"}});
  EXPECT_EQ(probe_.CallsOn(std::this_thread::get_id()), 1);
  TallyoClient::UninitSDK();
  EXPECT_EQ(StoredBySeq("queued").size(), 5u);
  EXPECT_EQ(StoredBySeq("after").size(), 1u);
}

TEST_F(ReporterTest, ASecondInitDeliversTheOldQueueFirst) {
  auto& reporter = quenlix_report::Reporter::Instance();
  reporter.Init(config_, {}, {{"probe", [this] { return probe_.Call(); }}});
  for (int i = 0; i < 3; ++i) reporter.Report("first_worker", {{"n", std::to_string(i)}});
  std::atomic<bool> init_returned{false};
  std::thread again([&] {
    reporter.Init(config_, {{"second", "1"}}, {{"probe", [this] { return probe_.Call(); }}});
    init_returned = true;
  });
  probe_.Release();
  again.join();
  EXPECT_TRUE(init_returned.load());
  EXPECT_EQ(probe_.Calls(), 3);  // the old worker's queue was delivered before Init returned
  EXPECT_EQ(reporter.common_params(), (ReportParams{{"second", "1"}}));
  reporter.StopWorker();
  TallyoClient::UninitSDK();
  EXPECT_EQ(StoredBySeq("first_worker").size(), 3u);
}

// Before Init nothing can send an event: it is kept (not prepared on the caller's thread, where it
// would be lost) and handed to the first worker ahead of everything reported later.
TEST_F(ReporterTest, ReportBeforeInitIsKeptForTheFirstWorker) {
  auto& reporter = quenlix_report::Reporter::Instance();
  EXPECT_FALSE(reporter.has_worker());
  const auto me = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i) reporter.Report("before_init", {{"n", std::to_string(i)}});
  reporter.Init(config_, {}, {{"probe", [this] { return probe_.Call(); }}});
  reporter.Report("after_init", {{"n", "3"}});
  probe_.Release();
  reporter.StopWorker();
  TallyoClient::UninitSDK();
  EXPECT_EQ(probe_.Calls(), 4);
  EXPECT_EQ(probe_.CallsOn(me), 0);
  const auto before = StoredBySeq("before_init");
  const auto after = StoredBySeq("after_init");
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(after.size(), 1u);
  int expected = 0;
  for (const auto& [seq, n] : before) {
    EXPECT_EQ(n, std::to_string(expected++));
    EXPECT_LT(seq, after.begin()->first);
  }
}

// The start-up's sink: a request made through the HTTP helpers reaches the report front as one
// "cgi_monitor" event, stored with the request's own facts.
TEST_F(ReporterTest, TheCgiMonitorSinkHandsRequestEventsToTheReportFront) {
  auto& reporter = quenlix_report::Reporter::Instance();
  reporter.Init(config_, {}, {});
  quenlix_report::InstallCgiMonitorReportSink();
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/api";
  const HttpResponse response = HttpPostByCurl(url, "{\"a\":1}", 30000, 30000);
  SetCgiMonitorSink({});
  EXPECT_NE(response.error_code, 0) << "nothing listens on the port";
  reporter.StopWorker();
  TallyoClient::UninitSDK();

  SQLite::Database db((prefix_.Host("C:\\db") / "tq_TESTAPPKEY000001_0e.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT event_content FROM tallyo_events WHERE event_code = 'cgi_monitor'");
  ASSERT_TRUE(q.executeStep()) << "no cgi_monitor event stored";
  const auto event = nlohmann::json::parse(q.getColumn(0).getString());
  EXPECT_EQ(event["cgi_request_url"], url);
  EXPECT_EQ(event["cgi_request_method"], "Post");
  EXPECT_EQ(event["cgi_request_result"], "-1");
  EXPECT_EQ(event["cgi_request_body"], "{\"a\":1}");
  EXPECT_EQ(event["cgi_request_error_code"], std::to_string(response.error_code));
  EXPECT_FALSE(q.executeStep()) << "one request, one event";
}

}  // namespace
