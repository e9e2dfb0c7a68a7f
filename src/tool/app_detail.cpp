/*
 * Fetches an app's detail record from the app-detail service and caches it. RequestAppInfo posts
 * the package name with environment info, first through libcurl and then once through WinHTTP, and
 * returns the reply's data object as text. GetAppDetail first checks a process-wide map under a
 * mutex, then posts once through libcurl and parses data.apps.<package>. A hit goes both to the
 * map and to a Configs.db row, and that row is the fallback when the reply gives nothing usable.
 * One pair of JSON conversions serves the reply, the row and the cache.
 */
#include "tool/app_detail.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/log/install_logger.h"
#include "common/log/log_excerpt.h"
#include "download/http_helpers.h"
#include "config/global_config.h"
#include "tool/env_info.h"
#include "tool/json_read.h"
#include "tool/local_db.h"
#include "tool/service_hosts.h"

void from_json(const nlohmann::json& j, AppDetail& d) {
  // Builds into a local and assigns d only after every member was read, so d is never left
  // half-filled.
  AppDetail r;
  r.pkg_name = json_read::String(j, "pkg_name");
  r.app_name = json_read::String(j, "app_name");
  r.icon = json_read::String(j, "icon");
  r.downloader_icon = json_read::String(j, "downloader_icon");
  r.game_type = json_read::Int32(j, "game_type");
  // developer stays nullopt when the key is absent, and to_json writes it only when set, so a
  // round trip keeps the absence.
  if (j.contains("developer")) r.developer = json_read::String(j, "developer");
  d = std::move(r);
}

void to_json(nlohmann::json& j, const AppDetail& d) {
  j = nlohmann::json{{"pkg_name", d.pkg_name},
                     {"app_name", d.app_name},
                     {"icon", d.icon},
                     {"downloader_icon", d.downloader_icon},
                     {"game_type", d.game_type}};
  if (d.developer) j["developer"] = *d.developer;
}

bool IsValidAppId(const std::string& app_id) { return json_read::IsPlainFileName(app_id); }

std::string AppDetailRowKey(const std::string& package_name) {
  return fmt::format("quenlix.{}.fetcher.cache.app_detail", package_name);
}

namespace {

std::mutex g_cache_mutex;
std::map<std::string, AppDetail>& Cache() {
  static auto* cache = new std::map<std::string, AppDetail>();  // lives until process exit
  return *cache;
}

std::optional<std::string> RequestBody(const std::string& package_name) {
  try {
    // dump throws on invalid UTF-8 in the package name or environment info; that case yields
    // nothing instead of a request.
    return nlohmann::json{{"pkg_name", package_name}, {"env_info", CollectEnvInfo()}}.dump();
  } catch (const nlohmann::json::exception& e) {
    QLOG("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }
}

std::string FetchForStartup(const std::string& app_id) {
  // An empty id makes no request and gives an empty string, the same result as a failed request.
  if (app_id.empty()) return {};
  return RequestAppInfo(app_id).value_or("");
}

}  // namespace

std::optional<std::string> RequestAppInfo(const std::string& package_name) {
  const auto body = RequestBody(package_name);
  if (!body) return std::nullopt;
  const std::string url = ServiceUrl(ServiceEndpoint::AppDetail);
  HttpResponse response = HttpPostByCurl(url, *body, 2000, 2000);
  QLOG("retry update api, http code: {} error code: {} url: {}", response.http_code, response.error_code, url);
  if (ServiceReplyFailed(response)) {
    QLOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    response = HttpPostByWinHttp(url, *body, "");
    if (ServiceReplyFailed(response)) {
      QLOG("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return std::nullopt;
    }
  }
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    // Accepts only an object with a zero code and a data member: {"code":0,"data":{}} returns
    // "{}", while code 1 or a missing data logs and gives nothing.
    if (!reply.is_object() || !reply.contains("code") || !reply.contains("data") ||
        !json_read::IsZero(reply["code"])) {
      LogResponseCheckFailure(url, response);
      return std::nullopt;
    }
    std::string data = reply["data"].dump();
    QLOG("app_info:{}", LogExcerpt(data));
    return data;
  } catch (const nlohmann::json::exception& e) {
    QLOG("json parse fail, {}", LogExcerpt(e.what()));
    return std::nullopt;
  }
}

std::optional<AppDetail> GetAppDetail(const std::string& package_name) {
  {
    std::lock_guard lock(g_cache_mutex);
    auto it = Cache().find(package_name);
    // Returns a copy, and the lock is released before any network or database work.
    if (it != Cache().end()) return it->second;
  }
  // The package name becomes part of a row key shared with other users of the table.
  if (!IsValidAppId(package_name)) return std::nullopt;
  const auto body = RequestBody(package_name);
  if (!body) return std::nullopt;
  // Unlike RequestAppInfo, this makes one libcurl try with 0, 0 as time-outs and no WinHTTP retry;
  // a failed request returns nothing without looking at the stored row.
  const HttpResponse response = HttpPostByCurl(ServiceUrl(ServiceEndpoint::AppDetail), *body, 0, 0);
  if (ServiceReplyFailed(response)) return std::nullopt;

  std::optional<AppDetail> detail;
  try {
    // A missing key or a type mismatch anywhere along data.apps.<package> leaves detail empty,
    // which sends control to the stored row below.
    detail = nlohmann::json::parse(response.body).at("data").at("apps").at(package_name).get<AppDetail>();
  } catch (const nlohmann::json::exception&) {
  }

  config_table::ConfigTable table(LocalDbPath("Configs.db"));
  const std::string key = AppDetailRowKey(package_name);
  if (detail) {
    // The replace handler substitutes invalid UTF-8 instead of throwing, so dumping a detail with
    // odd text does not throw here.
    table.Replace({key, nlohmann::json(*detail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   false, ""});
    std::lock_guard lock(g_cache_mutex);
    Cache()[package_name] = *detail;
    return detail;
  }
  // Reached only when the request succeeded but its reply held no usable detail; a row that no
  // longer parses gives nothing.
  const auto row = table.Get(key);
  if (!row) return std::nullopt;
  try {
    return nlohmann::json::parse(row->value).get<AppDetail>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void ClearAppDetailCacheForTesting() {
  std::lock_guard lock(g_cache_mutex);
  Cache().clear();
}

// Registers FetchForStartup, which turns an empty id or any failed request into an empty string.
void UseAppDetailServiceForStartup() { SetAppInfoFetcher(&FetchForStartup); }
