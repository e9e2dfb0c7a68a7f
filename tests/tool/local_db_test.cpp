#include "tool/local_db.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"
#include "report/tallyo_client.h"
#include "tool/app_install_state.h"
#include "tool/oem_table.h"

namespace {

using config_table::ConfigRow;
using config_table::ConfigTable;

class LocalDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
  }
  std::filesystem::path Host(const std::string& windows_path) const { return *platform::ToHostPath(windows_path); }
  fixtures::TempPrefix prefix_;
};

TEST_F(LocalDbTest, ReplaceGetRemove) {
  ConfigTable table(LocalDbPath("Configs.db"));
  ASSERT_TRUE(table.is_open());
  EXPECT_FALSE(table.Get(""));
  EXPECT_TRUE(table.Replace({"k", "one", false, ""}));
  EXPECT_TRUE(table.Replace({"k", "two", false, "extra"}));
  EXPECT_EQ(table.Get("k"), (ConfigRow{"k", "two", false, "extra"}));
  SQLite::Database raw(Host(LocalDbPath("Configs.db")).string());
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM configs").getInt(), 1);
  table.Remove("k");
  table.Remove("");
  EXPECT_FALSE(table.Get("k"));
}

TEST_F(LocalDbTest, EncryptedPayloadIsStoredEncodedAndReadInTheClear) {
  ConfigTable table(LocalDbPath("Configs.db"));
  ASSERT_TRUE(table.Replace({"k", "value", true, "{\"token\":\"abc\"}"}));
  ASSERT_TRUE(table.Replace({"empty", "v", true, ""}));
  SQLite::Database raw(Host(LocalDbPath("Configs.db")).string(), SQLite::OPEN_READWRITE);
  const std::string stored = raw.execAndGet("SELECT json_data FROM configs WHERE key='k'").getString();
  EXPECT_EQ(stored.find("token"), std::string::npos);
  EXPECT_EQ(table.Get("k"), (ConfigRow{"k", "value", true, "{\"token\":\"abc\"}"}));
  EXPECT_EQ(table.Get("empty")->json_data, "");
  // A row marked encoded whose text does not decode reads with an empty payload, the rest intact.
  raw.exec("UPDATE configs SET json_data='abc' WHERE key='k'");
  EXPECT_EQ(table.Get("k"), (ConfigRow{"k", "value", true, ""}));
}

TEST_F(LocalDbTest, ALockedDatabaseIsWaitedForWithinTheBusyTimeOut) {
  platform::SetSetting("db.busy_timeout_ms", "200");
  ConfigTable table(LocalDbPath("Configs.db"));
  ASSERT_TRUE(table.Replace({"a", "1", false, ""}));
  {
    SQLite::Database other(Host(LocalDbPath("Configs.db")).string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction lock(other);  // holds the write lock
    other.exec("INSERT INTO configs (key,value,encrypt,json_data) VALUES ('b','2',0,'')");
    EXPECT_FALSE(table.Replace({"c", "3", false, ""}));  // waited 200 ms, then gave up
    EXPECT_EQ(table.Get("a")->value, "1");                // readers still read (WAL)
  }
  EXPECT_TRUE(table.Replace({"c", "3", false, ""}));  // the same connection works on
  EXPECT_EQ(table.Get("c")->value, "3");
}

// A negative busy time-out is a mistake and gives the default wait, not none; one too large for the
// connection's counter is its largest wait, not a wrapped number that means "fail at once".
TEST_F(LocalDbTest, BusyTimeOutSettingIsReadAsMilliseconds) {
  struct Case {
    const char* value;
    int expected;
  } cases[] = {
      {"250", 250},
      {"-5", 5000},
      {"soon", 5000},
      {"9223372036854775807", INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(platform::SetSetting("db.busy_timeout_ms", c.value));
    SqliteDatabase db;
    db.Open(LocalDbPath("Configs.db"), "CREATE TABLE IF NOT EXISTS t (x)");
    ASSERT_TRUE(db.is_open());
    EXPECT_EQ(db.database->execAndGet("PRAGMA busy_timeout").getInt(), c.expected);
  }
}

TEST_F(LocalDbTest, TwoProcessesWriteAtOnce) {
  ConfigTable table(LocalDbPath("Configs.db"));  // the file exists before both start
  ASSERT_TRUE(table.is_open());
  const std::string exe = std::string(QUENLIX_TEST_BIN_DIR) + "/db_writer_child";
  fixtures::PipedChild first({exe, "first", "200"});
  fixtures::PipedChild second({exe, "second", "200"});
  auto a = first.Wait(std::chrono::seconds(120));
  auto b = second.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(WIFEXITED(*a) && WEXITSTATUS(*a) == 0);
  EXPECT_TRUE(WIFEXITED(*b) && WEXITSTATUS(*b) == 0);
  EXPECT_EQ(table.Get("first.199")->value, "v199");
  EXPECT_EQ(table.Get("second.7")->json_data, "secret");
}

TEST_F(LocalDbTest, AFolderThatCannotBeMadeFailsQuietly) {
  // A file where the db folder should be.
  const auto db_dir = Host(MultiInst::Instance().GetDataSubdir(kDataDb, true));
  std::filesystem::remove_all(db_dir);
  { std::ofstream(db_dir) << "x"; }
  ConfigTable table(LocalDbPath("Configs.db"));
  EXPECT_FALSE(table.is_open());
  EXPECT_FALSE(table.Replace({"k", "v", false, ""}));
  EXPECT_FALSE(table.Get("k"));
  table.Remove("k");
}

// ---- OEM table and counter -----------------------------------------------------------------------------

data::ClientUpdateInfo Info(std::optional<std::string> exp_id) {
  data::ClientUpdateInfo info;
  info.version = "3.0.91.0";
  info.exp_id = std::move(exp_id);
  info.components = {{1234, ComponentType::StoreClient, "QuenlixStore", "https://h/QuenlixStore.7z",
                      "0123456789abcdef0123456789abcdef", "3.0.91.0"}};
  return info;
}

TEST_F(LocalDbTest, OemCacheRoundTripPerChannel) {
  oem::OemTable table;
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
  table.SetClientUpdateInfo(2000, Info(std::nullopt));
  table.SetClientUpdateInfo(2001, Info("exp"));
  EXPECT_EQ(table.GetClientUpdateInfo(2000), Info(std::nullopt));
  EXPECT_EQ(table.GetClientUpdateInfo(2001), Info("exp"));
  EXPECT_EQ(table.Get("oem.channel.client_update_info.2000")->value,
            R"({"components":[{"md5":"0123456789abcdef0123456789abcdef","name":"QuenlixStore","size":1234,"type":1,)"
            R"("url":"https://h/QuenlixStore.7z","version":"3.0.91.0"}],"version":"3.0.91.0"})");
  table.Remove(oem::ClientUpdateInfoKey(2000));
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
}

TEST_F(LocalDbTest, OemCacheEntriesAreCheckedLikeAReply) {
  // The per-user file is writable by the user; an elevated run must not take a path from it.
  oem::OemTable table;
  struct Case {
    const char* what;
    std::string value;
  };
  const Case cases[] = {
      {"name with separators", R"({"components":[{"md5":"0123456789abcdef0123456789abcdef","name":"..\\..\\Windows","size":1,"type":1,"url":"u","version":"1"}],"version":"1"})"},
      {"md5 not a digest", R"({"components":[{"md5":"x","name":"a","size":1,"type":1,"url":"u","version":"1"}],"version":"1"})"},
      {"negative size", R"({"components":[{"md5":"0123456789abcdef0123456789abcdef","name":"a","size":-1,"type":1,"url":"u","version":"1"}],"version":"1"})"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(table.Replace({oem::ClientUpdateInfoKey(7), c.value, false, ""}));
    EXPECT_FALSE(table.GetClientUpdateInfo(7));
  }
}

// The cache lies in the user's own folder. An elevated run takes a list from it only when no user other
// than root and the running user can have changed the database; a run without elevation always does.
TEST_F(LocalDbTest, ElevatedRunsUseOnlyACacheNoOtherUserCanChange) {
  const std::filesystem::path db = Host(LocalDbPath("OTable.db"));
  const struct {
    const char* what;
    std::function<void()> plant;
    bool elevated_uses_it;
  } cases[] = {
      {"private database", [] {}, true},
      {"world-writable database", [&] { std::filesystem::permissions(db, std::filesystem::perms(0666)); }, false},
      {"database of another user", [&] { ASSERT_EQ(::chown(db.c_str(), 65534, 65534), 0); }, false},
      {"folder others can write",
       [&] { std::filesystem::permissions(db.parent_path(), std::filesystem::perms(0777)); }, false},
      {"write-ahead log of another user",
       [&] { ASSERT_EQ(::chown((db.string() + "-wal").c_str(), 65534, 65534), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(db.parent_path());
    // The writer stays open, so that its write-ahead log stays beside the database.
    oem::OemTable writer;
    writer.SetClientUpdateInfo(2000, Info(std::nullopt));
    ASSERT_TRUE(std::filesystem::exists(db.string() + "-wal"));
    c.plant();
    for (const bool elevated : {true, false}) {
      ASSERT_TRUE(platform::SetSetting("process.elevated", elevated ? "1" : "0"));
      oem::OemTable table;
      const bool uses = table.GetClientUpdateInfo(2000).has_value();
      EXPECT_EQ(uses, elevated ? c.elevated_uses_it : true) << "elevated " << elevated;
    }
  }
}

TEST_F(LocalDbTest, EditionCounterTable) {
  const std::string key = MultiInst::Instance().base_key();
  auto write_dword = [&](uint32_t v) { ASSERT_TRUE(WriteRegistryDword(platform::HKEY_LOCAL_MACHINE, key, "OemCounter", v)); };
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string edition;
    int64_t qword_after;  // -1: no REG_QWORD written
  };
  const Case cases[] = {
      {"missing, pmo", [] {}, "pmo", 1},
      {"6, pmo", [&] { WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "OemCounter", 6); }, "pmo", 7},
      {"5, ovq", [&] { WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "OemCounter", 5); }, "ovq", 7},
      {"a REG_DWORD counts as 0", [&] { write_dword(6); }, "pmo", 1},
      {"a REG_SZ counts as 0",
       [&] { WriteRegistryString(platform::HKEY_LOCAL_MACHINE, key, "OemCounter", "7"); }, "pmo", 1},
      {"unknown edition", [] {}, "nobody", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteRegistryKeyTree(platform::HKEY_LOCAL_MACHINE, key);
    c.before();
    ResetOemCounterForTesting();
    UpdateOemCounter(c.edition);
    EXPECT_EQ(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "OemCounter", -1), c.qword_after);
  }
  // Once per process: a second call, even with another edition, changes nothing.
  DeleteRegistryKeyTree(platform::HKEY_LOCAL_MACHINE, key);
  ASSERT_TRUE(WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "OemCounter", 1));
  ResetOemCounterForTesting();
  UpdateOemCounter("pmo");
  UpdateOemCounter("Ravel");
  EXPECT_EQ(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "OemCounter", -1), 1);
}

}  // namespace
