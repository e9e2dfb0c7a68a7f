// The event store: every accepted event stays in a small SQLite database until the collector has
// taken it, so that events survive failed uploads, shutdowns and crashes and are sent again by a
// later run, with a back-off for events that keep failing. Used only by the transport's run thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/shm/named_objects.h"
#include "report/tallyo_types.h"

namespace SQLite {
class Database;
}
class TallyoRequest;

class RequestStorage {
 public:
  RequestStorage();
  ~RequestStorage();

  bool Init(const std::string& db_path, const TallyoConfig& config);
  bool CreateTableIfNotExist();
  bool UpdateRequestState();
  bool RecordRequest(const std::shared_ptr<TallyoRequest>& request, int running, int64_t& row_id);
  bool DeleteRequest(int64_t row_id);
  bool UpdateRequest(const std::shared_ptr<TallyoRequest>& request);
  bool UpdateFailedRequest(const std::shared_ptr<TallyoRequest>& request);
  std::vector<std::shared_ptr<TallyoRequest>>& LoadPendingRequests(
      std::vector<std::shared_ptr<TallyoRequest>>& out);

  static std::string GetDbDir(const std::string& db_path);
  static std::string GetDbFilePath(const std::string& db_path, const std::string& app_key);
  static std::string RetryCondition(int64_t now_seconds);

  // How long a statement waits for another process's lock before it fails.
  static constexpr int kBusyTimeoutMs = 5000;
  // "running" of a row whose content cannot be read: kept for inspection, never loaded.
  static constexpr int kParked = 2;

 private:
  bool Update(const std::shared_ptr<TallyoRequest>& request, bool failed);

  std::shared_ptr<SQLite::Database> db_;
  std::string app_key_;
  platform::SharedObjectFile store_mutex_;
};
