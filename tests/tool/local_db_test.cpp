#include "tool/local_db.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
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

// The databases lie in the user's own folder. An elevated process opens one only when no user other than
// root and the running user can change it or redirect the open; otherwise it neither reads the rows
// nor writes any, makes no folder and opens no file elsewhere (here a database of root's that planted
// links point at).
TEST_F(LocalDbTest, AnElevatedProcessUsesOnlyDatabasesNoOtherUserCanChangeOrRedirect) {
  namespace fs = std::filesystem;
  const std::string windows_db = LocalDbPath("Configs.db");
  const fs::path db = Host(windows_db);
  const fs::path folder = db.parent_path();
  const fs::path above = folder.parent_path();
  const fs::path outside = prefix_.dir() / "outside";
  const fs::path roots_db = outside / "root.db";
  auto chown_other = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0); };
  auto link_to_roots_db = [&](const fs::path& at) {
    fs::remove(at);
    fs::create_symlink(roots_db, at);
  };
  const struct {
    const char* what;
    std::function<void()> plant;
    bool used;
    const char* row;  // what the elevated process reads for "k"
  } cases[] = {
      {"private database", [] {}, true, "seeded"},
      {"world-writable database", [&] { fs::permissions(db, fs::perms(0666)); }, false, nullptr},
      {"database of another user", [&] { chown_other(db); }, false, nullptr},
      {"folder others can write", [&] { fs::permissions(folder, fs::perms(0777)); }, false, nullptr},
      {"folder of another user", [&] { chown_other(folder); }, false, nullptr},
      {"write-ahead log of another user", [&] { chown_other(db.string() + "-wal"); }, false, nullptr},
      {"shared-memory index a link", [&] { link_to_roots_db(db.string() + "-shm"); }, false, nullptr},
      {"rollback journal others can write",
       [&] {
         std::ofstream(db.string() + "-journal") << "";
         fs::permissions(db.string() + "-journal", fs::perms(0666));
       },
       false, nullptr},
      {"database a link", [&] { link_to_roots_db(db); }, false, nullptr},
      {"folder a link to a folder of root's",
       [&] {
         fs::remove_all(folder);
         fs::create_symlink(outside, folder);
       },
       false, nullptr},
      {"no folder, the one above writable by others",
       [&] {
         fs::remove_all(folder);
         fs::permissions(above, fs::perms(0777));
       },
       false, nullptr},
      {"no folder, the one above private", [&] { fs::remove_all(folder); }, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(outside);
    fs::create_directory(outside);
    {
      SQLite::Database roots(roots_db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      roots.exec(config_table::kConfigsCreate);
      roots.exec("INSERT INTO configs (key,value,encrypt,json_data) VALUES ('root','mine',0,'')");
    }
    fs::create_directories(above);
    fs::permissions(above, fs::perms(0755));
    if (fs::is_symlink(fs::symlink_status(folder))) fs::remove(folder);  // left by the case before
    fs::remove_all(folder);
    ASSERT_TRUE(platform::SetSetting("process.elevated", "0"));
    {
      // The user's own run wrote a row and still runs: its journal files lie beside the database.
      ConfigTable writer(windows_db);
      ASSERT_TRUE(writer.Replace({"k", "seeded", false, ""}));
      c.plant();

      ASSERT_TRUE(platform::SetSetting("process.elevated", "1"));
      ConfigTable elevated(windows_db);
      EXPECT_EQ(elevated.is_open(), c.used);
      const auto row = elevated.Get("k");
      EXPECT_EQ(row ? row->value : "(none)", c.row ? c.row : "(none)");
      EXPECT_EQ(elevated.Replace({"k", "elevated", false, ""}), c.used);
      EXPECT_EQ(LocalDbTrusted(windows_db), c.used);
      ASSERT_TRUE(platform::SetSetting("process.elevated", "0"));
    }
    if (c.used) continue;
    // Nothing written: not the user's row, nothing through a link, no folder.
    if (fs::is_regular_file(fs::symlink_status(db))) {
      SQLite::Database raw(db.string(), SQLite::OPEN_READONLY);
      EXPECT_EQ(raw.execAndGet("SELECT value FROM configs WHERE key='k'").getString(), "seeded");
    }
    {
      SQLite::Database roots(roots_db.string(), SQLite::OPEN_READONLY);
      EXPECT_EQ(roots.execAndGet("SELECT group_concat(key || '=' || value) FROM configs").getString(), "root=mine");
    }
    std::vector<fs::path> in_outside;
    for (const auto& e : fs::directory_iterator(outside)) in_outside.push_back(e.path());
    EXPECT_EQ(in_outside, std::vector<fs::path>{roots_db});
    if (std::string(c.what).starts_with("no folder")) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    }
  }
  fs::permissions(above, fs::perms(0755));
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
