// Delivery from real reporting processes to the local collector over TCP: up, down, refusing or
// garbling, hanging, and reporting processes killed outright.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "child_process.h"
#include "collector.h"
#include "fixtures/late_lock.h"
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
// The store mutex of the child's app key.
const std::string kStoreMutex = "Local\\TTallyoClient_DELIVERYTEST0001";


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

  // The id of the last row ever stored (0: none yet).
  int64_t LastRowId() {
    auto path = prefix_.Host("C:\\db") / "tq_DELIVERYTEST0001_0e.db";
    if (!std::filesystem::exists(path)) return 0;
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT seq FROM sqlite_sequence WHERE name = 'tallyo_events'");
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  }

  static bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  bool WaitForRows(int rows, std::chrono::seconds timeout) {
    return WaitUntil([&] { return StoredRows() == rows; }, timeout);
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

// Every object a program makes on the prefix's object folder, files and folders.
std::vector<std::string> ObjectFolderEntries() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(platform::ObjectDir(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().string());
  }
  return out;
}

TEST_F(DeliveryTest, ProcessesReportingAtOnceShareTheEventCounterAndLeaveNothingBehind) {
  const std::string ini = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData) +
                          "\\Halvern\\TallyoConfig\\DELIVERYTEST0001.ini";
  const std::filesystem::path host = *platform::ToHostPath(ini);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host) << "[tallyo_report_child]\r\nlogid=41\r\n";
  auto collector = StartCollector();
  auto first = Run({"count=150", "linger"});
  auto second = Run({"count=150", "first=150", "linger"});
  ASSERT_TRUE(collector->WaitForEvents(300, 120s));
  Stop(first);
  Stop(second);
  std::set<long> counters;
  for (const auto& e : collector->events()) counters.insert(std::stol(Param(e, "A100")));
  // Two processes counting at the same time never give out one value twice, and skip none.
  ASSERT_EQ(counters.size(), 300u);
  EXPECT_EQ(*counters.begin(), 42);
  EXPECT_EQ(*counters.rbegin(), 341);
  std::ifstream in(host);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[tallyo_report_child]\r\nlogid=341\r\n");
  // The store mutex, the device id's section, the counter: gone with the last process.
  EXPECT_EQ(ObjectFolderEntries(), std::vector<std::string>());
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

// A refusal (-1) and a connection reset are failed attempts: the event is sent again at once until it
// has made 3 attempts, then it goes back to the store and is loaded again.
TEST_F(DeliveryTest, FailedAnswersAreRetried) {
  struct Case {
    Mode mode;
    int failures;
  } cases[] = {{Mode::kRefuse, 2}, {Mode::kReset, 2}, {Mode::kRefuse, 4}};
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

// A collector that closes without a word, answers with bytes that do not decode, or answers with more
// than one reply frame can hold, has taken the event: it counts as delivered and goes up once, however
// the collector keeps answering.
TEST_F(DeliveryTest, EmptyAndUndecodableAnswersCountAsDelivered) {
  for (Mode mode : {Mode::kSilent, Mode::kGarbage, Mode::kFlood}) {
    SCOPED_TRACE(report_collector::ModeName(mode));
    auto collector = StartCollector(mode);
    auto child = Run({"count=3", "code=answered", "linger"});
    ASSERT_TRUE(WaitForRows(0, 60s));
    Stop(child);
    EXPECT_EQ(collector->requests(), 3u);
  }
}

// An event that no attempt can encode (a parameter that makes the request outgrow one frame) is
// dropped: not stored and retried without end. One that cannot be encoded only for want of a key is
// kept; once the key is right, the big one among the stored is dropped and the others arrive.
TEST_F(DeliveryTest, AnEventThatCanNeverBeEncodedIsDropped) {
  auto collector = StartCollector();
  auto first = Run({"count=3", "big=120000", "linger"});
  ASSERT_TRUE(collector->WaitForEvents(2, 120s));
  ASSERT_TRUE(WaitForRows(0, 60s));
  Stop(first);
  EXPECT_EQ(Arrivals(*collector), (std::map<std::string, int>{{"1", 1}, {"2", 1}}));
  EXPECT_EQ(collector->requests(), 2u);

  const auto key_file = prefix_.dir() / "collector.pem";
  std::ofstream(key_file) << "-----BEGIN PUBLIC KEY-----\nbroken\n-----END PUBLIC KEY-----\n";
  ASSERT_TRUE(platform::SetSetting("report.public_key_file", key_file.string()));
  auto keyless = Run({"count=3", "first=10", "big=120000"});
  Stop(keyless);
  EXPECT_EQ(StoredRows(), 3);  // no key yet: all kept, the big one too

  std::ofstream(key_file, std::ios::trunc) << envelope::kDefaultCollectorPublicKey;
  auto second = Run({"count=0", "linger"});
  ASSERT_TRUE(collector->WaitForEvents(4, 120s));
  ASSERT_TRUE(WaitForRows(0, 60s));
  Stop(second);
  EXPECT_EQ(Arrivals(*collector), (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"11", 1}, {"12", 1}}));
  EXPECT_EQ(collector->requests(), 4u);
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

// A process killed while its uploads wait for their answers leaves their rows marked in flight; the
// next process on the store, started the moment the killed one has been reaped, is the store's first
// live owner and returns them, also where the kernel lets the killed process's hold on the store mutex
// go late (LateLock). Round after round, each process is killed with uploads in flight and its
// successor starts at once; every event is delivered in the end.
TEST_F(DeliveryTest, KillWithUploadsInFlightLosesNothing) {
  constexpr int kRounds = 50;
  constexpr int kPerRound = 2;
  auto collector = StartCollector(Mode::kSlow, 0, 8000);
  testchild::Child victim;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t last_id = LastRowId();
    const size_t requests_before = collector->requests();
    fixtures::LateLock late(kStoreMutex);
    if (round > 0) {
      ASSERT_TRUE(late.held());
      victim.Kill();  // killed and reaped, some uploads waiting for their answers
    }
    if (round == kRounds) break;
    victim = Run({"count=" + std::to_string(kPerRound), "first=" + std::to_string(round * 100), "linger"});
    // The successor took over the store: nothing the killed process had in flight stays marked so.
    ASSERT_TRUE(WaitUntil([&] { return StoredRows("running = 1 AND id <= " + std::to_string(last_id)) == 0; },
                          60s));
    late.Release();
    // Its own events are stored (one that only reached memory would die with it) and going up.
    ASSERT_TRUE(WaitUntil([&] { return LastRowId() >= last_id + kPerRound; }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return collector->requests() >= requests_before + 2; }, 60s));
  }

  // Processes that share the store deliver what is left, each taking its own batches.
  collector->SetMode(Mode::kNormal);
  std::vector<testchild::Child> last;
  for (int i = 0; i < 3; ++i) last.push_back(Run({"count=0", "linger"}));
  ASSERT_TRUE(WaitForRows(0, 600s));
  for (auto& child : last) Stop(child);
  auto arrivals = Arrivals(*collector);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) EXPECT_GE(arrivals[std::to_string(round * 100 + i)], 1) << round;
  }
  // An event whose answer was lost with its process is sent again with the same log id, so the
  // collector can tell.
  std::map<std::string, std::set<std::string>> log_ids;
  for (const auto& e : collector->events()) log_ids[Param(e, "n")].insert(Param(e, "log_id"));
  for (const auto& [n, ids] : log_ids) EXPECT_EQ(ids.size(), 1u) << n;
}

// A store whose table was made elsewhere with other column types ("id" as text, so no alias of the row
// id): delivered rows still go, so over two runs every event, the foreign table's own included, arrives
// once.
TEST_F(DeliveryTest, AForeignTableStillSendsEachEventOnce) {
  {
    SQLite::Database db((prefix_.Host("C:\\db") / "tq_DELIVERYTEST0001_0e.db").string(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE tallyo_events(id TEXT,event_code TEXT,priority INTEGER,report_count INTEGER,"
        "event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running INTEGER)");
    db.exec("INSERT INTO tallyo_events VALUES('first','delivery',0,1,0,'{\"n\":\"50\"}',0,0)");
  }
  auto collector = StartCollector();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto child = Run({"count=3", "first=" + std::to_string(run * 10), "linger"});
    ASSERT_TRUE(WaitForRows(0, 60s));
    Stop(child);
  }
  EXPECT_EQ(Arrivals(*collector),
            (std::map<std::string, int>{{"0", 1}, {"1", 1}, {"2", 1}, {"10", 1}, {"11", 1}, {"12", 1}, {"50", 1}}));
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
