// Where the maker's JSON services live. The product's API debug switch ("api_debug_mode", see
// MultiInst::IsApiDebugMode) picks the test host, else the production host. Both hosts are prefix
// settings with built-in defaults, so that tests and the demo reach a local stand-in through the
// prefix's settings alone:
//   "services.host"       production base address (https://pcpmo.halvern.com)
//   "services.test_host"  test base address (https://pcpmo-test.halvern.com); empty falls back to
//                         the production host
#pragma once

#include <string>

#include <nlohmann/json.hpp>

enum class ServiceEndpoint {
  ClientUpdate,      // "/v3/pcpmo_client_update"
  DownloaderPolicy,  // "/pc_pmo/pcpmo_get_downloader_policy"
  AppDetail,         // "/pc_pmo/pcpmo_get_app_detail" (test), "/pc_pmo_client/pcpmo_get_app_detail"
  Recall,            // "/pcpmoopen/pcpmo_recall"
};

// The base address the switch picks (no trailing slash).
std::string ServiceBaseUrl();
// The full address of one service.
std::string ServiceUrl(ServiceEndpoint endpoint);

// A copy of a request body for the log: the values of "guid", "tavik", "login_openid" (at any depth)
// are replaced by their length, so that the installer's log never carries an identifier in the clear.
std::string RedactedForLog(const nlohmann::json& body);
