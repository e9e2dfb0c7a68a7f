/*
 * Turns install-state changes into JSON reports for the SDK host over IPC and keeps a stable copy
 * in the install-state table. NotifyAppInstallState fills a report from a run's values and hands
 * it to SendAppInstallStateReport. That function first stores the form given by
 * ToStoredInstallState, then sends one packet twice. Optional report members are written only when
 * set, so absent ones never appear as null.
 */
#include "tool/app_install_state.h"

#include <fmt/format.h>

#include <memory>

#include "ipc/ipc_manager.h"
#include "ipc/ipc_packet.h"
#include "tool/local_db.h"

void to_json(nlohmann::json& j, const AppProgressInfo& info) {
  j = nlohmann::json{{"percent", info.percent},
                     {"completed_length", info.completed_length},
                     {"total_length", info.total_length},
                     {"download_speed", info.download_speed}};
}

namespace {
template <typename T>
void PutIf(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}
}  // namespace

void to_json(nlohmann::json& j, const AppletReportInfo& info) {
  j = nlohmann::json::object();
  PutIf(j, "from_source", info.from_source);
  PutIf(j, "kbtgamead_id", info.kbtgamead_id);
  PutIf(j, "kbtgamead_pos_id", info.kbtgamead_pos_id);
  PutIf(j, "kbtgamead_scene_id", info.kbtgamead_scene_id);
  PutIf(j, "kbtgamead_card_id", info.kbtgamead_card_id);
  PutIf(j, "is_kbtgamead", info.is_kbtgamead);
  PutIf(j, "appname", info.appname);
}

void to_json(nlohmann::json& j, const AppInstallStateReport& r) {
  j = nlohmann::json{{"pkgname", r.pkgname},
                     {"actualPkgname", r.actualPkgname},
                     {"percent", r.percent},
                     {"status", r.status},
                     {"completedLength", r.completedLength},
                     {"totalLength", r.totalLength},
                     {"downloadSpeed", r.downloadSpeed},
                     {"engineProgress", r.engineProgress}};
  PutIf(j, "engine_name", r.engine_name);
  // gameType and installing_market default to 0 and false, so they are written unless a caller
  // sets them to nullopt.
  PutIf(j, "gameType", r.gameType);
  PutIf(j, "installing_market", r.installing_market);
  PutIf(j, "last_modify_utc_ms", r.last_modify_utc_ms);
  PutIf(j, "source", r.source);
  PutIf(j, "code", r.code);
  PutIf(j, "notify_source", r.notify_source);
  PutIf(j, "recommend_id", r.recommend_id);
  PutIf(j, "progress_info", r.progress_info);
  PutIf(j, "first_launch", r.first_launch);
  PutIf(j, "applet_report_info", r.applet_report_info);
  PutIf(j, "from_source", r.from_source);
}

std::optional<AppInstallStateReport> ToStoredInstallState(const AppInstallStateReport& report) {
  const std::string& s = report.status;
  AppInstallStateReport stored = report;
  // Stable states are stored as given. Launch and update states become Installed, and install,
  // uninstall and download states become paused: for example, Installing is stored as paused. Any
  // status not listed is not stored.
  if (s == "Installed" || s == "paused") return stored;
  if (s == "NeedUpdate" || s == "BeginLaunch" || s == "CompleteLaunch" || s == "LaunchError") {
    stored.status = "Installed";
    return stored;
  }
  if (s == "BeginInstall" || s == "InstallError" || s == "Installing" || s == "BeginUninstall" ||
      s == "UnInstalling" || s == "UnInstallError" || s == "active" || s == "error" || s == "complete") {
    stored.status = "paused";
    return stored;
  }
  return std::nullopt;
}

bool SendAppInstallStateReport(const AppInstallStateReport& report) {
  bool stored_ok = true;
  if (auto stored = ToStoredInstallState(report)) {
    InstallStateTable table;
    // A failed write shows only in the return value; the report is still sent.
    stored_ok = table.Replace(*stored);
  }
  nlohmann::json data;
  try {
    data = report;
  } catch (const nlohmann::json::exception&) {
    // A report that cannot become JSON is not sent, but any state already stored above stays
    // written.
    return stored_ok;
  }
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(kSdkHostClientType, kAppInstallStateMsgId, data, false));
  // Both sends share the same packet; only the flag differs.
  ipc::Send(packet, true);
  ipc::Send(packet, false);
  return stored_ok;
}

void NotifyAppInstallState(const std::string& status, bool is_download_only, const std::string& sdk_product,
                           const std::string& app_id, const std::string& rid, float percent,
                           const std::string& completed_length, const std::string& total_length) {
  AppInstallStateReport report;
  // A download-only run reports under a fixed prefix followed by the SDK product instead of the
  // app id.
  report.pkgname = is_download_only ? fmt::format("com.zaduvivo.install.{}", sdk_product) : app_id;
  report.source = sdk_product;
  report.status = status;
  report.completedLength = completed_length;
  report.totalLength = total_length;
  // Formatted as "%f" prints it (the float widened to double).
  report.percent = percent == 0.0f ? std::string() : fmt::format("{:f}", static_cast<double>(percent));
  report.installing_market = true;
  report.notify_source = 2;
  report.recommend_id = rid;
  SendAppInstallStateReport(report);
}
