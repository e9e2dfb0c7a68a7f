#include "tool/local_db.h"

#include <climits>
#include <filesystem>
#include <system_error>

#include "common/hash_util.h"
#include "common/product/multi_inst.h"
#include "common/security_util.h"
#include "platform/prefix.h"
#include "report/tallyo_client.h"
#include "tool/app_install_state.h"

std::string LocalDbPath(const std::string& file_name) {
  // The folder is made when a database is opened, by the rule of the process that opens it.
  return platform::JoinWindowsPath(MultiInst::Instance().GetDataSubdir(kDataDb, false), file_name);
}

bool LocalDbTrusted(const std::string& windows_path) { return UserDatabaseTrusted(windows_path, false); }

void SqliteDatabase::Open(const std::string& windows_path, const std::string& create_statement) {
  database.reset();
  const auto host = platform::ToHostPath(windows_path);
  if (!host) return;
  // The databases lie in the user's own folder. An elevated process neither reads nor writes one that
  // another user could have changed or could redirect: it makes no folder and opens no file through a
  // path that user controls, and follows no link to the file. The files are looked at before they are
  // opened too: SQLite, run as root, gives the journal files it opens the database's owner, which would
  // hide who wrote them.
  const bool elevated = IsProcessElevated();
  int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
  std::filesystem::path open_path = *host;
  std::error_code ec;
  if (elevated) {
    if (!UserDatabaseTrusted(windows_path, true)) return;
    // Opened by the folder's real path, refusing a link anywhere on it: a folder or file swapped for a
    // link after the check is not followed.
    const std::filesystem::path real_folder = std::filesystem::canonical(host->parent_path(), ec);
    if (ec) return;
    open_path = real_folder / host->filename();
    flags |= SQLite::OPEN_NOFOLLOW;
  } else {
    std::filesystem::create_directories(host->parent_path(), ec);  // errors show when opening
  }
  try {
    const int busy_ms = static_cast<int>(platform::GetSettingMs("db.busy_timeout_ms", 5000, INT_MAX));
    auto db = std::make_shared<SQLite::Database>(open_path.string(), flags, busy_ms > 0 ? busy_ms : 0);
    db->exec(create_statement);
    database = std::move(db);
  } catch (const SQLite::Exception&) {
    return;
  }
  try {
    database->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
  } catch (const SQLite::Exception&) {
    // The connection works in the default journal mode too.
  }
  // What was opened, and the journal files made for it, pass the same rule.
  if (elevated && !UserDatabaseTrusted(windows_path, false)) database.reset();
}

namespace config_table {

ConfigTable::ConfigTable(const std::string& windows_path) { Open(windows_path, kConfigsCreate); }

bool ConfigTable::Replace(const ConfigRow& row) {
  if (!database) return false;
  try {
    SQLite::Statement st(*database, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    st.bind(1, row.key);
    st.bind(2, row.value);
    st.bind(3, row.encrypt ? 1 : 0);
    if (row.encrypt && !row.json_data.empty()) {
      st.bind(4, EncryptToBase64(TallyoClient::TallyoDeviceId(), row.json_data));
    } else {
      st.bind(4, row.json_data);
    }
    // True only once the row is committed (autocommit; synchronous FULL makes it durable).
    return st.exec() > 0;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

std::optional<ConfigRow> ConfigTable::Get(const std::string& key) {
  if (!database || key.empty()) return std::nullopt;
  try {
    SQLite::Statement st(*database, "SELECT * FROM configs where key=?");
    st.bind(1, key);
    if (!st.executeStep()) return std::nullopt;
    return ReadRow(st);
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Remove(const std::string& key) {
  if (!database || key.empty()) return;
  try {
    SQLite::Statement st(*database, "DELETE FROM configs where key=?");
    st.bind(1, key);
    st.executeStep();
  } catch (const SQLite::Exception&) {
  }
}

ConfigRow ConfigTable::ReadRow(SQLite::Statement& st) {
  ConfigRow row;
  row.key = st.getColumn(1).getString();
  row.value = st.getColumn(2).getString();
  row.encrypt = st.getColumn(3).getInt64() != 0;
  row.json_data = st.getColumn(4).getString();
  if (row.encrypt) row.json_data = DecryptFromBase64(TallyoClient::TallyoDeviceId(), row.json_data);
  return row;
}

}  // namespace config_table

InstallStateTable::InstallStateTable() { Open(LocalDbPath("install_states.db"), kInstallStatesCreate); }

bool InstallStateTable::Replace(const AppInstallStateReport& report) {
  if (!database) return false;
  try {
    SQLite::Statement st(*database, "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    st.bind(1, report.pkgname);
    st.bind(2, nlohmann::json(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // True only once the row is committed (autocommit; synchronous FULL makes it durable).
    return st.exec() > 0;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

std::optional<std::string> InstallStateTable::Get(const std::string& package_name) {
  if (!database) return std::nullopt;
  try {
    SQLite::Statement st(*database, "SELECT install_state FROM install_states where package_name=?");
    st.bind(1, package_name);
    if (!st.executeStep()) return std::nullopt;
    return st.getColumn(0).getString();
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}
