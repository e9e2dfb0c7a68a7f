// The install configuration: a JSON object appended to the installer's own executable, closed by a
// 40-byte trailer (magic, length, MD5), naming the channel, the app, the shortcut and auto-start
// choices, the carousel images, the silent mode and the other switches of a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct InstallConfig {
  std::optional<uint64_t> channel_id = 2000;
  std::optional<uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<std::string> version = std::string("1.0.0.0");
  std::optional<int32_t> client_type = -1;
  std::optional<std::string> quenlix_main_version = std::string("1.0.0.0");
  std::optional<uint32_t> ctrl_code = 0u;
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();
  std::optional<uint32_t> auto_start_market = 1u;
  std::optional<uint32_t> create_desktop_link = 1u;
  std::optional<uint32_t> create_start_menu_link = 1u;
  std::optional<int32_t> auto_authorize = 0;  // command line only, never JSON
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<int32_t> install_mode = 0;
  std::optional<int32_t> pullup_type = 1;
  std::optional<int32_t> app_pullup_type = 0;
  std::optional<int32_t> install_priority = 0;
  std::optional<nlohmann::json> report_info;  // not engaged by default
};

// Reads the keys the object has over `config`; a key of another JSON type throws the JSON library's
// type error ("type must be string, but is ..."). A value that is not an object reads nothing.
void from_json(const nlohmann::json& j, InstallConfig& config);

// The engaged members as a JSON object (the same keys; `auto_authorize` is not part of the JSON).
nlohmann::json InstallConfigToJsonValue(const InstallConfig& config);
std::string InstallConfigToJson(const InstallConfig& config);

// Compact JSON text with keys in ascending byte order and UTF-8 kept as it is.
std::string DumpCompact(const nlohmann::json& j);

// The trailer at the end of an executable.
constexpr uint16_t kInstallConfigMagic = 0x0EF4;
constexpr size_t kInstallConfigTrailerSize = 40;

struct TrailerReadResult {
  std::optional<std::string> json;  // the configuration text; no value on failure
  std::string failure;              // the log line of the failure, empty on success
};

// Reads the install configuration appended to the file at `host_path`.
TrailerReadResult ReadInstallConfigTrailer(const std::filesystem::path& host_path);

// Appends `json` with its trailer to the file at `host_path` (the packaging step of an installer copy,
// used by programs/ and tests). Returns false when the file cannot be written or `json` is empty or larger
// than 4 GiB.
bool AppendInstallConfigTrailer(const std::filesystem::path& host_path, std::string_view json);

// Merges `source` into `target` as the JSON library's update with object merging does: objects are
// merged key by key, recursively; any other value replaces. A null target becomes an object. Throws the
// JSON library's type error when `target` (or a value to merge into) is neither null nor an object;
// the keys merged before the error stay merged.
void MergeJsonObjects(nlohmann::json& target, const nlohmann::json& source);
