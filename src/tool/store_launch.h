// Handing control to the store client with a deep link of the product's URL scheme: the three links of
// the hand-over, the JSON texts inside them, and the delivery of any link (a bus message when the store
// runs, else a start of the store's executable without administrator rights).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The run's control flags (bits 2, 1 and 0 of the control code), taken once per process.
struct CtrlCodeFlags {
  bool is_show_progress = false;
  bool is_relate_engine = false;
  bool is_request_envtest = false;
};
CtrlCodeFlags GetCtrlCodeFlags();
nlohmann::json CtrlCodeFlagsToJson(const CtrlCodeFlags& flags);

// "extra_info" of the install JSON, or null.
nlohmann::json GetExtraInfo();
// The control flags merged with the install JSON's "report_info" object, as compact JSON text.
std::string GetReportInfo();
// The string "apk_channel" of "extra_info", or empty.
std::string GetApkChannel();

bool LaunchMarketInstallApp(bool show_env_check);
bool LaunchMarketWithApp(std::string& link);
bool LaunchMarketWindowActive(std::string& link);
// Delivers a link: true when the store got it by bus or its executable was started.
bool LaunchMarketEx(const std::string& link, bool silent);

// The link that asks the store for its environment check (the window's completion path).
std::string BuildOpenDeviceCheckLink();

// "QuenlixStore.exe" in the store's versioned folder, the version read from the machine hive and taken
// only when it is four dotted numbers; empty otherwise.
std::string StoreExecutablePath();
bool IsFourPartVersion(std::string_view version);

// The pieces of the links, for the builders and tests.
std::string BuildInstallAppLink(bool show_env_check);
std::string BuildWithAppLink();
std::string BuildWindowActiveLink();
