/*
 * Builds the store's pseudo-protocol links from the global configuration and its install JSON, and
 * hands a link to the store. A running store gets it over IPC; otherwise the store's executable is
 * started unelevated with the link on the command line. The link builders share GetExtraInfo,
 * GetReportInfo and the control flags, which are read once per process. Two launch helpers also
 * return the link they sent through their out parameter.
 */
#include "tool/store_launch.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/cmdline_util.h"
#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/registry_util.h"
#include "common/product/multi_inst.h"
#include "common/url_util.h"
#include "ipc/ipc_manager.h"
#include "config/global_config.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/process_start.h"

using nlohmann::json;

namespace {

constexpr const char* kStoreExe = "QuenlixStore.exe";
constexpr int32_t kClientAppStore = 10001;
constexpr int32_t kMsgPseudoProtocol = 10003;

// Sets `key` on a JSON value that is null or an object; logs and leaves it alone otherwise.
void SetKey(json& value, const char* key, const json& v) {
  try {
    // operator[] turns null into an object; on an array, string or number it throws, which is
    // logged and the value kept as it was.
    value[key] = v;
  } catch (const json::exception& e) {
    QLOG("json insert fail, message: {}", e.what());
  }
}

std::optional<json> ParseInstallJson() {
  const std::string& text = GetGConfig().install_json;
  if (text.empty()) return std::nullopt;
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    QLOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// Whether the store client was not installed when this process first asked.
bool IsNewInstall() { return !IsStoreInstalled(); }

}  // namespace

bool IsFourPartVersion(std::string_view version) {
  int parts = 0;
  size_t digits = 0;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      if (++digits > 9) return false;
    } else if (c == '.' && digits > 0) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0 && parts == 3;
}

std::string StoreExecutablePath() {
  // The versioned folder comes from the machine's value alone, and only as four dotted numbers: a
  // per-user value or a value with separators could point the start anywhere.
  auto& mi = MultiInst::Instance();
  const std::string version =
      ReadRegistryString(platform::HKEY_LOCAL_MACHINE, mi.GetRegistryKey(kModuleApplication), "Version", "");
  if (!IsFourPartVersion(version)) {
    QLOG("store version not usable: {}", version);
    return {};
  }
  const std::string dir = platform::JoinWindowsPath(mi.GetModuleDir(kModuleApplication, true), version);
  return platform::JoinWindowsPath(dir, kStoreExe);
}

CtrlCodeFlags GetCtrlCodeFlags() {
  // Computed once from ctrl_flags at the first call; later changes to the global configuration are
  // not seen.
  static const CtrlCodeFlags flags = [] {
    const int32_t bits = GetGConfig().ctrl_flags;
    CtrlCodeFlags f;
    f.is_show_progress = (bits & kCtrlShowProgress) != 0;
    f.is_relate_engine = (bits & kCtrlRelateEngine) != 0;
    f.is_request_envtest = (bits & kCtrlRequestEnvCheck) != 0;
    return f;
  }();
  return flags;
}

json CtrlCodeFlagsToJson(const CtrlCodeFlags& flags) {
  return json{{"is_show_progress", flags.is_show_progress},
              {"is_relate_engine", flags.is_relate_engine},
              {"is_request_envtest", flags.is_request_envtest}};
}

json GetExtraInfo() {
  auto parsed = ParseInstallJson();
  // Null when the install JSON is missing, unparseable, not an object or has no extra_info;
  // otherwise the member is returned with whatever type it has.
  if (!parsed || !parsed->is_object() || !parsed->contains("extra_info")) return json(nullptr);
  return (*parsed)["extra_info"];
}

std::string GetReportInfo() {
  json flags = CtrlCodeFlagsToJson(GetCtrlCodeFlags());
  if (auto parsed = ParseInstallJson(); parsed && parsed->is_object() && parsed->contains("report_info")) {
    const json& info = (*parsed)["report_info"];
    if (info.is_object()) {
      // The flags object is the base into which report_info's members are merged; a report_info
      // that is not an object leaves just the flags.
      MergeJsonObjects(flags, info);
    } else {
      QLOG("json parse fail, message: {}", std::string("report_info is not an object but ") + info.type_name());
    }
  }
  return DumpCompact(flags);
}

std::string GetApkChannel() {
  json extra = GetExtraInfo();
  if (extra.is_object() && extra.contains("apk_channel")) {
    if (extra["apk_channel"].is_string()) return extra["apk_channel"].get<std::string>();
    QLOG("json parse fail, message: {}", "apk_channel is not a string");
  }
  return {};
}

// The text values of a link are percent-encoded, so that none can add parameters of its own; numbers
// and booleans go in as they are. Two values go in unchanged because the store reads them that way: the
// "apk_channel" of the install JSON's extra_info and the window configuration of the command line.
std::string BuildInstallAppLink(bool show_env_check) {
  const auto& c = GetGConfig().install_config;
  // A null extra_info becomes an object holding source and show_env_check; one of another
  // non-object type is sent as it was.
  json extra = GetExtraInfo();
  SetKey(extra, "source", "installer");
  SetKey(extra, "show_env_check", show_env_check);
  // Missing values fall back to channel 0, an empty package name, game type 0 and client type -1.
  // report_info here carries only the control flags, not the install JSON's report_info.
  return fmt::format(
      "quenlix://app/installAndNoticeDownloader?pmo_downloader_channel_id={}&pkgname={}&game_type={}"
      "&apk_channel={}&silent=1&client_type={}&extra_info={}&report_info={}&is_new_install={}",
      c.channel_id.value_or(0), UrlEncode(c.app_id.value_or("")), GetGConfig().app_type().value_or(0),
      GetApkChannel(), c.client_type.value_or(-1), UrlEncode(DumpCompact(extra)),
      UrlEncode(DumpCompact(CtrlCodeFlagsToJson(GetCtrlCodeFlags()))), Bool(IsNewInstall()));
}

std::string BuildWithAppLink() {
  const GConfig& g = GetGConfig();
  const auto& c = g.install_config;
  json extra = GetExtraInfo();
  SetKey(extra, "source", "installer");
  const int32_t pullup = c.pullup_type.value_or(1);
  // Silent when the pull-up type is 2 or either the kCtrlRelateEngine or kCtrlShowProgress bit is
  // set; an unset pull-up type counts as 1.
  const bool silent = pullup == 2 || (g.ctrl_flags & kCtrlRelateEngine) || (g.ctrl_flags & kCtrlShowProgress);
  return fmt::format(
      "quenlix://app/callAppAutoAdaptiveEnv?pmo_downloader_channel_id={}&pkgname={}&game_type={}"
      "&extra_info={}&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}"
      "&is_new_install={}",
      c.channel_id.value_or(0), UrlEncode(c.app_id.value_or("")), GetGConfig().app_type().value_or(0),
      UrlEncode(DumpCompact(extra)), UrlEncode(GetReportInfo()), silent ? 1 : 0, c.app_pullup_type.value_or(0),
      c.client_type.value_or(-1), g.window_config, Bool(IsNewInstall()));
}

std::string BuildWindowActiveLink() {
  const auto& c = GetGConfig().install_config;
  return fmt::format(
      "quenlix://client/windowActive?pmo_downloader_channel_id={}&report_info={}&silent={}&client_type={}",
      c.channel_id.value_or(0), UrlEncode(GetReportInfo()), c.pullup_type.value_or(1) != 1 ? 1 : 0,
      c.client_type.value_or(-1));
}

std::string BuildOpenDeviceCheckLink() {
  const auto& c = GetGConfig().install_config;
  return fmt::format("quenlix://client/openDeviceCheck?isSdk={}&source={}&pkgname={}&silent={}&report_info={}",
                     "false", "installer", UrlEncode(c.app_id.value_or("")), 1,
                     UrlEncode(DumpCompact(CtrlCodeFlagsToJson(GetCtrlCodeFlags()))));
}

bool LaunchMarketInstallApp(bool show_env_check) {
  const std::string link = BuildInstallAppLink(show_env_check);
  QLOG("send install app protocol {}", link);
  // The same rule as in the links: the store starts silently unless the pull-up type is 1 or
  // unset.
  return LaunchMarketEx(link, GetGConfig().install_config.pullup_type.value_or(1) != 1);
}

bool LaunchMarketWithApp(std::string& link) {
  link = BuildWithAppLink();
  return LaunchMarketEx(link, GetGConfig().install_config.pullup_type.value_or(1) != 1);
}

bool LaunchMarketWindowActive(std::string& link) {
  link = BuildWindowActiveLink();
  return LaunchMarketEx(link, GetGConfig().install_config.pullup_type.value_or(1) != 1);
}

bool LaunchMarketEx(const std::string& link, bool silent) {
  // A running store gets the link as an IPC message; if sending fails, this falls through to
  // starting the executable with the link as an argument.
  if (FindProcessIdByName(kStoreExe) != 0) {
    auto packet = std::make_shared<ipc::IpcPacket>(
        ipc::MakeSelfPacket(kClientAppStore, kMsgPseudoProtocol, json{{"content", link}}, true));
    if (ipc::Send(packet, true)) return true;
    QLOG("ipc pseudo protocol fail, protocol_string: {}", link);
  }
  // from and pseudo-protocol are always passed; silent is added as an option without a value.
  std::map<std::string, std::string> options{{"from", "1002"}, {"pseudo-protocol", link}};
  if (silent) options["silent"] = "";
  const std::string params = BuildCommandLine(options);
  const std::string exe = StoreExecutablePath();
  if (exe.empty()) {
    QLOG("execute store fail, error_code: {}, protocol_string: {}", platform::kErrorFileNotFound, link);
    return false;
  }
  // The store is the user's program: it never runs with the installer's administrator rights.
  platform::StartOptions start;
  start.drop_elevation = true;
  // The command line begins with the quoted executable path, followed by the built options.
  auto started = platform::StartProgram(exe, QuoteArgument(exe) + params, start);
  if (started.error != platform::kErrorSuccess) {
    QLOG("execute store fail, error_code: {}, protocol_string: {}", started.error, link);
    return false;
  }
  return true;
}
