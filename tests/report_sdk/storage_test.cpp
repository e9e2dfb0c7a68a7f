/*
 * Exercises RequestStorage against a real SQLite file under a temporary path prefix. The fixture
 * initialises storage in a prefixed folder, and tests reopen the same file with SQLiteCpp to
 * inspect rows or tamper with them. The running column takes three values here: 0 for a waiting
 * row, 1 for a row handed out, and 2 for an unreadable row that is parked. The tests cover path
 * derivation, load order, retry back-off, all-or-nothing batches, the reset of running rows when a
 * new owner starts, and waiting on another connection's write lock.
 */
#include "report/storage.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <thread>

#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"
#include "report/transport_mgr.h"

namespace {

// Wall-clock seconds since the epoch, the same unit that last_upload_failed_time holds, so tests
// can compare against it within a few seconds.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.app_key = "TESTKEY000000001";
    // Init gets the folder in its Windows form, so the host folder behind it is created first.
    std::filesystem::create_directories(prefix_.Host("C:\\") / "data" / "db");
    storage_ = std::make_unique<RequestStorage>();
    ASSERT_TRUE(storage_->Init("C:\\data\\db", config_));
    // Host location of the file Init created; the name follows the tq_<app_key>_0e.db pattern
    // checked in StoragePaths.
    db_path_ = prefix_.Host("C:\\data\\db") / "tq_TESTKEY000000001_0e.db";
  }

  // Stores one request with a fixed event_time of 1000 and returns its row id. EXPECT rather than
  // ASSERT is used because a helper that returns a value cannot use ASSERT.
  int64_t Record(const std::string& code, int priority = 0, uint32_t report_count = 0, int running = 0) {
    auto r = TallyoRequest::Create(code, {{"k", code}});
    r->priority = priority;
    r->report_count = report_count;
    r->event_time = 1000;
    int64_t id = 0;
    EXPECT_TRUE(storage_->RecordRequest(r, running, id));
    return id;
  }

  // Returns codes in the order the load handed them out. Each load marks its rows running, so
  // repeated calls consume the queue.
  std::vector<std::string> LoadCodes() {
    std::vector<std::shared_ptr<TallyoRequest>> out;
    storage_->LoadPendingRequests(out);
    std::vector<std::string> codes;
    for (auto& r : out) codes.push_back(r->event_code);
    return codes;
  }

  // A separate connection to the same file, used to read or change rows behind the storage's back.
  SQLite::Database Open() { return SQLite::Database(db_path_.string(), SQLite::OPEN_READWRITE); }

  fixtures::TempPrefix prefix_;
  TallyoConfig config_;
  std::unique_ptr<RequestStorage> storage_;
  std::filesystem::path db_path_;
};

TEST(StoragePaths, DefaultFolderAndFileName) {
  fixtures::TempPrefix prefix;
  std::string roaming = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  EXPECT_EQ(RequestStorage::GetDbFilePath("", "KEY"), roaming + "\\Halvern\\tallyo\\tq_KEY_0e.db");
  EXPECT_TRUE(std::filesystem::is_directory(prefix.Host(roaming + "\\Halvern\\tallyo")));
  EXPECT_EQ(RequestStorage::GetDbFilePath("C:\\x", "KEY"), "C:\\x\\tq_KEY_0e.db");
  // A trailing backslash on the folder does not produce a doubled separator.
  EXPECT_EQ(RequestStorage::GetDbFilePath("C:\\x\\", "KEY"), "C:\\x\\tq_KEY_0e.db");
  // The condition compares seconds since the last failure with the square of (report_count - 2).
  // For example, report_count 10 needs more than 64 seconds.
  EXPECT_EQ(RequestStorage::RetryCondition(100),
            "( 100 - last_upload_failed_time ) > POWER( ( report_count - 3 + 1 ), 2 )");
}

TEST_F(StorageTest, FreshDatabaseIsWalWithTheTable) {
  auto db = Open();
  // WAL mode is stored in the file itself, so a fresh connection reports it too.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_TRUE(db.tableExists("tallyo_events"));
}

TEST_F(StorageTest, RecordUpdateDeleteRoundTrip) {
  auto r = TallyoRequest::Create("ev", {{"a", "1"}, {"b", "\xE4\xB8\xAD"}});
  r->event_time = 1234;
  int64_t id = 0;
  ASSERT_TRUE(storage_->RecordRequest(r, 1, id));
  EXPECT_GT(id, 0);
  r->id = id;
  r->report_count = 4;
  r->params["report_count"] = "4";
  ASSERT_TRUE(storage_->UpdateFailedRequest(r));
  {
    auto db = Open();
    SQLite::Statement q(db, "SELECT event_content, report_count, running, last_upload_failed_time FROM tallyo_events");
    ASSERT_TRUE(q.executeStep());
    // The stored content is the params as a JSON object, including the report_count entry added
    // above.
    EXPECT_EQ(q.getColumn(0).getString(), "{\"a\":\"1\",\"b\":\"\xE4\xB8\xAD\",\"report_count\":\"4\"}");
    EXPECT_EQ(q.getColumn(1).getInt(), 4);
    EXPECT_EQ(q.getColumn(2).getInt(), 0);
    EXPECT_NEAR(q.getColumn(3).getInt64(), Now(), 5);
  }
  EXPECT_TRUE(storage_->DeleteRequest(id));
  // The row is already gone, so a second delete reports false.
  EXPECT_FALSE(storage_->DeleteRequest(id));
}

// Text that is not UTF-8 (in a key, a value or the event code) comes back from the store byte for
// byte, so the event is sent again exactly as it was first built.
TEST_F(StorageTest, BytesThatAreNotUtf8ComeBackUnchanged) {
  const std::string code = "ev\xC3";
  // Bad bytes appear in a key, in a value and in the code, and the params also hold an event_code
  // entry. The loaded map must still equal this one exactly.
  const ReportParams params = {{"k\xFF", "1"}, {"v", "\xE4\xB8"}, {"event_code", code}, {"ok", "\xE4\xB8\xAD"}};
  auto r = TallyoRequest::Create(code, params);
  r->priority = 3;
  r->event_time = 1234;
  int64_t id = 0;
  ASSERT_TRUE(storage_->RecordRequest(r, 0, id));
  std::vector<std::shared_ptr<TallyoRequest>> out;
  storage_->LoadPendingRequests(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->event_code, code);
  EXPECT_EQ(out[0]->params, params);
  EXPECT_EQ(out[0]->priority, 3);
  EXPECT_EQ(out[0]->event_time, 1234);

  // Updated after a failure, it still comes back whole.
  out[0]->params["report_count"] = "1";
  out[0]->report_count = 1;
  ASSERT_TRUE(storage_->UpdateFailedRequest(out[0]));
  std::vector<std::shared_ptr<TallyoRequest>> again;
  storage_->LoadPendingRequests(again);
  ASSERT_EQ(again.size(), 1u);
  ReportParams updated = params;
  updated["report_count"] = "1";
  EXPECT_EQ(again[0]->params, updated);
}

TEST_F(StorageTest, LoadOrderAndRunningFlag) {
  Record("low1");
  Record("high", 5);
  Record("low2");
  Record("taken", 0, 0, 1);
  // The priority 5 row comes first, then the priority 0 rows in insertion order. The row stored as
  // running is never handed out.
  EXPECT_EQ(LoadCodes(), (std::vector<std::string>{"high", "low1", "low2"}));
  // Loaded rows are now running: a second load does not hand them out again.
  EXPECT_TRUE(LoadCodes().empty());
}

TEST_F(StorageTest, BackOffFromTenAttempts) {
  Record("nine", 0, 9);
  int64_t ten_recent = Record("ten_recent", 0, 10);
  int64_t ten_old = Record("ten_old", 0, 10);
  {
    auto db = Open();
    db.exec("UPDATE tallyo_events SET last_upload_failed_time = " + std::to_string(Now() - 60) +
            " WHERE id = " + std::to_string(ten_recent));
    db.exec("UPDATE tallyo_events SET last_upload_failed_time = " + std::to_string(Now() - 65) +
            " WHERE id = " + std::to_string(ten_old));
  }
  // With ten attempts the wait is (10 - 3 + 1)^2 = 64 seconds, so the row that failed 60 s ago
  // stays back and the one from 65 s ago loads. The row at nine attempts loads as well.
  EXPECT_EQ(LoadCodes(), (std::vector<std::string>{"nine", "ten_old"}));
}

TEST_F(StorageTest, UnreadableRowsAreParkedAndDoNotBlockTheQueue) {
  {
    auto db = Open();
    for (int i = 0; i < 12; ++i) {
      // Twelve rows at priority 9; even-numbered ones hold JSON and odd ones do not. All twelve
      // are expected to end up parked.
      db.exec("INSERT INTO tallyo_events (event_code, priority, report_count, event_time, event_content, "
              "last_upload_failed_time, running) VALUES ('bad', 9, 0, 1, '" +
              std::string(i % 2 ? "{not json" : "{\"n\":1}") + "', 0, 0)");
    }
  }
  Record("good");
  // The bad rows come first (higher priority) but are parked; the good row is loaded at the latest
  // by the second load, and the parked rows never come back.
  auto first = LoadCodes();
  auto second = LoadCodes();
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, (std::vector<std::string>{"good"}));
  auto db = Open();
  // All twelve bad rows are parked with running = 2.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM tallyo_events WHERE running = 2").getInt(), 12);
}

TEST_F(StorageTest, AFailedBatchHandsOutNoneOfItsRows) {
  Record("a");
  int64_t b = Record("b");
  Record("c");
  {
    // The second row cannot be marked running: the batch fails half-way.
    auto db = Open();
    // The trigger aborts only the update that would mark row b running.
    db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF running ON tallyo_events WHEN NEW.id = " + std::to_string(b) +
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_TRUE(LoadCodes().empty());  // "a" is not in flight while its row still says it waits
  {
    auto db = Open();
    // Row a is still 0 as well, so its mark was rolled back with the failed batch.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM tallyo_events WHERE running = 0").getInt(), 3);
    db.exec("DROP TRIGGER refuse");
  }
  // Once the trigger is gone, all three load in insertion order and are then consumed.
  EXPECT_EQ(LoadCodes(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(LoadCodes().empty());
}

TEST_F(StorageTest, SecondOwnerKeepsRunningRowsAndTheNextFirstOwnerResetsThem) {
  Record("inflight", 0, 0, 1);
  {
    // A second instance opened while the first is alive leaves the in-flight row as running.
    RequestStorage second;
    ASSERT_TRUE(second.Init("C:\\data\\db", config_));
    auto db = Open();
    EXPECT_EQ(db.execAndGet("SELECT running FROM tallyo_events").getInt(), 1);
  }
  // Destroying the fixture's storage ends the first owner.
  storage_.reset();  // the first owner ends
  RequestStorage third;
  ASSERT_TRUE(third.Init("C:\\data\\db", config_));
  auto db = Open();
  // The next instance to start as sole owner resets running rows to 0, so they can be loaded
  // again.
  EXPECT_EQ(db.execAndGet("SELECT running FROM tallyo_events").getInt(), 0);
}

TEST_F(StorageTest, WaitsForAnotherProcessesWriteLock) {
  auto other = Open();
  // BEGIN IMMEDIATE takes the write lock on the other connection until the commit below.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO tallyo_events (event_code, running) VALUES ('other', 0)");
  // Commits after 300 ms, so Record on this thread must wait at least that long for the lock.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  int64_t id = Record("mine");  // waits for the lock instead of failing
  release.join();
  EXPECT_GT(id, 0);
}

TEST(StorageInit, FailsCleanlyWhenTheFileCannotBeOpened) {
  fixtures::TempPrefix prefix;
  // A folder sits where the database file must go; Init reports false instead of throwing.
  std::filesystem::create_directories(prefix.Host("C:\\data") / "tq_K_0e.db");  // a folder where the file must be
  TallyoConfig config;
  config.app_key = "K";
  RequestStorage storage;
  EXPECT_FALSE(storage.Init("C:\\data", config));
}

}  // namespace
