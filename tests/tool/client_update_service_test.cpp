// The client-update request against the stand-in of the maker's services.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/registry_util.h"
#include "download/curl_setup.h"
#include "fixtures/test_util.h"
#include "download/http_helpers.h"
#include "platform/prefix.h"
#include "service_test_support.h"
#include "tool/client_update.h"

namespace {

using nlohmann::json;
using service_test::ServiceTest;

// Path the requests go to, used to pick this request out of those the standin_ records.
constexpr const char kPath[] = "/v3/pcpmo_client_update";

// A valid component; changes is applied by JSON merge-patch, so a case can override a single
// member.
json Component(json changes = json::object()) {
  json c = {{"name", "QuenlixStore"}, {"url", "https://127.0.0.1/x.7z"}, {"md5", std::string(32, 'a')},
            {"size", 10},             {"type", 1},                       {"version", "1.0"}};
  c.merge_patch(changes);
  return c;
}

json Reply(json code, json data) { return json{{"code", code}, {"data", data}}; }

TEST_F(ServiceTest, ClientUpdateReplyTable) {
  const json good_data = {{"version", "3.0"}, {"components", json::array({Component()})}};
  struct Case {
    const char* what;
    json step;            // the scripted reply
    bool present;
    int32_t error_code;   // GConfig's result afterwards
  };
  // Only a numeric zero code counts, whether integer or floating. A code that is non-zero, text or
  // missing, or an empty component list, sets the error code to 6. Data that fails to read, or a
  // body that is not JSON, yields nothing and leaves the error code at 0.
  const Case cases[] = {
      {"integer zero code", {{"json", Reply(0, good_data)}}, true, 0},
      {"floating zero code", {{"json", Reply(0.0, good_data)}}, true, 0},
      {"code as text", {{"json", Reply("0", good_data)}}, false, 6},
      {"code not zero", {{"json", Reply(3, good_data)}}, false, 6},
      {"code missing", {{"json", json{{"data", good_data}}}}, false, 6},
      {"empty component list", {{"json", Reply(0, {{"version", "3.0"}, {"components", json::array()}})}}, false, 6},
      {"data without version", {{"json", Reply(0, {{"components", json::array({Component()})}})}}, false, 0},
      {"components as object", {{"json", Reply(0, {{"version", "3.0"}, {"components", json::object()}})}}, false, 0},
      {"numeric exp_id", {{"json", Reply(0, {{"version", "3"}, {"exp_id", 1}, {"components", {Component()}}})}}, false, 0},
      {"boolean size", {{"json", Reply(0, {{"version", "3"}, {"components", {Component({{"size", true}})}}})}}, false, 0},
      {"negative size", {{"json", Reply(0, {{"version", "3"}, {"components", {Component({{"size", -5}})}}})}}, false, 0},
      {"name that leaves the folder", {{"json", Reply(0, {{"version", "3"}, {"components", {Component({{"name", "../../x"}})}}})}}, false, 0},
      {"not JSON", {{"body", "{\"code\":0,"}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the result first so each case's error code is its own.
    GetGConfig().SetResult({});
    standin_->Configure(json::object(), {{"client_update", json::array({c.step})}});
    const auto info = RequestClientUpdateInfo();
    EXPECT_EQ(info.has_value(), c.present);
    EXPECT_EQ(GetGConfig().error_code(), c.error_code);
  }
}

TEST_F(ServiceTest, ClientUpdateReadsTheStandinsComponentsAndSendsItsBody) {
  // (1<<32)+5 is 4294967301, whose low 32 bits are 5, so the body check below tells a truncated
  // value from the whole one.
  GetGConfig().install_config.channel_id = (1ull << 32) + 5;  // needs more than 32 bits
  // Only exp_id and one component's name and type are given here, so the size is only checked to
  // be positive.
  standin_->Configure({{"exp_id", "exp42"}, {"components", {{{"name", "QuenlixStore"}, {"type", 1}}}}});
  const auto info = RequestClientUpdateInfo();
  // Restored before the ASSERT, because a failing ASSERT returns at once and would leave the large
  // value for later cases.
  GetGConfig().install_config.channel_id = 2000;
  ASSERT_TRUE(info);
  EXPECT_EQ(info->exp_id, "exp42");
  ASSERT_EQ(info->components.size(), 1u);
  EXPECT_EQ(info->components[0].type, ComponentType::StoreClient);
  EXPECT_GT(info->components[0].size, 0u);

  const auto requests = standin_->WaitForRequests(kPath, 1);
  ASSERT_EQ(requests.size(), 1u);
  const json& headers = requests[0]["headers"];
  // The request carries the business id header and no content-type header.
  EXPECT_EQ(headers.value("ziv-access-businessid", ""), "pc_pmo");
  EXPECT_FALSE(headers.contains("content-type"));
  const json body = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["scene"], 2);
  EXPECT_EQ(body["oem_type"], 0);
  EXPECT_EQ(body["supply_channel"].get<uint64_t>(), (1ull << 32) + 5);  // whole, not its low 32 bits
  EXPECT_EQ(body["guid"].get<std::string>().size(), 32u);
  EXPECT_EQ(body["env_info"].size(), 30u);
  // Members in ascending key order, compact.
  EXPECT_EQ(requests[0]["body"].get<std::string>().rfind("{\"env_info\":{", 0), 0u);
}

TEST_F(ServiceTest, ClientUpdateRetriesEmptyAndFailedRepliesThenFallsBackToWinHttp) {
  // An empty 200 is a failed attempt and is retried.
  standin_->Configure(json::object(), {{"client_update", {{{"status", 200}, {"body", ""}}}}});
  ASSERT_TRUE(RequestClientUpdateInfo());
  EXPECT_EQ(standin_->WaitForRequests(kPath, 2).size(), 2u);

  // Three libcurl attempts fail, WinHTTP succeeds: the result codes go back to 0.
  standin_->ClearRequests();
  // Three failures use up the libcurl attempts; the fourth request comes from the WinHTTP routine
  // and is answered.
  standin_->Configure(json::object(), {{"client_update", {{{"status", 500}}, {{"status", 502}}, {{"status", 500}}}}});
  ASSERT_TRUE(RequestClientUpdateInfo());
  auto requests = standin_->WaitForRequests(kPath, 4);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3]["headers"].value("user-agent", ""), "quenlix_install");  // the WinHTTP client
  RunResult r = GetGConfig().GetResult();
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.detail_code_0, 0);
  EXPECT_EQ(r.detail_code_1, 0);

  // Everything fails: result 1 with both routines' statuses.
  standin_->Configure(json::object(), {{"client_update", {{{"status", 500}}, {{"status", 500}}, {{"status", 503}}, {{"status", 404}}}}});
  EXPECT_FALSE(RequestClientUpdateInfo());
  r = GetGConfig().GetResult();
  EXPECT_EQ(r.error_code, 1);
  EXPECT_EQ(r.detail_code_0, 503);
  EXPECT_EQ(r.detail_code_1, 0);
  EXPECT_EQ(r.detail_code_2, 404);
  EXPECT_EQ(r.detail_code_3, 0);
}

TEST_F(ServiceTest, StopEndsARequestToAServerThatNeverAnswers) {
  // A stall_ms of -1 makes the reply never come; there are two such steps, so a second attempt
  // would stall too.
  standin_->Configure(json::object(), {{"client_update", {{{"stall_ms", -1}}, {{"stall_ms", -1}}}}});
  std::atomic<bool> stop{false};
  // Hands the stop flag to the request code; the thread below sets it after 300 ms.
  download::ScopedRequestStop scope(&stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto info = RequestClientUpdateInfo();
  stopper.join();
  EXPECT_FALSE(info);
  EXPECT_EQ(GetGConfig().error_code(), 0);  // a stop is no failed request
}

TEST_F(ServiceTest, RequestsWithoutTimeOutsGetTheDefaultOnes) {
  // A 300 ms total timeout from the settings applies to a request made without its own timeout, so
  // the stalled reply ends in CURLE_OPERATION_TIMEDOUT.
  platform::SetSetting("http.total_timeout_ms", "300");
  standin_->Configure(json::object(), {{"client_update", {{{"stall_ms", -1}}}}});
  const HttpResponse r = HttpPostByCurl(standin_->BaseUrl() + kPath, "{}");
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(ServiceTest, ServiceHostsComeFromTheSettingsAndTheDebugSwitch) {
  // ClosedPort gives a port nothing listens on, so the production host refuses connections.
  platform::SetSetting("services.host", "https://127.0.0.1:" + std::to_string(fixtures::ClosedPort()) + "/");
  platform::SetSetting("services.test_host", standin_->BaseUrl());
  // Production host: nothing listens there, so the call fails without touching the stand-in.
  SetClientUpdateRetryForTesting({1, 0});
  EXPECT_FALSE(RequestClientUpdateInfo());
  EXPECT_TRUE(standin_->Requests(kPath).empty());
  // The machine-wide debug switch picks the test host.
  ASSERT_TRUE(WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "api_debug_mode", 1));
  EXPECT_TRUE(RequestClientUpdateInfo());
}

}  // namespace
