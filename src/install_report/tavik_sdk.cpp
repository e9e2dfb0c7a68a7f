/*
 * Binds the installer to the device-identifier library and decides, through a channel interface,
 * whether identifiers may be handed out. The channel state is made lazily under one mutex, and
 * isZuno keeps its first answer. TavikSdk finds the library's folder, loads it, calls its "a1"
 * export once and then asks "b" for the identifier. Calls to TavikSdk are serialised by
 * init_mutex_, and its answer fields are read and written under query_mutex_. LoadTavikSdk and
 * GetTavikId add process-wide memos on top of that, and the JSON helpers build the parameter text
 * passed to "a1".
 */
#include "install_report/tavik_sdk.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "base/never_destroyed.h"
#include "common/log/install_logger.h"
#include "common/module_version.h"
#include "install_report/default_channel_config.h"
#include "install_report/report_system.h"
#include "platform/executable.h"
#include "platform/library.h"
#include "platform/prefix.h"
#include "report/tallyo_client.h"

namespace fs = std::filesystem;

// ---- default channel settings ----------------------------------------------------------------------

DefaultChannelConfig& GetDefaultChannelConfig() {
  // A function-local static, so the config is built on first use, whichever caller comes first.
  static DefaultChannelConfig config;
  return config;
}

// Made at program start, as the engine's record is.
static const bool kDefaultChannelConfigMade = (GetDefaultChannelConfig(), true);

// ---- channel identity ------------------------------------------------------------------------------

namespace sdk_channel {

// The id is copied only when the default config's channel holds a value; otherwise it stays empty.
template <class Channel>
ZunoChannelInfo ZunoChannelInterfaceImpl<Channel>::GetChannelInfo() {
  ZunoChannelInfo info;
  info.type = Channel::kType;
  const auto& channel = GetDefaultChannelConfig().channel;
  if (channel) info.id = *channel;
  return info;
}

// The template is defined in this file, so both channel kinds are instantiated here for use from
// other files.
template class ZunoChannelInterfaceImpl<HalvernZunoChannel>;
template class ZunoChannelInterfaceImpl<OrvelZunoChannel>;

std::shared_ptr<ZunoChannelInterface> ZunoChannelInterface::createInterfaceFromId(const std::string& name) {
  using Maker = std::function<std::shared_ptr<ZunoChannelInterface>()>;
  // Built once, on the first call; a name not in the map yields nullptr.
  static const std::map<std::string, Maker> kFactory = {
      {OrvelZunoChannel::kName, [] { return std::make_shared<ZunoChannelInterfaceImpl<OrvelZunoChannel>>(); }},
      {HalvernZunoChannel::kName,
       [] { return std::make_shared<ZunoChannelInterfaceImpl<HalvernZunoChannel>>(); }},
  };
  auto it = kFactory.find(name);
  if (it == kFactory.end()) return nullptr;
  return it->second();
}

}  // namespace sdk_channel

namespace {

struct ChannelState {
  std::mutex mutex;
  std::shared_ptr<sdk_channel::ZunoChannelInterface> channel;
  std::optional<bool> is_zuno;
};

ChannelState& Channel() {
  static base::NeverDestroyed<ChannelState> state;  // read by reports until the process ends
  return *state;
}

// The caller must hold s.mutex. The default channel is created on first use, with a direct
// construction in case the factory gives nothing.
std::shared_ptr<sdk_channel::ZunoChannelInterface> ChannelLocked(ChannelState& s) {
  if (!s.channel) {
    s.channel = sdk_channel::ZunoChannelInterface::createInterfaceFromId(sdk_channel::HalvernZunoChannel::kName);
    if (!s.channel) s.channel = std::make_shared<sdk_channel::ZunoChannelInterfaceImpl<sdk_channel::HalvernZunoChannel>>();
  }
  return s.channel;
}

}  // namespace

std::shared_ptr<sdk_channel::ZunoChannelInterface> GetChannelInterface() {
  ChannelState& s = Channel();
  std::lock_guard<std::mutex> lock(s.mutex);
  return ChannelLocked(s);
}

bool tavik_zuno::TavikZuno::isZuno() {
  ChannelState& s = Channel();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.is_zuno) {
    const ZunoChannelInfo info = ChannelLocked(s)->GetChannelInfo();
    // The result is kept, so it is logged only once: Halvern (type 1) gives false, and Orvel (type
    // 0) gives true.
    s.is_zuno = info.type != 1;
    QLOG("[{}]process \"{}\" isZuno: {}, sdk_channel: {}", "tavik_zuno::TavikZuno::isZuno", platform::ExecutablePath(),
         *s.is_zuno, info.type);
  }
  return *s.is_zuno;
}

void SetChannelInterfaceForTesting(std::shared_ptr<sdk_channel::ZunoChannelInterface> channel) {
  ChannelState& s = Channel();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.channel = std::move(channel);
  // The kept answer is cleared so the next isZuno call asks the new interface.
  s.is_zuno.reset();
}

// ---- where the library lies ------------------------------------------------------------------------

namespace {

std::mutex& FolderMutex() {
  static std::mutex m;
  return m;
}
fs::path& ExecutableFolderOverride() {
  static fs::path folder;
  return folder;
}

// The executable's folder on the host.
fs::path ExecutableHostFolder() {
  {
    std::lock_guard<std::mutex> lock(FolderMutex());
    // The lock is released before the platform call, so only the override is read under it.
    if (!ExecutableFolderOverride().empty()) return ExecutableFolderOverride();
  }
  return platform::ExecutableHostPath().parent_path();
}

// The executable's folder as the installer names it (a Windows path, no trailing backslash).
std::string ExecutableFolderName() {
  const std::string exe = platform::ExecutablePath();
  // For "C:\App\run.exe" this gives "C:\App"; a path with no backslash gives an empty string.
  const size_t cut = exe.find_last_of('\\');
  return cut == std::string::npos ? std::string() : exe.substr(0, cut);
}

// The host folder of a Windows folder; the executable's own folder maps to where the executable lies.
std::optional<fs::path> HostFolderOf(const std::string& folder) {
  // Only an exact string match maps to the executable's own folder; any other folder goes through
  // ToHostPath, which can fail and give no value.
  if (folder == ExecutableFolderName()) return ExecutableHostFolder();
  return platform::ToHostPath(folder);
}

}  // namespace

void SetTavikExecutableFolderForTesting(const fs::path& host_folder) {
  std::lock_guard<std::mutex> lock(FolderMutex());
  ExecutableFolderOverride() = host_folder;
}

// ---- the binding -----------------------------------------------------------------------------------

TavikSdk& TavikSdk::Instance() {
  // the library stays loaded until the process ends
  static base::NeverDestroyed<TavikSdk> sdk(base::kBuiltBy, [] { return TavikSdk(); });
  return *sdk;
}

bool TavikSdk::initialized() const {
  std::lock_guard<std::mutex> lock(query_mutex_);
  return initialized_;
}

int32_t TavikSdk::LoadLibraryFrom(const std::optional<std::string>& folder) {
  // Once a library is loaded, it is reused whatever folder is named later.
  if (module_) return kTavikOk;
  if (!folder) return kTavikNoFolder;
  fs::path host_folder;
  if (folder->empty()) {
    const std::string exe = platform::ExecutablePath();
    if (exe.empty()) return kTavikNoExecutablePath;
    if (exe.find('\\') == std::string::npos) return kTavikNoSeparator;
    host_folder = ExecutableHostFolder();
  } else {
    // Folder names longer than 1023 characters are reported as a missing file.
    if (folder->size() > 1023) return kTavikFileMissing;
    auto mapped = HostFolderOf(*folder);
    if (!mapped) return kTavikFileMissing;
    host_folder = *mapped;
  }
  const fs::path file = host_folder / kTavikFileName;
  std::error_code ec;
  // The error_code overload keeps a filesystem error from throwing; such an error also counts as
  // missing.
  if (!fs::exists(file, ec)) return kTavikFileMissing;

  std::string why;
  void* handle = platform::LoadTrustedLibrary(file, &why);
  if (!handle) {
    QLOG("device-identifier library {} not loaded: {}", file.string(), why);
    return kTavikLoadFailed;
  }
  module_ = handle;
  return kTavikOk;
}

int32_t TavikSdk::Init(std::map<std::string, std::string> params, uint8_t flag, const std::optional<std::string>& folder) {
  // init_mutex_ serialises whole initialisations. query_mutex_ is held only briefly, so QueryId
  // and initialized() are not blocked while the library loads.
  std::lock_guard<std::mutex> lock(init_mutex_);
  {
    std::lock_guard<std::mutex> q(query_mutex_);
    if (initialized_) return kTavikOk;
  }
  if (int32_t r = LoadLibraryFrom(folder); r != kTavikOk) return r;
  auto a1 = reinterpret_cast<TavikInitFn>(platform::GetLibrarySymbol(module_, "a1"));
  if (!a1) return kTavikNoInitExport;
  const std::string json = MapToJsonObject(params);
  // params is taken by value, so only this copy is cleared once the JSON text has been made.
  params.clear();
  const std::string app_key = GetReportAppKey();
  // When "a1" refuses, module_ stays loaded and initialized_ stays false, so a later Init calls
  // "a1" again on the same library.
  if (a1(app_key.c_str(), 0, "", json.c_str(), "", flag) != 0) return kTavikInitRefused;
  std::lock_guard<std::mutex> q(query_mutex_);
  app_key_ = app_key;
  initialized_ = true;
  return kTavikOk;
}

std::string TavikSdk::QueryId() {
  std::lock_guard<std::mutex> lock(query_mutex_);
  // The library is asked only while the kept identifier is still empty and a library is loaded.
  if (initialized_ && id_buffer_[0] == '\0' && module_) {
    if (auto b = reinterpret_cast<TavikQueryFn>(platform::GetLibrarySymbol(module_, "b"))) {
      char buffer[kTavikIdSize] = {};
      // The answer is written to a local buffer first and copied only when "b" returns 0, so a
      // failed call leaves the kept identifier empty.
      if (b(app_key_.c_str(), buffer, static_cast<int32_t>(kTavikIdSize)) == 0) {
        std::memcpy(id_buffer_, buffer, kTavikIdSize);
      }
    }
  }
  // strnlen stops at 70 bytes even if there is no zero byte.
  return std::string(id_buffer_, ::strnlen(id_buffer_, kTavikIdSize));
}

void TavikSdk::ResetForTesting() {
  // The locks are taken in the same order as Init (init, then query).
  std::lock_guard<std::mutex> lock(init_mutex_);
  std::lock_guard<std::mutex> q(query_mutex_);
  platform::FreeLibrary(module_);
  module_ = nullptr;
  initialized_ = false;
  std::memset(id_buffer_, 0, sizeof id_buffer_);
  app_key_.clear();
}

namespace {

struct LoadState {
  std::mutex mutex;
  bool loaded = false;
};
LoadState& Load() {
  static base::NeverDestroyed<LoadState> s;
  return *s;
}

struct IdCache {
  std::mutex mutex;
  std::string id;
};
IdCache& Cache() {
  static base::NeverDestroyed<IdCache> c;
  return *c;
}

}  // namespace

bool LoadTavikSdk() {
  LoadState& s = Load();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.loaded) return true;
  // The device id is read before either attempt, and both attempts send the same map.
  const std::map<std::string, std::string> params = {{"GUID", TallyoClient::TallyoDeviceId()}};
  TavikSdk& sdk = TavikSdk::Instance();
  int32_t r = sdk.Init(params, 1, GetCurrentModuleDirectory());
  // This is the fallback to the executable's folder with flag 0. A failure is not stored, so the
  // next call tries both again.
  if (r != kTavikOk) r = sdk.Init(params, 0, std::string());
  s.loaded = r == kTavikOk;
  return s.loaded;
}

std::string GetTavikId() {
  IdCache& c = Cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.id.empty()) return c.id;
  }
  // The cache lock is not held while loading or querying, so two threads may both ask the library.
  if (!LoadTavikSdk()) return {};
  const std::string id = TavikSdk::Instance().QueryId();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The first non-empty answer stored wins; an empty answer leaves the cache empty, so the next
  // call asks again.
  if (c.id.empty()) c.id = id;
  return c.id;
}

std::string GetTavikIdIfNotZuno() { return tavik_zuno::TavikZuno::isZuno() ? std::string() : GetTavikId(); }

std::string GetDeviceIdIfNotZuno() {
  return tavik_zuno::TavikZuno::isZuno() ? std::string() : TallyoClient::TallyoDeviceId();
}

void ResetTavikForTesting() {
  TavikSdk::Instance().ResetForTesting();
  {
    std::lock_guard<std::mutex> lock(Load().mutex);
    Load().loaded = false;
  }
  std::lock_guard<std::mutex> lock(Cache().mutex);
  Cache().id.clear();
}

// ---- JSON of the initialisation parameters ---------------------------------------------------------

std::string EscapeJsonString(const std::string& text) {
  // The first loop only checks whether any character needs escaping; when none does, the text is
  // returned unchanged, including any zero byte.
  if (text.empty()) return {};
  bool needs = false;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || (c >= 0x01 && c <= 0x1F)) {
      needs = true;
      break;
    }
  }
  if (!needs) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    // Once escaping has started, a zero byte ends the output.
    if (c == 0) break;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c <= 0x1F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string MapToJsonObject(const std::map<std::string, std::string>& params) {
  // An empty map gives an empty string, not "{}".
  if (params.empty()) return {};
  std::string out = "{";
  bool first = true;
  // std::map iterates keys in sorted order, so the field order is fixed; {"GUID":"ab"} gives
  // {"GUID":"ab"}.
  for (const auto& [key, value] : params) {
    if (!first) out.push_back(',');
    first = false;
    out += "\"" + key + "\":\"" + EscapeJsonString(value) + "\"";
  }
  out.push_back('}');
  return out;
}
