/*
 * Builds the service addresses from the production or test base, and prepares request bodies and
 * failed replies for the log. The test base is used only in API debug mode, and only when its
 * setting is not empty once trailing slashes are removed.
 */
#include "tool/service_hosts.h"

#include "common/log/install_logger.h"
#include "common/log/log_excerpt.h"
#include "common/product/multi_inst.h"
#include "platform/prefix.h"

namespace {

constexpr const char kDefaultHost[] = "https://pcpmo.halvern.com";
constexpr const char kDefaultTestHost[] = "https://pcpmo-test.halvern.com";

std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Example: a test_host of "/" trims to empty, so even in debug mode the production host is used.
bool UseTestHost(std::string* test_host) {
  if (!MultiInst::Instance().IsApiDebugMode()) return false;
  *test_host = TrimSlash(platform::GetSetting("services.test_host", kDefaultTestHost));
  return !test_host->empty();
}

void Redact(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      // Only string values are replaced, e.g. "abcd" becomes "<4 chars>"; a non-string under these
      // keys is walked like any other value.
      if ((key == "guid" || key == "tavik" || key == "login_openid") && it->is_string()) {
        *it = "<" + std::to_string(it->get_ref<const std::string&>().size()) + " chars>";
      } else {
        Redact(*it);
      }
    }
  } else if (j.is_array()) {
    for (auto& item : j) Redact(item);
  }
}

}  // namespace

std::string ServiceBaseUrl() {
  std::string test;
  if (UseTestHost(&test)) return test;
  return TrimSlash(platform::GetSetting("services.host", kDefaultHost));
}

std::string ServiceUrl(ServiceEndpoint endpoint) {
  std::string test;
  const bool use_test = UseTestHost(&test);
  const std::string base = use_test ? test : TrimSlash(platform::GetSetting("services.host", kDefaultHost));
  switch (endpoint) {
    case ServiceEndpoint::ClientUpdate:
      return base + "/v3/pcpmo_client_update";
    case ServiceEndpoint::DownloaderPolicy:
      return base + "/pc_pmo/pcpmo_get_downloader_policy";
    case ServiceEndpoint::AppDetail:
      // Only this endpoint differs between the hosts, which is why use_test is kept here rather
      // than calling ServiceBaseUrl.
      return base + (use_test ? "/pc_pmo/pcpmo_get_app_detail" : "/pc_pmo_client/pcpmo_get_app_detail");
    case ServiceEndpoint::Recall:
      return base + "/pcpmoopen/pcpmo_recall";
  }
  return base;
}

std::string RedactedForLog(const nlohmann::json& body) {
  nlohmann::json copy = body;
  Redact(copy);
  // The replace handler writes invalid UTF-8 as a replacement character instead of throwing.
  return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void LogResponseCheckFailure(const std::string& url, const HttpResponse& response) {
  QLOG("response check fail, url:{}", url);
  QLOG("response check fail, http header:{}", LogExcerpt(response.headers));
  QLOG("response check fail, http response:{}", LogExcerpt(response.body));
}
