#include "tool/local_db.h"

#include <climits>
#include <filesystem>
#include <system_error>

#include "common/hash_util.h"
#include "common/product/multi_inst.h"
#include "platform/prefix.h"
#include "report/tallyo_client.h"
#include "tool/app_install_state.h"

std::string LocalDbPath(const std::string& file_name) {
  return platform::JoinWindowsPath(MultiInst::Instance().GetDataSubdir(kDataDb, true), file_name);
}

void SqliteDatabase::Open(const std::string& windows_path, const std::string& create_statement) {
  database.reset();
  const auto host = platform::ToHostPath(windows_path);
  if (!host) return;
  std::error_code ec;
  std::filesystem::create_directories(host->parent_path(), ec);  // errors show when opening
  try {
    const int busy_ms = static_cast<int>(platform::GetSettingMs("db.busy_timeout_ms", 5000, INT_MAX));
    auto db = std::make_shared<SQLite::Database>(host->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 busy_ms > 0 ? busy_ms : 0);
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
