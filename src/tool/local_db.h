// The installer's small SQLite databases in the "db" folder of the product's per-user data folder:
// "OTable.db" (client-update replies per channel), "Configs.db" (app details per package) and
// "install_states.db" (the last install state of each package).
//
// Database errors never leave this module: every operation turns them into its result. Every connection
// waits for other connections and processes up to the setting "db.busy_timeout_ms" (5000) instead of
// failing at once, journals in WAL mode with synchronous FULL. The folder is the user's: an elevated
// process uses a database there only when no other user can change or redirect it (LocalDbTrusted).
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <optional>
#include <string>

// Path of a database file of the db folder (the folder is made when a database is opened).
std::string LocalDbPath(const std::string& file_name);

// Whether this process may use the database at `windows_path`: always when it is not elevated; when it
// is, only when its folder, the file and its journal files ("-wal", "-shm", "-journal") can be changed
// by no user other than root and the running user (the rule of platform::ReadTrustedFile; files that
// are not there are no objection). Logs why not.
bool LocalDbTrusted(const std::string& windows_path);

class SqliteDatabase {
 public:
  // Opens (creating the folders and the file) and runs the create statement. The handle stays empty
  // when the file cannot be opened or the create statement fails; failing pragmas keep it. An elevated
  // process opens only a database that passes LocalDbTrusted before and after the open: it makes
  // folders only below a folder that passes the same rule, and never opens the file through a link.
  void Open(const std::string& windows_path, const std::string& create_statement);
  bool is_open() const { return database != nullptr; }

  // Copies share the connection.
  std::shared_ptr<SQLite::Database> database;
};

namespace config_table {

struct ConfigRow {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // clear text in memory; stored encoded under the device id when encrypt is set

  bool operator==(const ConfigRow&) const = default;
};

inline constexpr const char kConfigsCreate[] =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value "
    "TEXT,encrypt int,json_data TEXT)";

class ConfigTable : public SqliteDatabase {
 public:
  ConfigTable() = default;
  explicit ConfigTable(const std::string& windows_path);

  // True when the row was written; a row with the same key is replaced.
  bool Replace(const ConfigRow& row);
  // Empty when there is no such row, the key is empty, or on any failure.
  std::optional<ConfigRow> Get(const std::string& key);
  void Remove(const std::string& key);

 protected:
  virtual ConfigRow ReadRow(SQLite::Statement& statement);
};

}  // namespace config_table

struct AppInstallStateReport;

inline constexpr const char kInstallStatesCreate[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";

class InstallStateTable : public SqliteDatabase {
 public:
  // Opens "install_states.db" in the db folder.
  InstallStateTable();
  bool Replace(const AppInstallStateReport& report);
  // The stored report text of a package (empty when none or on failure).
  std::optional<std::string> Get(const std::string& package_name);
};
