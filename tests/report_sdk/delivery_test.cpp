// Delivery from real reporting processes to the local collector over TCP: up, down, refusing or
// garbling, hanging, and reporting processes killed outright.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "child_process.h"
#include "collector.h"
#include "fixtures/test_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"
#include "report/envelope/collector_key.h"

namespace {

using fixtures::ClosedPort;

using namespace std::chrono_literals;
using report_collector::Collector;
using report_collector::CollectorOptions;
using report_collector::Mode;

const std::string kChild = std::string(QUENLIX_TEST_BIN_DIR) + "/tallyo_report_child";


std::string Param(const nlohmann::json& event, const std::string& key) {
  const auto& params = event["params"];
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->get<std::string>();
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetSetting("report.collector_host", "127.0.0.1");
    platform::SetSetting("report.collector_port", std::to_string(ClosedPort()));
    std::filesystem::create_directories(prefix_.Host("C:\\") / "db");
  }

  std::unique_ptr<Collector> StartCollector(Mode mode = Mode::kNormal, int fail_first = 0, int slow_ms = 1000) {
    CollectorOptions options;
    options.mode = mode;
    options.fail_first = fail_first;
    options.slow_ms = slow_ms;
    auto c = std::make_unique<Collector>(options);
    std::string error;
    EXPECT_TRUE(c->Start(&error)) << error;
    platform::SetSetting("report.collector_port", std::to_string(c->port()));
    return c;
  }

  testchild::Child Run(std::vector<std::string> args) {
    args.insert(args.begin(), kChild);
    auto child = testchild::Spawn(args);
    EXPECT_EQ(child.ReadLine(), "reported");
    return child;
  }

  void Stop(testchild::Child& child) {
    std::string rest;
    int status = child.Finish(&rest);
    EXPECT_TRUE(testchild::ExitedCleanly(status)) << status << " " << rest;
  }

  // The "n" of every accepted event, with how often it arrived.
  static std::map<std::string, int> Arrivals(const Collector& c) {
    std::map<std::string, int> out;
    for (const auto& e : c.events()) ++out[Param(e, "n")];
    return out;
  }
  static std::map<std::string, int> Expected(int count) {
    std::map<std::string, int> out;
    for (int i = 0; i < count; ++i) out[std::to_string(i)] = 1;
    return out;
  }

  int StoredRows(const std::string& where = "1") {
    auto path = prefix_.Host("C:\\db") / "tq_DELIVERYTEST0001_0e.db";
    if (!std::filesystem::exists(path)) return 0;
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    return db.execAndGet("SELECT COUNT(*) FROM tallyo_events WHERE " + where).getInt();
  }

  bool WaitForRows(int rows, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (StoredRows() == rows) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fixtures::TempPrefix prefix_;
};

TEST_F(DeliveryTest, CollectorUpEventsArriveOnceEach) {
  auto collector = StartCollector();
  auto child = Run({"count=20", "linger"});
  ASSERT_TRUE(collector->WaitForEvents(20, 120s));
  ASSERT_TRUE(WaitForRows(0, 60s));  // every row deleted once its delivery was confirmed
  Stop(child);
  EXPECT_EQ(Arrivals(*collector), Expected(20));
  EXPECT_EQ(collector->requests(), 20u);
  for (const auto& e : collector->events()) {
    EXPECT_EQ(e["event_code"], "delivery");
    EXPECT_EQ(Param(e, "report_count"), "0");
    EXPECT_EQ(e["package"]["app_key"], "DELIVERYTEST0001");
  }
}

TEST_F(DeliveryTest, CollectorDownEventsWaitForALaterProcess) {
  auto first = Run({"count=10"});
  Stop(first);
  EXPECT_EQ(StoredRows(), 10);

  auto collector = StartCollector();
  auto second = Run({"count=0", "linger"});  // reports nothing itself: loads what the first one left
  ASSERT_TRUE(collector->WaitForEvents(10, 120s));
  ASSERT_TRUE(WaitForRows(0, 60s));
  Stop(second);
  EXPECT_EQ(Arrivals(*collector), Expected(10));
  for (const auto& e : collector->events()) EXPECT_NE(Param(e, "report_count"), "0");  // earlier attempts failed
}

// A refusal (-1), an undecodable answer and no answer at all are failed attempts: the event is sent
// again at once until it has made 3 attempts, then it goes back to the store and is loaded again.
TEST_F(DeliveryTest, FailedAnswersAreRetried) {
  struct Case {
    Mode mode;
    int failures;
  } cases[] = {{Mode::kRefuse, 2}, {Mode::kGarbage, 2}, {Mode::kSilent, 2}, {Mode::kRefuse, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(report_collector::ModeName(c.mode)) + " x" + std::to_string(c.failures));
    auto collector = StartCollector(c.mode, c.failures);
    auto start = std::chrono::steady_clock::now();
    auto child = Run({"count=1", "code=retry_" + std::to_string(&c - cases), "linger"});
    ASSERT_TRUE(collector->WaitForEvents(1, 120s));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WaitForRows(0, 60s));
    Stop(child);
    auto events = collector->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Param(events[0], "report_count"), std::to_string(c.failures));
    EXPECT_EQ(collector->requests(), static_cast<size_t>(c.failures + 1));
    if (c.failures >= 3) {
      EXPECT_GE(took, 5s);  // after 3 attempts it waited for the next load from the store
    }
  }
}

// An event whose envelope cannot be built (the configured key file holds no key) is stored, not dropped
// nor sealed with another key, and a later process delivers it once the key is right.
TEST_F(DeliveryTest, EventsWithoutAUsableKeyStayStoredUntilDelivered) {
  auto collector = StartCollector();
  const auto key_file = prefix_.dir() / "collector.pem";
  std::ofstream(key_file) << "-----BEGIN PUBLIC KEY-----\nbroken\n-----END PUBLIC KEY-----\n";
  ASSERT_TRUE(platform::SetSetting("report.public_key_file", key_file.string()));
  auto first = Run({"count=3"});
  Stop(first);
  EXPECT_EQ(StoredRows(), 3);
  EXPECT_EQ(collector->requests(), 0u);

  std::ofstream(key_file, std::ios::trunc) << envelope::kDefaultCollectorPublicKey;
  auto second = Run({"count=0", "linger"});
  ASSERT_TRUE(collector->WaitForEvents(3, 120s));
  ASSERT_TRUE(WaitForRows(0, 60s));
  Stop(second);
  EXPECT_EQ(Arrivals(*collector), Expected(3));
}

TEST_F(DeliveryTest, NothingLostOrDuplicatedAcrossSigkill) {
  // The collector is down: the events are stored, then the process dies without any shutdown.
  auto first = Run({"count=25", "linger"});
  ASSERT_TRUE(WaitForRows(25, 60s));
  first.Kill();

  auto collector = StartCollector();
  auto second = Run({"count=0", "linger"});
  ASSERT_TRUE(collector->WaitForEvents(25, 120s));
  ASSERT_TRUE(WaitForRows(0, 60s));
  Stop(second);
  EXPECT_EQ(Arrivals(*collector), Expected(25));
}

TEST_F(DeliveryTest, KillWithUploadsInFlightLosesNothing) {
  // The collector takes its time to answer, so the first uploads are still waiting when the process
  // dies; every event is in the store by then (an event that only reached memory dies with it).
  auto collector = StartCollector(Mode::kSlow, 0, 8000);
  auto first = Run({"count=12", "linger"});
  ASSERT_TRUE(WaitForRows(12, 60s));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (collector->requests() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(collector->requests(), 2u);
  first.Kill();  // some uploads are waiting for their answers

  collector->SetMode(Mode::kNormal);
  auto second = Run({"count=0", "linger"});
  ASSERT_TRUE(WaitForRows(0, 120s));
  Stop(second);
  auto arrivals = Arrivals(*collector);
  ASSERT_EQ(arrivals.size(), 12u);  // every event arrived
  // An event whose answer was lost with the process is sent again, with the same log id, so the
  // collector can tell; at most the uploads in flight at the kill (4 workers) arrive twice.
  std::map<std::string, std::set<std::string>> log_ids;
  int repeated = 0;
  for (const auto& e : collector->events()) log_ids[Param(e, "n")].insert(Param(e, "log_id"));
  for (const auto& [n, count] : arrivals) repeated += count - 1;
  for (const auto& [n, ids] : log_ids) EXPECT_EQ(ids.size(), 1u) << n;
  EXPECT_LE(repeated, 4);
}

TEST_F(DeliveryTest, StopDoesNotWaitForAHangingCollector) {
  auto collector = StartCollector(Mode::kHang);
  auto child = Run({"count=3", "stop_wait_ms=1000", "linger"});
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (collector->requests() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(collector->requests(), 1u);
  std::string rest;
  int status = child.Finish(&rest);
  ASSERT_TRUE(testchild::ExitedCleanly(status)) << rest;
  long ms = std::stol(rest.substr(rest.find("stopped ") + 8));
  EXPECT_LT(ms, 5000) << "the collector holds its connections for 30 s";
  EXPECT_EQ(StoredRows(), 3);  // nothing delivered, nothing lost
  EXPECT_EQ(StoredRows("running = 0"), 3);  // and all of it waits for the next run, none left in flight
}

}  // namespace
