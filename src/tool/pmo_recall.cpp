/*
 * Asks the recall service for configuration items and derives the support group from one of them.
 * FetchPmoRecall builds the body with BuildRecallRequest, posts it with JSON and business-id
 * headers, and digs the first item's fields out of the reply. FetchHubloGroupCfg starts from
 * DefaultSupportGroupInfo and overwrites the number and link only with values it can read.
 */
#include "tool/pmo_recall.h"

#include <curl/curl.h>

#include <memory>

#include "common/log/install_logger.h"
#include "common/log/log_excerpt.h"
#include "common/guid_util.h"
#include "common/url_util.h"
#include "download/http_helpers.h"
#include "platform/prefix.h"
#include "report/tallyo_client.h"
#include "tool/json_read.h"
#include "tool/service_hosts.h"

namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool IsHttpsUrl(const std::string& url) {
  if (url.size() <= 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != "https://"[i]) return false;
  }
  return true;
}

}  // namespace

SupportGroupInfo DefaultSupportGroupInfo() {
  SupportGroupInfo info;
  info.number = platform::GetSetting("support.group_number", "100000000");
  std::string page = platform::GetSetting("support.group_join_page", "https://hublo.halvern.com/group/join");
  if (!IsHttpsUrl(page)) page = "https://hublo.halvern.com/group/join";
  // Both tokens are percent-encoded; the number goes in as the setting gives it.
  info.link = page + "?_wv=1027&k=" + UrlEncode(platform::GetSetting("support.group_key", "")) +
              "&authKey=" + UrlEncode(platform::GetSetting("support.group_auth_key", "")) +
              "&noverify=0&group_code=" + info.number;
  return info;
}

nlohmann::json BuildRecallRequest(const std::string& cmd, const std::string& bid, const nlohmann::json& conditions) {
  return nlohmann::json{
      {"condition", {{"bid", bid}, {"listS", conditions}}},
      {"reqHead",
       {{"cmd", cmd},
        {"requestId", NewGuidString()},
        {"expSceneIds", "92403"},
        {"userInfo", {{"guid", TallyoClient::TallyoDeviceId()}}}}},
  };
}

std::optional<nlohmann::json> FetchPmoRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& conditions) {
  const std::string url = ServiceUrl(ServiceEndpoint::Recall);
  std::string body;
  try {
    body = BuildRecallRequest(cmd, bid, conditions).dump();
  } catch (const nlohmann::json::exception& e) {
    QLOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : {std::string("Content-Type: application/json"),
                                  "Content-Length: " + std::to_string(body.size()),
                                  std::string(kBusinessIdHeader) + ": " + bid}) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) return std::nullopt;
    // curl_slist_append returns the list's head, or null on failure with the list left intact.
    // Releasing before reset keeps reset from freeing the list that the returned head still
    // belongs to, and an early return frees what was built so far.
    headers.release();
    headers.reset(l);
  }
  const HttpResponse response = CurlPerformPost(url, headers.get(), body, 0, 0);
  if (ServiceReplyFailed(response)) {
    QLOG("curl request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
    return std::nullopt;
  }
  try {
    // A missing member on the way reads as null; a member of the wrong kind is an error.
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    auto member = [](const nlohmann::json& v, const char* key) -> nlohmann::json {
      if (v.is_null()) return nullptr;
      if (!v.is_object()) {
        throw nlohmann::json::type_error::create(305, std::string("cannot read \"") + key + "\" of " + v.type_name(), nullptr);
      }
      auto it = v.find(key);
      return it == v.end() ? nlohmann::json() : *it;
    };
    auto first = [](const nlohmann::json& v) -> nlohmann::json {
      if (v.is_null()) return nullptr;
      if (!v.is_array()) {
        throw nlohmann::json::type_error::create(305, std::string("cannot take element 0 of ") + v.type_name(), nullptr);
      }
      return v.empty() ? nlohmann::json() : v[0];
    };
    // Path queue[0].items[0].fieldS: {"queue":[]} gives a null value that is still returned, while
    // {"queue":{}} throws and gives nothing.
    return member(first(member(first(member(reply, "queue")), "items")), "fieldS");
  } catch (const nlohmann::json::exception& e) {
    QLOG("json parse fail, message: {}", LogExcerpt(e.what()));
    return std::nullopt;
  }
}

SupportGroupInfo FetchHubloGroupCfg(const std::string& scene) {
  SupportGroupInfo info = DefaultSupportGroupInfo();
  const nlohmann::json conditions = {{"error_code", {{"repStr", {"0"}}}},
                                     {"scene", {{"repStr", {scene.empty() ? "unkown" : scene}}}}};
  const auto item = FetchPmoRecall("RecallBbsFeedbackCfg", "pmopcclient", conditions);
  if (!item) return info;
  try {
    // content is a string holding JSON whose first array element carries the fields; a null item,
    // a non-array or an empty content throws here and keeps the defaults.
    const nlohmann::json content = nlohmann::json::parse(json_read::String(*item, "content"));
    const nlohmann::json& entry = content.at(0);
    // The number is set before the link is read. A reply with a usable number but a missing or
    // non-https link therefore keeps the default link, whose group_code is the default number.
    info.number = std::to_string(json_read::UInt64(entry, "hublo_number"));
    const std::string link = json_read::String(entry, "hublo_group_link");
    if (IsHttpsUrl(link)) {
      info.link = link;
    } else {
      QLOG("FetchHubloGroupCfg refused a link that is not https");
    }
  } catch (const nlohmann::json::exception& e) {
    QLOG("FetchHubloGroupCfg json parse error, {}", LogExcerpt(e.what()));
  }
  return info;
}
