/*
 * Builds the installer's report events (card exposures and their ends, clicks, errors, stage
 * results and a few single events) as ReportParams maps, and SendWithCommon adds the install
 * common keys before passing each one to SendReport. SendReport calls a test sink when one is set,
 * otherwise the Reporter singleton. Card events read the page id from the install UI setting at
 * the moment they are sent, and ReportCardExposureEnd uses that id to pick the SDK-style or the
 * regular end family. Everything runs on the caller's thread; the only state kept here is the sink
 * and its mutex.
 */
#include "install_report/install_events.h"

#include <mutex>

#include "base/never_destroyed.h"
#include "install_report/reporter.h"
#include "config/global_config.h"

namespace {

// Holds the test sink and its mutex inside a NeverDestroyed, so a report sent late during process
// exit still finds both alive.
struct SinkState {
  std::mutex mutex;
  ReportSink sink;
};
SinkState& Sink() {
  static base::NeverDestroyed<SinkState> s;
  return *s;
}

std::string Flag(bool value) { return value ? "1" : "0"; }
std::string Setup(bool enabled) { return enabled ? "enable" : "disable"; }

// Reads the run's duration atomically and divides it by 10000 for the "duration_time" key; e.g. a
// stored 25000000 gives "2500".
std::string DurationTimeMs() { return std::to_string(GetGConfig().duration_time.load() / 10000); }
std::string ErrorCode() { return std::to_string(GetGConfig().error_code()); }

// Each of these helpers builds a fresh map, so one element's extra keys never reach the next
// element's event.
void ExposureWithLegacy(bool begin, std::string_view card, std::string_view element, bool legacy) {
  ReportParams params;
  ReportCardExposureWithLegacy(begin, card, element, legacy, params);
}

void ExposureWithSetup(bool begin, std::string_view card, std::string_view element, bool enabled) {
  ReportParams params;
  params["setup"] = Setup(enabled);
  ReportCardExposure(begin, card, element, params);
}

void Exposure(bool begin, std::string_view card, std::string_view element) {
  ReportParams params;
  ReportCardExposure(begin, card, element, params);
}

// The common keys go in after the caller's keys and overwrite any key of the same name, so callers
// cannot override them.
void SendWithCommon(const std::string& name, ReportParams& params) {
  FillInstallCommonParams(params);
  SendReport(name, params);
}

}  // namespace

void SetReportSinkForTesting(ReportSink sink) {
  std::lock_guard<std::mutex> lock(Sink().mutex);
  Sink().sink = std::move(sink);
}

// Copies the sink under the lock and calls it only after the lock is released, so a sink that
// reports again or swaps the sink does not deadlock on the non-recursive mutex.
void SendReport(const std::string& name, const ReportParams& params) {
  ReportSink sink;
  {
    std::lock_guard<std::mutex> lock(Sink().mutex);
    sink = Sink().sink;
  }
  if (sink) {
    sink(name, params);
  } else {
    quenlix_report::Reporter::Instance().Report(name, params);
  }
}

void FillInstallCommonParams(ReportParams& params) {
  const GConfig& g = GetGConfig();
  const InstallConfig& c = g.install_config;
  params["appid"] = c.app_id.value_or("");
  params["apptype"] = std::to_string(static_cast<uint32_t>(g.app_type().value_or(0)));
  params["channel_id"] = std::to_string(c.channel_id.value_or(2000));
  params["build_id"] = std::to_string(c.build_id.value_or(0));
  params["installer_version"] = c.version.value_or("1.0.0.0");
  params["from_source"] = g.install_json_copy;
  params["new_install"] = Flag(!IsStoreInstalled());
  params["exp_id"] = GetExperimentId();
  params["sdk_product"] = g.sdk_product;
  params["engine_type"] = std::to_string(static_cast<uint32_t>(g.engine_type));
  params["brand_code"] = "0";
  params["disk_strategy"] = std::to_string(g.disk_strategy);
  // Bits of ctrl_flags: 2 is relate engine, 1 is envtest request and 4 is show progress; e.g.
  // flags 5 gives "0", "1", "1" for the three keys in the order below.
  params["is_relate_engine"] = Flag(g.ctrl_flags & 2);
  params["is_request_envtest"] = Flag(g.ctrl_flags & 1);
  params["is_show_progress"] = Flag(g.ctrl_flags & 4);
  params["from"] = std::to_string(g.from);
  params["is_update"] = Flag(g.use_outer_resource);
}

std::string GetReportPageId() { return GetGConfig().install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

void ReportCardExposure(bool begin, std::string_view card_id, std::string_view element_id, ReportParams& params) {
  params["page_id"] = GetReportPageId();
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  // Only the end of the installing card's exposure adds the error code and the duration; a begin
  // event, or the end of any other card, carries neither.
  if (!begin && card_id == "installing_card") {
    params["error_code"] = ErrorCode();
    params["duration_time"] = DurationTimeMs();
  }
  SendWithCommon(begin ? "qz_imp" : "qz_imp_end", params);
}

void ReportCardExposureWithLegacy(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                                  ReportParams& params) {
  // The legacy key is set first, and ReportCardExposure only adds keys, so it survives into the
  // sent event.
  params["legacy"] = Flag(legacy);
  ReportCardExposure(begin, card_id, element_id, params);
}

void ReportClickEvent(std::string_view card_id, std::string_view element_id, ReportParams& params) {
  params["page_id"] = GetReportPageId();
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  SendWithCommon("qz_clck", params);
}

void ReportClickEventWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy,
                                ReportParams& params) {
  params["legacy"] = Flag(legacy);
  ReportClickEvent(card_id, element_id, params);
}

// Sends two separate events, close_btn then mini_btn, each with the same begin and legacy values.
void ReportTitleButtonsExposure(bool begin, std::string_view card_id, bool legacy) {
  ExposureWithLegacy(begin, card_id, "close_btn", legacy);
  ExposureWithLegacy(begin, card_id, "mini_btn", legacy);
}

// Sends six events in this order; only authorize_option carries "setup", taken from the authorize
// state at the time of the call.
void ReportInstallStartCardExposure(bool begin, bool legacy) {
  constexpr std::string_view kCard = "install_start_card";
  ReportTitleButtonsExposure(begin, kCard, legacy);
  ExposureWithLegacy(begin, kCard, "install_btn", legacy);
  {
    ReportParams params;
    params["setup"] = Setup(GetGConfig().authorize_state);
    ReportCardExposureWithLegacy(begin, kCard, "authorize_option", legacy, params);
  }
  ExposureWithLegacy(begin, kCard, "terms_label", legacy);
  ExposureWithLegacy(begin, kCard, "expand_btn", legacy);
}

// browse_btn has no setup key; each option missing from the configuration counts as enabled
// through value_or(1), so it reports "enable".
void ReportCustomInstallCardExposure(bool begin) {
  constexpr std::string_view kCard = "custom_install_card";
  const GConfig& g = GetGConfig();
  Exposure(begin, kCard, "browse_btn");
  ExposureWithSetup(begin, kCard, "start_menu_option", g.create_start_menu_link().value_or(1) != 0);
  ExposureWithSetup(begin, kCard, "desktop_link_option", g.create_desktop_link().value_or(1) != 0);
  ExposureWithSetup(begin, kCard, "auto_start_option", g.auto_start_market().value_or(1) != 0);
}

// Sends four events: the feedback elements have no legacy key and the title buttons have legacy
// "0". On the end, ReportCardExposure adds the error code and duration to all four.
void ReportInstallingCardExposure(bool begin) {
  constexpr std::string_view kCard = "installing_card";
  ReportTitleButtonsExposure(begin, kCard, false);
  Exposure(begin, kCard, "feedback_icon");
  Exposure(begin, kCard, "feedback_label");
}

void ReportInstallCompleteCardExposure(bool begin, bool legacy) {
  constexpr std::string_view kCard = "install_complete_card";
  ReportTitleButtonsExposure(begin, kCard, legacy);
  ExposureWithLegacy(begin, kCard, "complete_btn", legacy);
}

// Differs from the regular start card: cancel_btn replaces mini_btn and expand_btn, close_btn
// comes last, and begin is always false.
void ReportSdkStartCardExposureEnd(bool legacy) {
  constexpr std::string_view kCard = "install_start_card";
  ExposureWithLegacy(false, kCard, "install_btn", legacy);
  ExposureWithLegacy(false, kCard, "cancel_btn", legacy);
  {
    ReportParams params;
    params["setup"] = Setup(GetGConfig().authorize_state);
    ReportCardExposureWithLegacy(false, kCard, "authorize_option", legacy, params);
  }
  ExposureWithLegacy(false, kCard, "terms_label", legacy);
  ExposureWithLegacy(false, kCard, "close_btn", legacy);
}

// Sends two end events, both for installing_card, so each carries the error code and duration that
// ReportCardExposure adds.
void ReportSdkInstallingCardExposureEnd() {
  Exposure(false, "installing_card", "none_element");
  Exposure(false, "installing_card", "close_btn");
}

void ReportCardExposureEnd(std::string_view card_id, bool legacy) {
  // In the SDK-style page only the start and installing cards have an end family; any other card
  // there, and any unknown card in the regular page, reports nothing.
  if (GetReportPageId() == "popup_sdk_install") {
    if (card_id == "install_start_card") ReportSdkStartCardExposureEnd(legacy);
    else if (card_id == "installing_card") ReportSdkInstallingCardExposureEnd();
    return;
  }
  if (card_id == "install_start_card") ReportInstallStartCardExposure(false, legacy);
  else if (card_id == "custom_install_card") ReportCustomInstallCardExposure(false);
  else if (card_id == "installing_card") ReportInstallingCardExposure(false);
  else if (card_id == "install_complete_card") ReportInstallCompleteCardExposure(false, legacy);
}

void ReportFeedbackTipCardExposure(bool begin, std::string_view card_id, std::string_view source_card_id) {
  // The tip card reports three elements and any other card id reports five; each event carries the
  // source card and the current error code.
  static const char* const kTipElements[] = {"close_btn", "joinhublo_btn", "forum_btn"};
  static const char* const kOtherElements[] = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                               "feedback_icon"};
  auto report = [&](const char* element) {
    ReportParams params;
    params["source_card_id"] = std::string(source_card_id);
    params["error_code"] = ErrorCode();
    ReportCardExposure(begin, card_id, element, params);
  };
  if (card_id == "install_feedback_tip_card") {
    for (const char* e : kTipElements) report(e);
  } else {
    for (const char* e : kOtherElements) report(e);
  }
}

void ReportQuitInstallCardClick(std::string_view card_id, std::string_view source_card_id,
                                std::string_view element_id, ReportParams& params) {
  params["source_card_id"] = std::string(source_card_id);
  params["error_code"] = ErrorCode();
  // Only confirm_btn on quit_install_card adds "duration_time"; e.g. its cancel_btn sends just the
  // source card and error code besides the click keys.
  if (card_id == "quit_install_card" && element_id == "confirm_btn") params["duration_time"] = DurationTimeMs();
  ReportClickEvent(card_id, element_id, params);
}

// The card is fixed to installing_card, and "error_code" comes from the result copy rather than
// the ErrorCode() helper, so it agrees with the detail codes and messages.
void ReportErrorEvent(ReportParams& params) {
  const GConfig& g = GetGConfig();
  const RunResult result = g.GetResult();  // one consistent copy, taken under the result lock
  params["page_id"] = GetReportPageId();
  params["card_id"] = "installing_card";
  params["current_component"] = result.current_component;
  params["error_code"] = std::to_string(result.error_code);
  params["detail_code_0"] = std::to_string(result.detail_code_0);
  params["detail_code_1"] = std::to_string(result.detail_code_1);
  params["detail_code_2"] = std::to_string(result.detail_code_2);
  params["detail_code_3"] = std::to_string(result.detail_code_3);
  params["error_message"] = result.error_message;
  params["error_message_1"] = result.error_message_1;
  params["error_message_2"] = result.error_message_2;
  params["duration_time"] = DurationTimeMs();
  SendWithCommon("qz_error", params);
}

// ---- stage events ----------------------------------------------------------------------------------

void ReportInstallerStage(int32_t state, bool begin, int32_t type, int64_t duration_ms) {
  // Stage progress: "begin" is "1" or "0", and the duration is passed through as given.
  ReportParams params;
  params["state"] = std::to_string(state);
  params["begin"] = Flag(begin);
  params["type"] = std::to_string(type);
  params["duration"] = std::to_string(duration_ms);
  params["error_code"] = ErrorCode();
  SendWithCommon("installer_stage", params);
}

namespace {

// A "result" of "0" marks success, against the "-1" and "-2" that StageEnded sends.
void StageComplete(const char* name, int64_t duration_ms) {
  ReportParams params;
  params["result"] = "0";
  params["error_code"] = ErrorCode();
  params["duration"] = std::to_string(duration_ms);
  SendWithCommon(name, params);
}

void StageEnded(int32_t engine_state, const char* result) {
  // The failure and cancel events reuse the success event names and tell the outcomes apart by
  // "result"; e.g. state 3 cancelled sends installer_download_complete with "-2", while state 5
  // sends installer_install_complete.
  const bool download = engine_state == 2 || engine_state == 3 || engine_state == 4;
  ReportParams params;
  params["result"] = result;
  params["error_code"] = ErrorCode();
  SendWithCommon(download ? "installer_download_complete" : "installer_install_complete", params);
}

}  // namespace

void ReportDownloadComplete(int64_t duration_ms) { StageComplete("installer_download_complete", duration_ms); }
void ReportInstallComplete(int64_t duration_ms) { StageComplete("installer_install_complete", duration_ms); }
void ReportStageFailed(int32_t engine_state) { StageEnded(engine_state, "-1"); }
void ReportStageCancelled(int32_t engine_state) { StageEnded(engine_state, "-2"); }

void ReportEngineInstallFailed(std::string_view message) {
  ReportParams params;
  params["msg"] = std::string(message);
  SendWithCommon("engine_install_failed", params);
}

// The four booleans become "1" or "0"; the texts are copied as given.
void ReportInstallToDisk(std::string_view drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                         std::string_view package_name, std::string_view storage) {
  ReportParams params;
  params["drive_letter"] = std::string(drive_letter);
  params["is_ssd"] = Flag(is_ssd);
  params["is_current_disk_content_sufficient"] = Flag(space_sufficient);
  params["is_recommended_drive_letter"] = Flag(recommended);
  params["pkgname"] = std::string(package_name);
  params["drive_current_storage"] = std::string(storage);
  SendWithCommon("install_to_disk_event", params);
}

// Here "result" is "1" on success and "0" on failure, the reverse of the stage events, where "0"
// means success.
void ReportLaunchStore(bool success, std::string_view link) {
  ReportParams params;
  params["result"] = Flag(success);
  params["protocol"] = std::string(link);
  SendWithCommon("installer_launch_store", params);
}

// The update events carry only their number and the common keys.
void ReportUpdateEnd(int32_t result) {
  ReportParams params;
  params["result"] = std::to_string(result);
  SendWithCommon("installer_update_end", params);
}

void ReportUpdateException(int32_t type) {
  ReportParams params;
  params["type"] = std::to_string(type);
  SendWithCommon("installer_update_exception", params);
}
