// The install-wide keys that most events carry, and the installer window's card events: exposure
// ("qz_imp"), end of exposure ("qz_imp_end"), click ("qz_clck") and error ("qz_error").
//
// Every builder runs on its caller's thread and hands the event to the report front. The run's result
// (code, detail codes, messages, component) is read as one copy under the configuration's result lock,
// the experiment id under its mutex, and the run's duration atomically.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "report/tallyo_client.h"

// Adds the 17 install common keys ("appid" ... "is_update"), replacing keys of the same names.
void FillInstallCommonParams(ReportParams& params);

// "popup_sdk_install" for the window in the SDK's style (install UI 1), else "popup_install".
std::string GetReportPageId();

void ReportCardExposure(bool begin, std::string_view card_id, std::string_view element_id, ReportParams& params);
void ReportCardExposureWithLegacy(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                                  ReportParams& params);
void ReportClickEvent(std::string_view card_id, std::string_view element_id, ReportParams& params);
void ReportClickEventWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy,
                                ReportParams& params);
void ReportTitleButtonsExposure(bool begin, std::string_view card_id, bool legacy);

void ReportInstallStartCardExposure(bool begin, bool legacy);
void ReportCustomInstallCardExposure(bool begin);
void ReportInstallingCardExposure(bool begin);
void ReportInstallCompleteCardExposure(bool begin, bool legacy);
void ReportSdkStartCardExposureEnd(bool legacy);
void ReportSdkInstallingCardExposureEnd();
// The end of exposure of the card on screen when the window closes (`card_id` and `legacy` of the
// window's card state); a card without an exposure family reports nothing.
void ReportCardExposureEnd(std::string_view card_id, bool legacy);

void ReportFeedbackTipCardExposure(bool begin, std::string_view card_id, std::string_view source_card_id);
void ReportQuitInstallCardClick(std::string_view card_id, std::string_view source_card_id,
                                std::string_view element_id, ReportParams& params);
void ReportErrorEvent(ReportParams& params);

// ---- stage events ----------------------------------------------------------------------------------

// "installer_stage" with "state", "begin", "type", "duration" and the current "error_code".
void ReportInstallerStage(int32_t state, bool begin, int32_t type, int64_t duration_ms);
void ReportDownloadComplete(int64_t duration_ms);
void ReportInstallComplete(int64_t duration_ms);
// "installer_download_complete" for engine states 2, 3 and 4, else "installer_install_complete", with
// "result" -1 (failed) or -2 (cancelled) and "error_code", without "duration".
void ReportStageFailed(int32_t engine_state);
void ReportStageCancelled(int32_t engine_state);
void ReportEngineInstallFailed(std::string_view message);
void ReportInstallToDisk(std::string_view drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                         std::string_view package_name, std::string_view storage);
void ReportLaunchStore(bool success, std::string_view link);
void ReportUpdateEnd(int32_t result);
void ReportUpdateException(int32_t type);

// Where the builders of this module hand their events: the report front, unless a test has put a
// sink in its place (an empty function restores the front).
using ReportSink = std::function<void(const std::string& name, const ReportParams& params)>;
void SetReportSinkForTesting(ReportSink sink);
// Hands one event to the sink in force.
void SendReport(const std::string& name, const ReportParams& params);
