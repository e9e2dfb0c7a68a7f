/*
 * Asks the client-update service which components this machine should install and turns the reply
 * into data::ClientUpdateInfo. RequestClientUpdateInfo builds a ClientUpdateRequest from the
 * device id, the channel and the CollectEnvInfo facts. It posts that request with libcurl up to
 * g_attempts times, with stoppable pauses between tries, then falls back to one WinHTTP post, and
 * records failure codes in GConfig's run result along the way. A reply is accepted only when its
 * code reads as zero and its data passes the strict from_json readers with at least one component.
 */
#include "tool/client_update.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/hash_util.h"
#include "common/log/install_logger.h"
#include "common/log/log_excerpt.h"
#include "download/curl_setup.h"
#include "download/http_helpers.h"
#include "config/global_config.h"
#include "report/tallyo_client.h"
#include "tool/env_info.h"
#include "tool/json_read.h"
#include "tool/service_hosts.h"

// Uses the enum value as an index into kNames. Any value outside 0..6, such as a type 9 or -1 read
// from a reply, gets the entry at index 0.
const char* ComponentTypeDisplayName(ComponentType type) {
  static constexpr std::array<const char*, 7> kNames = {
      "Other", "Pomaro组件", "虚拟化组件", "Android子系统", "Kibbit小程序组件", "云游戏组件", "Hublo小程序组件",
  };
  const auto i = static_cast<int32_t>(type);
  return (i >= 0 && i < static_cast<int32_t>(kNames.size())) ? kNames[static_cast<size_t>(i)] : kNames[0];
}

namespace data {

// Reads into the local r and moves it into c only after every member and both checks have passed,
// so a throwing read leaves c as it was. The type is cast from any int32 without a range check.
void from_json(const nlohmann::json& j, Component& c) {
  Component r;
  r.size = json_read::UInt64(j, "size");
  r.type = static_cast<ComponentType>(json_read::Int32(j, "type"));
  r.name = json_read::String(j, "name");
  r.url = json_read::String(j, "url");
  r.md5 = json_read::String(j, "md5");
  r.version = json_read::String(j, "version");
  if (!json_read::IsPlainFileName(r.name)) json_read::Fail("component name is not a plain file name: " + r.name);
  if (!IsValidMd5(r.md5)) json_read::Fail("component md5 is not 32 hexadecimal digits: " + r.md5);
  c = std::move(r);
}

// Follows the same build-then-move pattern. exp_id stays empty when the key is absent. A non-array
// components member raises type_error 302, so callers that catch nlohmann::json::exception handle
// it like any other bad member, and one bad component rejects the whole reply.
void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  ClientUpdateInfo r;
  r.version = json_read::String(j, "version");
  if (j.contains("exp_id")) r.exp_id = json_read::String(j, "exp_id");
  const nlohmann::json& list = j.at("components");
  if (!list.is_array()) {
    throw nlohmann::json::type_error::create(302, std::string("\"components\" must be an array, but is ") +
                                                      list.type_name(), nullptr);
  }
  r.components.reserve(list.size());
  for (const auto& item : list) r.components.push_back(item.get<Component>());
  info = std::move(r);
}

void to_json(nlohmann::json& j, const Component& c) {
  j = nlohmann::json{{"size", c.size},     {"type", static_cast<int32_t>(c.type)}, {"name", c.name},
                     {"url", c.url},       {"md5", c.md5},                         {"version", c.version}};
}

// exp_id is written only when set, so reading the result back gives an empty exp_id again.
void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

}  // namespace data

// ---- the request -------------------------------------------------------------------------------------


void to_json(nlohmann::json& j, const ClientUpdateRequest& r) {
  j = nlohmann::json{{"guid", r.guid},
                     {"scene", r.scene},
                     {"supply_channel", r.supply_channel},
                     {"oem_type", r.oem_type},
                     {"env_info", r.env_info}};
}

namespace {

// Atomic, so a change from any thread is not a data race. attempts is read once per request and
// pause_ms before each pause.
std::atomic<int> g_attempts{15};
std::atomic<int> g_pause_ms{2000};

// Sleeps `ms`, waking early when the thread's request stop is set. False when stopped.
bool PauseUnlessStopped(int ms) {
  // Sleeps in slices of at most 50 ms, so a stop is noticed within about 50 ms; for ms = 120 it
  // sleeps 50, 50 and 20. A zero or negative ms returns true at once unless a stop is already set.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!download::RequestStopRequested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
  return false;
}

// One libcurl attempt; keeps the response in `response`.
bool TryPostClientUpdate(HttpResponse& response, const std::string& url, const std::string& body) {
  response = HttpPostByCurl(url, body, 0, 0);
  QLOG("retry update api, http code: {} error code: {} url: {}", response.http_code, response.error_code, url);
  return !ServiceReplyFailed(response);
}

}  // namespace

void SetClientUpdateRetryForTesting(ClientUpdateRetry retry) {
  g_attempts = retry.attempts;
  g_pause_ms = retry.pause_ms;
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo() {
  GConfig& config = GetGConfig();
  ClientUpdateRequest request;
  request.guid = TallyoClient::TallyoDeviceId();
  request.supply_channel = config.install_config.channel_id.value_or(2000);
  if (request.supply_channel > 0xFFFFFFFFull) {
    QLOG("channel id {} needs more than 32 bits; sent whole", request.supply_channel);
  }
  std::string body;
  try {
    request.env_info = CollectEnvInfo();
    body = nlohmann::json(request).dump();
  } catch (const nlohmann::json::exception& e) {
    QLOG("post data json dump fail, message: {}", e.what());
    config.SetError(InstErrorCode::RequestEncodeFailed);
    return std::nullopt;
  }
  const std::string url = ServiceUrl(ServiceEndpoint::ClientUpdate);

  HttpResponse response;
  bool ok = false;
  // Loaded once, so a change during the loop does not alter this request's count. With the
  // defaults, a failing service costs 15 posts and 15 pauses, about 30 s of waiting. With attempts
  // at 0 or less, no libcurl post is made and WinHTTP is tried at once.
  const int attempts = g_attempts.load();
  for (int i = 0; i < attempts && !ok; ++i) {
    ok = TryPostClientUpdate(response, url, body);
    // The pause follows the last failed attempt too.
    if (!ok && !PauseUnlessStopped(g_pause_ms.load())) break;
  }
  // Checked before success is considered, so a stop after a successful post still returns nothing
  // and sets no result.
  if (download::RequestStopRequested()) {
    QLOG("client update request stopped");
    return std::nullopt;
  }
  if (!ok) {
    RunResult result = config.GetResult();
    result.error_code = static_cast<int32_t>(InstErrorCode::RequestFailed);
    result.detail_code_0 = response.http_code;
    result.detail_code_1 = response.error_code;
    config.SetResult(result);
    QLOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    response = HttpPostByWinHttp(url, body, "");
    if (download::RequestStopRequested()) {
      QLOG("client update request stopped");
      return std::nullopt;
    }
    if (ServiceReplyFailed(response)) {
      result = config.GetResult();
      result.detail_code_2 = response.http_code;
      result.detail_code_3 = response.error_code;
      config.SetResult(result);
      QLOG("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      LogResponseCheckFailure(url, response);
      return std::nullopt;
    }
    // A WinHTTP success clears the error code and the libcurl details; detail 2 and 3 keep their
    // values.
    result = config.GetResult();
    result.error_code = 0;
    result.detail_code_0 = 0;
    result.detail_code_1 = 0;
    config.SetResult(result);
  }

  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    // A reply that is not an object, or that has no code, passes JSON null to json_read::IsZero.
    const nlohmann::json code = reply.is_object() && reply.contains("code") ? reply["code"] : nlohmann::json();
    if (!json_read::IsZero(code)) {
      config.SetError(InstErrorCode::ResponseCheckFailed);
      LogResponseCheckFailure(url, response);
      return std::nullopt;
    }
    // A missing data member or a bad component throws into the catch below, which only logs and,
    // unlike the checks here, sets no error code.
    auto info = reply.at("data").get<data::ClientUpdateInfo>();
    if (info.components.empty()) {
      config.SetError(InstErrorCode::ResponseCheckFailed);
      LogResponseCheckFailure(url, response);
      return std::nullopt;
    }
    return info;
  } catch (const nlohmann::json::exception& e) {
    QLOG("json parse fail, {}", LogExcerpt(e.what()));
    return std::nullopt;
  }
}
