// The maker's device-identifier library ("tavik.dll", beside the executable, loaded at run time) and
// the channel identity that decides whether the two device identifiers may be given out at all.
//
// The library is loaded only when the file and its folder are safe from other users: both owned by
// root or by the user the process runs as, neither writable by group or others, the file a regular
// file (no symbolic link). Anything else counts as a library that does not load (code 4).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// ---- channel identity ------------------------------------------------------------------------------

struct ZunoChannelInfo {
  int32_t type = 0;  // 1 the maker's own channel, 0 the partner channel
  std::string id;    // the default channel configuration's channel text, when it holds one
};

namespace sdk_channel {

class ZunoChannelInterface {
 public:
  virtual ~ZunoChannelInterface() = default;
  virtual ZunoChannelInfo GetChannelInfo() = 0;
  virtual std::string GetChannelName() = 0;

  // A new interface of the named channel ("Halvern" or "Orvel"); empty for any other name.
  static std::shared_ptr<ZunoChannelInterface> createInterfaceFromId(const std::string& name);
};

struct HalvernZunoChannel {
  static constexpr int32_t kType = 1;
  static constexpr const char* kName = "Halvern";
};
struct OrvelZunoChannel {
  static constexpr int32_t kType = 0;
  static constexpr const char* kName = "Orvel";
};

template <class Channel>
class ZunoChannelInterfaceImpl : public ZunoChannelInterface {
 public:
  ZunoChannelInfo GetChannelInfo() override;
  std::string GetChannelName() override { return Channel::kName; }
};

}  // namespace sdk_channel

// The process's channel interface, chosen once ("Halvern").
std::shared_ptr<sdk_channel::ZunoChannelInterface> GetChannelInterface();

namespace tavik_zuno {
class TavikZuno {
 public:
  // True when the process's channel is not the maker's own (type other than 1); computed once.
  static bool isZuno();
};
}  // namespace tavik_zuno

// Replaces the process's channel interface and forgets the kept isZuno answer (tests); an empty
// pointer goes back to the default choice.
void SetChannelInterfaceForTesting(std::shared_ptr<sdk_channel::ZunoChannelInterface> channel);

// ---- device-identifier library ---------------------------------------------------------------------

// Result codes of the binding.
enum TavikResult : int32_t {
  kTavikOk = 0,
  kTavikNoExecutablePath = 1,
  kTavikNoSeparator = 2,
  kTavikFileMissing = 3,
  kTavikLoadFailed = 4,
  kTavikNoInitExport = 5,
  kTavikInitRefused = 6,
  kTavikNoFolder = 7,
};

inline constexpr const char* kTavikFileName = "tavik.dll";
inline constexpr size_t kTavikIdSize = 70;

// The library's exports: "a1" (app key, 0, "", JSON parameters, "", flag) -> 0 on success;
// "b" (app key, buffer, buffer size) -> 0 on success, having written a zero-terminated text.
using TavikInitFn = int32_t (*)(const char*, int32_t, const char*, const char*, const char*, uint8_t);
using TavikQueryFn = int32_t (*)(const char*, char*, int32_t);

class TavikSdk {
 public:
  static TavikSdk& Instance();

  // Loads (when needed) and initialises the library from `folder` (a Windows folder; empty: the
  // executable's folder; none: code 7). 0 also when it was initialised before.
  int32_t Init(std::map<std::string, std::string> params, uint8_t flag, const std::optional<std::string>& folder);

  // Asks the library for its identifier once it is initialised, until it has answered; the identifier
  // kept so far (up to its first zero byte), taken under the query lock.
  std::string QueryId();

  bool initialized() const;

  // Forgets everything and unloads the library (tests).
  void ResetForTesting();

 private:
  TavikSdk() = default;
  // Under init_mutex_.
  int32_t LoadLibraryFrom(const std::optional<std::string>& folder);

  bool initialized_ = false;  // written under both init_mutex_ and query_mutex_
  mutable std::mutex init_mutex_;
  mutable std::mutex query_mutex_;
  void* module_ = nullptr;
  char id_buffer_[kTavikIdSize] = {};
  std::string app_key_;
};

// Loads and initialises the library once: from the module's folder with flag 1, else from the
// executable's folder with flag 0. Only a success is remembered.
bool LoadTavikSdk();
// The library's identifier, kept after the first non-empty answer; empty while the library is missing
// or does not answer (asked again at the next call).
std::string GetTavikId();
// Both identifiers are withheld on a partner channel.
std::string GetTavikIdIfNotZuno();
std::string GetDeviceIdIfNotZuno();

// {"key":"escaped value",...}: keys unchanged, values escaped; "" for an empty map.
std::string MapToJsonObject(const std::map<std::string, std::string>& params);
std::string EscapeJsonString(const std::string& text);

// The host folder that stands for the executable's folder (tests; empty: the real one), and the reset
// of the binding and of the kept identifier.
void SetTavikExecutableFolderForTesting(const std::filesystem::path& host_folder);
void ResetTavikForTesting();
