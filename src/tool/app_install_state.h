// The app-install-state report: every state change of a run (request, download progress, pause, install,
// error, cancel) goes to the store's SDK host on the bus as message 80001, and its stable form ("paused"
// or "Installed") is kept in the install-state database. Its keys are camelCase.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct AppProgressInfo {
  float percent = 0;
  uint64_t completed_length = 0;
  uint64_t total_length = 0;
  uint64_t download_speed = 0;
};

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> kbtgamead_id;
  std::optional<std::string> kbtgamead_pos_id;
  std::optional<std::string> kbtgamead_scene_id;
  std::optional<std::string> kbtgamead_card_id;
  std::optional<int32_t> is_kbtgamead;
  std::optional<std::string> appname;
};

struct AppInstallStateReport {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType = 0;
  std::optional<bool> installing_market = false;
  std::optional<uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<AppProgressInfo> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
};

// Optional members are written only when present.
void to_json(nlohmann::json& j, const AppProgressInfo& info);
void to_json(nlohmann::json& j, const AppletReportInfo& info);
void to_json(nlohmann::json& j, const AppInstallStateReport& report);

// The message the store's SDK host (client 20001 "ZaduvIvo") receives.
inline constexpr int32_t kAppInstallStateMsgId = 80001;
inline constexpr int32_t kSdkHostClientType = 20001;

// Builds the report of a state change and sends it. `is_download_only`: install action 1.
void NotifyAppInstallState(const std::string& status, bool is_download_only, const std::string& sdk_product,
                           const std::string& app_id, const std::string& rid, float percent,
                           const std::string& completed_length, const std::string& total_length);

// Stores the stable form (when there is one) and sends the report twice: to the global, then to the
// local namespace. True when the stable form was committed to the database or none is kept.
bool SendAppInstallStateReport(const AppInstallStateReport& report);

// The stable form kept in the database, or nothing when the state is not kept.
std::optional<AppInstallStateReport> ToStoredInstallState(const AppInstallStateReport& report);
