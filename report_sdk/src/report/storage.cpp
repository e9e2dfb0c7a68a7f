#include "report/storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/object_access.h"
#include "platform/prefix.h"
#include "report/transport_mgr.h"
#include "report/utils/log/log.h"
#include "report/utils/tallyoutils.h"

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void PowerFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_double(ctx, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// The event content: compact JSON. Keys and the event code are not repaired when an event is prepared,
// and JSON cannot carry bytes that are not UTF-8, so such an event is kept as the same object in CBOR,
// which keeps every byte: a stored event is sent again exactly as it was first built.
std::string Serialize(const ReportParams& params) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : params) j[k] = v;
  try {
    return j.dump();
  } catch (const nlohmann::json::type_error&) {
    const std::vector<uint8_t> cbor = nlohmann::json::to_cbor(j);
    return std::string(cbor.begin(), cbor.end());
  }
}

// JSON text starts with '{'; a CBOR map with a byte from A0 to BF.
nlohmann::json Deserialize(const std::string& content) {
  const auto first = content.empty() ? 0u : static_cast<unsigned char>(content[0]);
  if (first >= 0xA0 && first <= 0xBF) return nlohmann::json::from_cbor(content);
  return nlohmann::json::parse(content);
}

}  // namespace

RequestStorage::RequestStorage() = default;

RequestStorage::~RequestStorage() {
  db_.reset();
  store_mutex_.Close();
}

std::string RequestStorage::GetDbDir(const std::string& db_path) {
  if (!db_path.empty()) return db_path;
  std::string appdata = utils::GetAppDataDir();
  if (appdata.empty()) return db_path;
  std::string halvern = platform::JoinWindowsPath(appdata, "Halvern");
  std::string tallyo = platform::JoinWindowsPath(halvern, "tallyo");
  if (!utils::CreateDirectories(tallyo)) return db_path;
  return tallyo;
}

std::string RequestStorage::GetDbFilePath(const std::string& db_path, const std::string& app_key) {
  std::string dir = GetDbDir(db_path);
  std::string file = "tq_" + app_key + "_" + "0e" + ".db";
  if (dir.empty()) return file;
  if (dir.back() != '\\') dir += '\\';
  return dir + file;
}

std::string RequestStorage::RetryCondition(int64_t now) {
  return "( " + std::to_string(now) + " - last_upload_failed_time ) > POWER( ( report_count - 3 + 1 ), 2 )";
}

bool RequestStorage::Init(const std::string& db_path, const TallyoConfig& config) {
  app_key_ = config.app_key;
  std::string path = GetDbFilePath(db_path, config.app_key);
  std::string host = path;
  if (path.find('\\') != std::string::npos || path.find(':') != std::string::npos) {
    auto mapped = platform::ToHostPath(path);
    if (!mapped) {
      TLOG(3) << "db init error:" << "path cannot be mapped" << ", path: " << path;
      return false;
    }
    host = mapped->string();
  }
  try {
    db_ = std::make_shared<SQLite::Database>(host, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The installer and its download-only twin share the file: wait for the other's lock.
    db_->setBusyTimeout(kBusyTimeoutMs);
  } catch (const std::exception& e) {
    TLOG(3) << "db init error:" << e.what() << ", path: " << path;
    db_.reset();
    return false;
  }
  return CreateTableIfNotExist() && UpdateRequestState();
}

bool RequestStorage::CreateTableIfNotExist() {
  try {
    int rc = sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, PowerFunction,
                                     nullptr, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(db_->getHandle(), rc);
    db_->exec(
        "CREATE TABLE IF NOT EXISTS tallyo_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,"
        "priority INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,"
        "last_upload_failed_time INTEGER,running INTEGER)");
    db_->exec("SELECT POWER(2, 2)");
    db_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    // A table made elsewhere (a damaged or foreign store) may declare "id" otherwise, so that it is no
    // alias of the row id. Rows are addressed by SQLite's row id throughout, which is the same as "id"
    // in a table of ours, so such a table works all the same; it is noted once.
    SQLite::Statement id_column(*db_,
                                "SELECT type, pk FROM pragma_table_info('tallyo_events') WHERE name = 'id'");
    if (!id_column.executeStep() || id_column.getColumn(0).getString() != "INTEGER" ||
        id_column.getColumn(1).getInt() != 1) {
      TLOG(3) << "tallyo_events: column id is no alias of the row id; rows are addressed by their row id";
    }
    return true;
  } catch (const std::exception& e) {
    TLOG(3) << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequestState() {
  // The store mutex: a named object of the app key, held for the life of the store. The process that
  // makes it is the first live owner and returns rows that a previous process left queued or in
  // flight; it does so while setting the object up, before any other process can open it.
  bool ok = true;
  if (!store_mutex_.is_open()) {
    auto reset_rows = [this, &ok](void*, size_t) {
      try {
        db_->exec("UPDATE tallyo_events SET running = 0 WHERE running = 1");
        TLOG(3) << "update db state........";
      } catch (const std::exception& e) {
        TLOG(3) << "db query error:" << e.what();
        ok = false;
      }
      return true;
    };
    store_mutex_.Open("Local\\TTallyoClient_" + app_key_, 1, platform::SharedObjectFile::Mode::kCreateOrOpen,
                      reset_rows);
  }
  return ok;
}

bool RequestStorage::RecordRequest(const std::shared_ptr<TallyoRequest>& request, int running,
                                   int64_t& row_id) {
  std::string content;
  try {
    content = Serialize(request->params);
  } catch (const std::exception& e) {
    TLOG(3) << "json error:" << e.what();
    return false;
  }
  try {
    SQLite::Statement insert(*db_,
                             "INSERT INTO tallyo_events (event_code, priority, report_count, event_time, "
                             "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, request->event_code);
    insert.bind(2, request->priority);
    insert.bind(3, static_cast<int64_t>(request->report_count));
    insert.bind(4, request->event_time);
    insert.bind(5, content.data(), static_cast<int>(content.size()));
    insert.bind(6, 0);
    insert.bind(7, running);
    insert.exec();
    // The connection is used by this thread only, so the last insert id is this insert's.
    row_id = db_->getLastInsertRowid();
    return true;
  } catch (const std::exception& e) {
    TLOG(3) << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::DeleteRequest(int64_t row_id) {
  try {
    return db_->exec("DELETE FROM tallyo_events WHERE rowid = " + std::to_string(row_id)) == 1;
  } catch (const std::exception& e) {
    TLOG(3) << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::Update(const std::shared_ptr<TallyoRequest>& request, bool failed) {
  std::string content;
  try {
    content = Serialize(request->params);
  } catch (const std::exception& e) {
    TLOG(3) << "json error:" << e.what();
    return false;
  }
  try {
    std::string sql = "UPDATE tallyo_events SET event_content = ?, report_count = ?, last_upload_failed_time = ?";
    if (failed) sql += ", running = ?";
    sql += " WHERE rowid = " + std::to_string(request->id);
    SQLite::Statement update(*db_, sql);
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, static_cast<int64_t>(request->report_count));
    update.bind(3, NowSeconds());
    if (failed) update.bind(4, 0);
    update.exec();
    return true;
  } catch (const std::exception& e) {
    TLOG(3) << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequest(const std::shared_ptr<TallyoRequest>& request) { return Update(request, false); }

bool RequestStorage::UpdateFailedRequest(const std::shared_ptr<TallyoRequest>& request) {
  return Update(request, true);
}

std::vector<std::shared_ptr<TallyoRequest>>& RequestStorage::LoadPendingRequests(
    std::vector<std::shared_ptr<TallyoRequest>>& out) {
  std::vector<std::shared_ptr<TallyoRequest>> taken;
  try {
    // Taking the write lock first keeps another process from selecting the same rows in between.
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement select(*db_,
                             "SELECT rowid AS row_id, event_code, event_content, priority, report_count, event_time "
                             "FROM tallyo_events WHERE running = 0 AND ( report_count < 10 OR " +
                                 RetryCondition(NowSeconds()) +
                                 " ) ORDER BY priority DESC, rowid ASC, report_count DESC LIMIT 10");
    SQLite::Statement set_running(*db_, "UPDATE tallyo_events SET running = 1 WHERE rowid = ?");
    SQLite::Statement park(*db_, "UPDATE tallyo_events SET running = " + std::to_string(kParked) + " WHERE rowid = ?");
    SQLite::Statement drop(*db_, "DELETE FROM tallyo_events WHERE rowid = ?");
    while (select.executeStep()) {
      int64_t id = select.getColumn("row_id").getInt64();
      std::string code = select.getColumn("event_code").getString();
      auto blob = select.getColumn("event_content");
      const char* bytes = static_cast<const char*>(blob.getBlob());
      std::string content = bytes ? std::string(bytes, static_cast<size_t>(blob.getBytes())) : std::string();
      ReportParams params;
      bool readable = true;
      try {
        auto j = Deserialize(content);
        if (!j.is_object()) throw std::invalid_argument("event content is not an object");
        for (auto it = j.begin(); it != j.end(); ++it) params[it.key()] = it.value().get<std::string>();
      } catch (const nlohmann::json::parse_error& e) {
        TLOG(3) << "LoadPendingRequests json parse error";
        readable = false;
      } catch (const std::exception& e) {
        TLOG(3) << "LoadPendingRequests db error:" << e.what();
        readable = false;
      }
      if (!readable || code.empty()) {
        // Parked: it can never be sent, and must not hold back the rows behind it.
        park.bind(1, id);
        park.exec();
        park.reset();
        continue;
      }
      auto request = TallyoRequest::Create(code, params);
      if (request->unencodable) {
        // Stored before it could be encoded (no key then); no attempt can ever send it.
        TLOG(3) << "LoadPendingRequests: event " << id << " (" << code << ") can never be encoded: dropped";
        drop.bind(1, id);
        drop.exec();
        drop.reset();
        continue;
      }
      request->id = id;
      request->priority = select.getColumn("priority").getInt();
      request->report_count = static_cast<uint32_t>(select.getColumn("report_count").getInt64());
      request->event_time = select.getColumn("event_time").getInt64();
      set_running.bind(1, id);
      set_running.exec();
      set_running.reset();
      taken.push_back(std::move(request));
    }
    transaction.commit();
  } catch (const std::exception& e) {
    // Nothing of this batch was marked running (the transaction rolled back): hand none of it out,
    // so no row can be in flight here and loaded again at the same time.
    TLOG(3) << "LoadPendingRequests db error:" << e.what();
    return out;
  }
  for (auto& r : taken) out.push_back(std::move(r));
  return out;
}
