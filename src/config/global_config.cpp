/*
 * Holds the installer's process-wide configuration. It is built before main, and its constructor
 * registers the command-line options and parses the process's arguments. Init then fills it in a
 * fixed order: the install JSON (from the executable's trailer or a continued task) is merged with
 * "from-source" and converted to InstallConfig, and the default folders come from the disk list.
 * Command-line overrides and the deep link's "rid" follow, then the real version, and finally the
 * channel registry values. The run result, the user's choices and the experiment id each have
 * their own lock. The store-installation predicates are cached under another.
 */
#include "config/global_config.h"

#include <fmt/format.h>

#include <limits>

#include "base/never_destroyed.h"
#include "common/cmdline_util.h"
#include "common/log/install_logger.h"
#include "common/log/log_excerpt.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "common/string_util.h"
#include "common/module_version.h"
#include "platform/prefix.h"
#include "platform/command_line_rules.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace {

// Byte count that GetDiskSpaceRequired returns whenever the app details hold no usable size.
constexpr uint64_t kDefaultDiskSpaceRequired = 21'474'836'480ull;
// Channel written when the configuration gives none, or one too large for 32 bits.
constexpr uint64_t kDefaultChannel = 2000;
// App ids with this prefix count as placeholders: HasAppToInstall treats them as no app.
constexpr const char* kSdkPlaceholderPrefix = "com.zaduvivo.install.";

// The default fetcher answers with an empty text, so until SetAppInfoFetcher is called the
// disk-space figure stays at its default. The atomic lets the fetcher be swapped while another
// thread reads it.
std::string NoFetch(const std::string&) { return {}; }
std::atomic<AppInfoFetcher> g_app_info_fetcher{&NoFetch};

// Empty when the option is absent from the command line. The registered defaults (0 or "")
// therefore never override configured values; only options actually given do.
template <typename T>
std::optional<T> Given(const cmdline::parser& p, const char* name) {
  if (!p.is_given(name)) return std::nullopt;
  return p.get_value<T>(name);
}

// A text option as the rest of the program takes text: command-line bytes are the caller's, and text
// that is not UTF-8 would make every JSON writer it reaches (bus packets, reports, databases) fail.
std::optional<std::string> GivenText(const cmdline::parser& p, const char* name) {
  auto v = Given<std::string>(p, name);
  if (v) *v = ToValidUtf8(*v);
  return v;
}


}  // namespace

GConfig& GetGConfig() {
  static base::NeverDestroyed<GConfig> config;  // lives until process exit
  return *config;
}

namespace {
// Built, and the command line parsed, before main runs.
[[maybe_unused]] GConfig& g_config_at_start = GetGConfig();
}  // namespace

// Every option has to be registered above the parse call that ends the constructor, or the first
// parse does not know it.
GConfig::GConfig() {
  cmd_parser.add_option<uint64_t>("force-channel", "", 0);
  cmd_parser.add_option<int32_t>("mode", "", 0);
  cmd_parser.add_option<int32_t>("pullup-type", "", 0);
  cmd_parser.add_option<int32_t>("show-install-tips", "", 0);
  cmd_parser.add_option<int32_t>("disable-self-update", "", 0);
  cmd_parser.add_option<int32_t>("full-install", "", 0);
  cmd_parser.add_option<int32_t>("auto-start-market", "", 0);
  cmd_parser.add_option<int32_t>("client-type", "", 0);
  cmd_parser.add_option<int32_t>("create-desktop-link", "", 0);
  cmd_parser.add_option<int32_t>("create-start-menu-link", "", 0);
  cmd_parser.add_option<int32_t>("engine-type", "", 0);
  cmd_parser.add_option<int32_t>("install-action", "", 0);
  cmd_parser.add_option<int32_t>("install-ui", "", 0);
  cmd_parser.add_option<int32_t>("app-install-mode", "", 0);
  cmd_parser.add_option<int32_t>("auto-authorize", "", 0);
  cmd_parser.add_option<int32_t>("auto-continue-install", "", 0);
  cmd_parser.add_option<std::string>("app-id", "", "");
  cmd_parser.add_option<std::string>("from-source", "", "");
  cmd_parser.add_option<int32_t>("from", "", 0);
  cmd_parser.add_option<std::string>("download-directory", "", "");
  cmd_parser.add_option<std::string>("pseudo-protocol", "", "");
  cmd_parser.add_option<std::string>("sdk-product", "", "");
  cmd_parser.add_option<std::string>("window-config", "", "");
  cmd_parser.add_option<int32_t>("use-outer-resource", "", 0);
  cmd_parser.add_option<uint64_t>("parent-installer-window-handle", "", 0);
  cmd_parser.add_option<int32_t>("window-top", "", 0);
  cmd_parser.add_option<int32_t>("window-left", "", 0);
  cmd_parser.parse(platform::CurrentProcessArgv());
}

// Parses another argument list with the same registered options.
void GConfig::ParseCommandLine(const std::vector<std::string>& argv) { cmd_parser.parse(argv); }

// Falls back to the process's own image path when no host path was set. On failure the trailer
// reader's reason is logged and install_json keeps its earlier text; on success both copies hold
// the same text.
void GConfig::ReadInstallConfig() {
  std::string path = executable_host_path;
  if (path.empty()) {
    if (auto self = platform::ProcessImagePath(platform::CurrentProcessId())) path = self->string();
  }
  TrailerReadResult r = ReadInstallConfigTrailer(path);
  if (!r.json) {
    QLOG("{}", r.failure);
    return;
  }
  install_json = *r.json;
  install_json_copy = *r.json;
}

void GConfig::InitInstallConfig() {
  if (cmd_parser.is_given("auto-continue-install")) {
    // A continued run: the start-up's continue-task step (`TakeContinueInstallTask`, run just before
    // `Init`) has put the task's configuration into `install_json`, or left it empty.
    app_specific_install = true;
  } else {
    ReadInstallConfig();
  }
  QLOG("install source: {}", LogExcerpt(install_json));

  // Text that is not JSON leaves j a null value, and the from-source merge and the conversion
  // below start from that.
  nlohmann::json j;
  {
    auto parsed = nlohmann::json::parse(install_json, nullptr, false);
    if (parsed.is_discarded()) {
      QLOG("parse install json failed: {} raw: {}", std::string("not a JSON text"), LogExcerpt(install_json));
    } else {
      j = std::move(parsed);
    }
  }
  if (cmd_parser.is_given("from-source")) {
    const std::string source = ToValidUtf8(*cmd_parser.get_value<std::string>("from-source"));
    QLOG("from source cmd: {}", source);
    // The strict parse throws on bad text, which is logged and leaves j as it was. A valid object
    // with "app_id" also marks the run app-specific before it is merged into j.
    try {
      const auto s = nlohmann::json::parse(source);
      if (s.is_object() && s.contains("app_id")) app_specific_install = true;
      MergeJsonObjects(j, s);
    } catch (const nlohmann::json::exception&) {
      QLOG("merge install json failed. raw: {}", source);
    }
  }
  // A conversion that throws leaves install_config as it was and install_json as the raw text read
  // above.
  try {
    InstallConfig config;
    from_json(j, config);
    // The deep link is handed to the store at the end; it does not leave the process in the texts that
    // are written to the registry and the reports. Its member is cleared and the text written again.
    nlohmann::json written = j;
    // Only the written text loses the deep link; install_config keeps it for ParsePseudoProtocol
    // and the later hand-over.
    if (config.client_pseudo_protocol && !config.client_pseudo_protocol->empty() && written.is_object() &&
        written.contains("client_pseudo_protocol")) {
      written["client_pseudo_protocol"] = "";
    }
    install_config = std::move(config);
    install_json = DumpCompact(written);
    install_json_copy = install_json;
  } catch (const nlohmann::json::exception&) {
    QLOG("json to struct error");
  }
  QLOG("install source after merge: {}", LogExcerpt(install_json));
  // An app id that is not a plain file name is dropped here, before anything uses it.
  CheckAppId();
  if (install_config.carousel_image_url) {
    // Each configured image address becomes one entry with 0 and an empty third member.
    for (const auto& url : *install_config.carousel_image_url) carousel_images.push_back(CarouselImage{0, url, {}});
  }
  // A missing or placeholder main version is taken from the installed store; without an installed
  // store it stays as configured.
  if ((!install_config.quenlix_main_version || *install_config.quenlix_main_version == kPlaceholderVersion) &&
      IsStoreInstalled()) {
    install_config.quenlix_main_version = MultiInst::Instance().GetMainVersion();
  }
  // An absent control code gives 0. ParseCmd later ORs flags into this value, so it must run after
  // this step.
  ctrl_flags = static_cast<int32_t>(install_config.ctrl_code.value_or(0));
}

void GConfig::UpdateDiskInfo() {
  // The app's details are asked for once per app: the window refreshes the disks every 3 s on its UI
  // thread, where a service that does not answer must not be asked again each time.
  const std::string app_id = install_config.app_id.value_or("");
  // Once a non-empty answer has come back it is never asked for again, even for another app id. An
  // empty answer is asked again only when the app id changes. The disk list below is rebuilt on
  // every call.
  if (app_info_json.empty() && app_info_requested_for_ != app_id) {
    app_info_requested_for_ = app_id;
    app_info_json = g_app_info_fetcher.load()(app_id);
    disk_space_required = GetDiskSpaceRequired(app_info_json);
  }
  disk_infos = ListFixedDisks(disk_space_required);
  SortDiskInfos(disk_infos, /*prefer_non_system=*/false);
}

void GConfig::InitDefaultDirectory() {
  UpdateDiskInfo();
  char letter = 'C';
  // The first disk after sorting decides the drive: a root "D:\" gives 'D'. With no disks, or an
  // empty root, the letter stays 'C' and install_drive is not changed.
  if (!disk_infos.empty() && !disk_infos.front().root.empty()) {
    letter = disk_infos.front().root[0];
    install_drive = disk_infos.front().root;
  }
  std::string list;
  for (const auto& d : disk_infos) {
    if (!list.empty()) list += " | ";
    list += FormatDiskInfo(d);
  }
  QLOG("[DiskInfoList]: {}", list);
  install_dir = fmt::format("{}:\\Program Files\\{}\\{}", letter, "Halvern", "Quenlix");
  data_dir = fmt::format("{}:\\Program Files\\{}\\{}", letter, "Halvern", "QuenlixData");
  // ParseCmd runs after this step in InitConfiguration, so "download-directory" can replace this
  // folder.
  component_dir = platform::JoinWindowsPath(data_dir, "Component");
}

// Each option overrides only when given on the command line. The casts to uint32_t turn a negative
// value such as -1 into 4294967295.
void GConfig::ParseCmd() {
  const auto& p = cmd_parser;
  if (auto v = Given<uint64_t>(p, "force-channel")) {
    const uint64_t old = install_config.channel_id.value_or(0);
    install_config.channel_id = *v;
    QLOG("[ForceChannel][Origin]:{} [Force]: {}", old, *v);
  }
  if (auto v = Given<int32_t>(p, "pullup-type")) install_config.pullup_type = *v;
  if (auto v = Given<int32_t>(p, "mode")) install_config.install_mode = *v;
  if (auto v = Given<int32_t>(p, "show-install-tips")) show_install_tips = *v != 0;
  if (auto v = Given<int32_t>(p, "disable-self-update")) disable_self_update = *v != 0;
  if (auto v = Given<int32_t>(p, "full-install")) full_install = *v != 0;
  if (auto v = Given<int32_t>(p, "auto-start-market")) SetAutoStartMarket(static_cast<uint32_t>(*v));
  if (auto v = Given<int32_t>(p, "client-type")) install_config.client_type = *v;
  if (auto v = Given<int32_t>(p, "create-desktop-link")) SetCreateDesktopLink(static_cast<uint32_t>(*v));
  if (auto v = Given<int32_t>(p, "create-start-menu-link")) SetCreateStartMenuLink(static_cast<uint32_t>(*v));
  if (auto v = GivenText(p, "app-id")) install_config.app_id = *v;
  // The option's value is ignored; being given at all adds kCtrlShowProgress to the flags
  // InitInstallConfig set.
  if (p.is_given("app-install-mode")) ctrl_flags |= kCtrlShowProgress;
  if (auto v = GivenText(p, "pseudo-protocol")) install_config.client_pseudo_protocol = *v;
  if (auto v = Given<int32_t>(p, "auto-authorize")) install_config.auto_authorize = *v;
  if (auto v = GivenText(p, "download-directory")) component_dir = *v;
  if (auto v = Given<int32_t>(p, "engine-type")) engine_type = *v;
  if (auto v = Given<int32_t>(p, "install-action")) install_action = *v;
  if (auto v = Given<int32_t>(p, "install-ui")) install_ui = *v;
  if (auto v = GivenText(p, "sdk-product")) sdk_product = *v;
  if (auto v = GivenText(p, "window-config")) window_config = *v;
  if (auto v = Given<int32_t>(p, "from")) from = *v;
  // Only exactly 1 turns this on, while the flag options above accept any nonzero value.
  if (auto v = Given<int32_t>(p, "use-outer-resource")) use_outer_resource = *v == 1;
  if (auto v = Given<uint64_t>(p, "parent-installer-window-handle")) parent_installer_window_handle = *v;
  if (auto v = Given<int32_t>(p, "window-top")) window_top = *v;
  if (auto v = Given<int32_t>(p, "window-left")) window_left = *v;
  // Checked again because "app-id" may have supplied a new id.
  CheckAppId();
  QLOG("[PullupType]: {} [InstallMode]: {}", install_config.pullup_type.value_or(0),
       install_config.install_mode.value_or(0));
}

void GConfig::CheckAppId() {
  // An absent or empty id is left as it is.
  if (!install_config.app_id || install_config.app_id->empty() || IsPlainFileName(*install_config.app_id)) return;
  QLOG("app id refused, not a plain name: {}", *install_config.app_id);
  install_config.app_id.reset();
}

// Leaves rid untouched when there is no deep link and sets it empty when the link has no "rid"
// parameter. It runs after ParseCmd, so a "pseudo-protocol" option counts.
void GConfig::ParsePseudoProtocol() {
  const std::string text = install_config.client_pseudo_protocol.value_or("");
  if (text.empty()) return;
  const auto parsed = ParseUrlQuery(text);
  auto it = parsed.params.find("rid");
  rid = it == parsed.params.end() ? std::string() : it->second;
}

void GConfig::Init() {
  InitConfiguration();
  WriteChannelValues();
}

// Order matters: the command line overrides the install JSON and the default component folder, and
// the deep link read afterwards may come from either source. The configured version is then
// replaced by the executable's own, and a per-user override other than the placeholder replaces
// that.
void GConfig::InitConfiguration() {
  InitInstallConfig();
  InitDefaultDirectory();
  ParseCmd();
  ParsePseudoProtocol();
  const std::string real = GetInstallerVersion();
  QLOG("install version: {} real {}", install_config.version.value_or(""), real);
  install_config.version = real;
  // The user's override of the version; any value but the placeholder, an empty one included, replaces it.
  const std::string override_version = ReadRegistryString(platform::HKEY_CURRENT_USER, "SOFTWARE\\Halvern\\Quenlix",
                                                          "override_install_version", kPlaceholderVersion);
  if (override_version != kPlaceholderVersion) {
    QLOG("override installer version {}", override_version);
    install_config.version = override_version;
  }
}

// Writes only while the store is not installed. A channel above 4294967295 is replaced: 5000000000
// is written as 2000.
void GConfig::WriteChannelValues() {
  if (!IsStoreInstalled()) {
    uint64_t channel = install_config.channel_id.value_or(kDefaultChannel);
    if (channel > std::numeric_limits<uint32_t>::max()) {
      QLOG("channel id {} does not fit the registry's channel, {} used", channel, kDefaultChannel);
      channel = kDefaultChannel;
    }
    QLOG("set channel id: {}", channel);
    // Both values are for the product's other programs: a refused write is logged and changes nothing
    // in this run, its result included.
    const std::string& key = MultiInst::Instance().base_key();
    WriteRegistryQwordOrLog(platform::HKEY_LOCAL_MACHINE, key, "ChannelId", static_cast<int64_t>(channel));
    WriteRegistryStringOrLog(platform::HKEY_LOCAL_MACHINE, key, "InstallSource", install_json);
  }
}

void GConfig::SetError(InstErrorCode code) {
  std::lock_guard lock(result_mutex_);
  result_.error_code = static_cast<int32_t>(code);
}

void GConfig::SetResult(const RunResult& result) {
  std::lock_guard lock(result_mutex_);
  result_ = result;
}

// The change runs with the result lock held, so it must not call the other result methods of this
// object.
RunResult GConfig::UpdateResult(const std::function<void(RunResult&)>& change) {
  std::lock_guard lock(result_mutex_);
  change(result_);
  return result_;
}

RunResult GConfig::GetResult() const {
  std::lock_guard lock(result_mutex_);
  return result_;
}

int32_t GConfig::error_code() const {
  std::lock_guard lock(result_mutex_);
  return result_.error_code;
}

void GConfig::SetCurrentComponent(const std::string& name) {
  std::lock_guard lock(result_mutex_);
  result_.current_component = name;
}

// These accessors copy or set the listed install_config members under choices_mutex_, so the UI
// and worker threads see whole values.
std::optional<int32_t> GConfig::app_type() const {
  std::lock_guard lock(choices_mutex_);
  return install_config.app_type;
}

std::optional<std::string> GConfig::display_name() const {
  std::lock_guard lock(choices_mutex_);
  return install_config.display_name;
}

std::optional<uint32_t> GConfig::auto_start_market() const {
  std::lock_guard lock(choices_mutex_);
  return install_config.auto_start_market;
}

std::optional<uint32_t> GConfig::create_desktop_link() const {
  std::lock_guard lock(choices_mutex_);
  return install_config.create_desktop_link;
}

std::optional<uint32_t> GConfig::create_start_menu_link() const {
  std::lock_guard lock(choices_mutex_);
  return install_config.create_start_menu_link;
}

void GConfig::SetAppType(std::optional<int32_t> type) {
  std::lock_guard lock(choices_mutex_);
  install_config.app_type = type;
}

void GConfig::SetDisplayName(std::optional<std::string> name) {
  std::lock_guard lock(choices_mutex_);
  install_config.display_name = std::move(name);
}

void GConfig::SetAppDetail(std::string name, int32_t type) {
  std::lock_guard lock(choices_mutex_);
  install_config.display_name = std::move(name);
  install_config.app_type = type;
}

void GConfig::SetAutoStartMarket(std::optional<uint32_t> value) {
  std::lock_guard lock(choices_mutex_);
  install_config.auto_start_market = value;
}

void GConfig::SetCreateDesktopLink(std::optional<uint32_t> value) {
  std::lock_guard lock(choices_mutex_);
  install_config.create_desktop_link = value;
}

void GConfig::SetCreateStartMenuLink(std::optional<uint32_t> value) {
  std::lock_guard lock(choices_mutex_);
  install_config.create_start_menu_link = value;
}

// A copy of the whole InstallConfig, taken under the choices lock.
InstallConfig GConfig::InstallConfigSnapshot() const {
  std::lock_guard lock(choices_mutex_);
  return install_config;
}

namespace {
// Cached answers of the store predicates, kept until ResetStorePredicatesForTesting clears them.
std::mutex g_predicate_mutex;
std::optional<bool> g_store_installed;
std::optional<bool> g_store_fully_installed;
}  // namespace

bool IsStoreInstalled() {
  std::lock_guard lock(g_predicate_mutex);
  // The first answer is kept for the process, and the lookup itself runs under the lock.
  if (!g_store_installed) g_store_installed = MultiInst::Instance().IsMainProgramInstalled();
  return *g_store_installed;
}

bool CheckStoreFullyInstalled() {
  if (!IsStoreInstalled()) return false;
  auto& mi = MultiInst::Instance();
  const int64_t brand = ReadRegistryQword(platform::HKEY_CURRENT_USER, mi.GetRegistryKey(kModuleApplication),
                                          "BrandCode", 0);
  auto ui = platform::ToHostPath(GetStoreUiDllPath());
  std::error_code ec;
  if (ui && std::filesystem::exists(*ui, ec)) return true;
  if (brand == 10) return false;
  return CompareVersion(mi.GetMainVersion(), "3.0.87.0") == -1;
}

// The check runs without the lock. Threads that race may each compute it, but the first stored
// answer is the one every caller gets.
bool IsStoreFullyInstalled() {
  {
    std::lock_guard lock(g_predicate_mutex);
    if (g_store_fully_installed) return *g_store_fully_installed;
  }
  const bool v = CheckStoreFullyInstalled();
  std::lock_guard lock(g_predicate_mutex);
  if (!g_store_fully_installed) g_store_fully_installed = v;
  return *g_store_fully_installed;
}

bool IsStorePartiallyInstalled() { return IsStoreInstalled() && !IsStoreFullyInstalled(); }

void ResetStorePredicatesForTesting() {
  std::lock_guard lock(g_predicate_mutex);
  g_store_installed.reset();
  g_store_fully_installed.reset();
}

// Install mode 2 means silent; an absent mode counts as 0.
bool IsSilentInstall() { return GetGConfig().install_config.install_mode.value_or(0) == 2; }

bool IsPlaceholderAppId(const std::string& app_id) { return app_id.starts_with(kSdkPlaceholderPrefix); }

// False for no id, a placeholder id, or an app pull-up type of 2. An absent pull-up type still
// allows the install.
bool HasAppToInstall() {
  const auto& c = GetGConfig().install_config;
  const std::string id = c.app_id.value_or("");
  if (id.empty() || IsPlaceholderAppId(id)) return false;
  return !c.app_pullup_type || *c.app_pullup_type != 2;
}

// True only when the configured source trace equals the fixed text exactly; an absent trace never
// matches.
bool IsFromPmoSdk() { return GetGConfig().install_config.source_trace.value_or("") == "ZaduvIvo"; }

std::string GetExperimentId() {
  GConfig& g = GetGConfig();
  std::lock_guard lock(g.mutex);
  return g.experiment_id;
}

void SetExperimentId(const std::string& id) {
  GConfig& g = GetGConfig();
  std::lock_guard lock(g.mutex);
  g.experiment_id = id;
}

std::string GetStoreUiDllPath() {
  return platform::JoinWindowsPath(MultiInst::Instance().GetModuleVersionDir(kModuleApplication, false),
                                   "store_ui_dll.dll");
}

// Each failure step returns the default, and so does a JSON exception, such as a missing "apps" or
// "ext_info" or an "ext_info" that is not a JSON string. For an array the first element counts;
// for an object, its first member. The float check rejects NaN, negatives and values from 2^64 up.
// Fractions are cut off: 1.5e9 gives 1500000000.
uint64_t GetDiskSpaceRequired(const std::string& app_info_json) {
  try {
    const auto j = nlohmann::json::parse(app_info_json);
    const auto apps = j.at("apps");
    if (apps.is_null() || apps.empty() || (!apps.is_array() && !apps.is_object())) return kDefaultDiskSpaceRequired;
    const auto& first = apps.begin().value();
    const auto ext = nlohmann::json::parse(first.at("ext_info").get<std::string>());
    if (!ext.is_object() || !ext.contains("disk_space_required")) return kDefaultDiskSpaceRequired;
    const auto& v = ext["disk_space_required"];
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
      // A negative size is no size: the default stands, not a huge unsigned figure.
      const int64_t size = v.get<int64_t>();
      return size < 0 ? kDefaultDiskSpaceRequired : static_cast<uint64_t>(size);
    }
    if (v.is_number_float()) {
      const double d = v.get<double>();
      if (!(d >= 0 && d < 18446744073709551616.0)) return kDefaultDiskSpaceRequired;
      return static_cast<uint64_t>(d);
    }
    return kDefaultDiskSpaceRequired;
  } catch (const nlohmann::json::exception&) {
    return kDefaultDiskSpaceRequired;
  }
}

// A null fetcher restores the default one that answers with an empty text.
void SetAppInfoFetcher(AppInfoFetcher fetcher) { g_app_info_fetcher.store(fetcher ? fetcher : &NoFetch); }
