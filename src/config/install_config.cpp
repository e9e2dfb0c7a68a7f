/*
 * Moves the install configuration between JSON and `InstallConfig`, and between JSON text and a
 * block appended to an executable. `from_json` sets only the members whose keys are present, and
 * `InstallConfigToJsonValue` writes only the members that hold a value, so absent keys stay absent
 * across a round trip. The appended block is the JSON text followed by a fixed-size trailer: a
 * two-byte little-endian magic at offset 0, the text's length as four little-endian bytes at
 * offset 2, and the text's MD5 as hex from offset 6. `ReadInstallConfigTrailer` checks all three
 * before it returns the text.
 */
#include "config/install_config.h"

#include "common/hash_util.h"


#include <cmath>
#include <cstring>
#include <limits>
#include <fstream>

namespace {

// A floating value is truncated toward zero; one that the member cannot hold is a type error rather
// than a conversion with undefined result.
template <typename T>
T NumberValue(const nlohmann::json& v) {
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The bound is 2^digits, so for int32_t 2147483648.0 throws while 2147483647.9 truncates to
    // 2147483647; for uint32_t, -0.5 truncates to -0.0, which is not below 0, and becomes 0.
    if (!std::isfinite(d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
      throw nlohmann::json::type_error::create(302, "number out of range: " + v.dump(), &v);
    }
    return static_cast<T>(d);
  }
  // Integers go to the library's own conversion, which throws a type error for a string, array or
  // other non-number.
  return v.template get<T>();
}

template <typename T>
void ReadNumber(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // A missing key leaves `out` as it was; a present one either replaces it or throws, and a throw
  // aborts the rest of `from_json`.
  out = NumberValue<T>(*it);
}

// Members that accept a boolean as well as a number.
void ReadFlag(const nlohmann::json& j, const char* key, std::optional<uint32_t>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_boolean()) {
    // true is stored as 1 and false as 0, so callers see one numeric form whichever was written.
    out = it->get<bool>() ? 1u : 0u;
  } else {
    out = NumberValue<uint32_t>(*it);
  }
}

void ReadString(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  out = it->get<std::string>();
}

std::string Md5Hex(std::string_view data) { return Md5OfBuffer(data); }

bool IEqualsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Each byte is lowered through unsigned char, so bytes above 127 are never passed to tolower as
  // negative values.
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

void from_json(const nlohmann::json& j, InstallConfig& c) {
  // An array, string or null leaves the configuration untouched instead of throwing.
  if (!j.is_object()) return;
  ReadNumber(j, "channel_id", c.channel_id);
  ReadNumber(j, "build_id", c.build_id);
  ReadString(j, "source_trace", c.source_trace);
  ReadString(j, "version", c.version);
  ReadNumber(j, "client_type", c.client_type);
  ReadString(j, "quenlix_main_version", c.quenlix_main_version);
  ReadNumber(j, "app_type", c.app_type);
  ReadString(j, "app_id", c.app_id);
  ReadString(j, "display_name", c.display_name);
  ReadFlag(j, "auto_start_market", c.auto_start_market);
  ReadFlag(j, "create_desktop_link", c.create_desktop_link);
  ReadFlag(j, "create_start_menu_link", c.create_start_menu_link);
  ReadString(j, "client_pseudo_protocol", c.client_pseudo_protocol);
  if (auto it = j.find("carousel_image_url"); it != j.end()) {
    if (!it->is_array()) {
      throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + it->type_name(),
                                               &*it);
    }
    std::vector<std::string> urls;
    // A non-string element throws, and the member is replaced only after the whole array has
    // converted.
    for (const auto& e : *it) urls.push_back(e.get<std::string>());
    c.carousel_image_url = std::move(urls);
  }
  ReadNumber(j, "install_mode", c.install_mode);
  ReadNumber(j, "pullup_type", c.pullup_type);
  ReadNumber(j, "app_pullup_type", c.app_pullup_type);
  ReadNumber(j, "install_priority", c.install_priority);
  // Kept as a raw JSON value of any type.
  if (auto it = j.find("report_info"); it != j.end()) c.report_info = *it;
  ReadFlag(j, "ctrl_code", c.ctrl_code);
}

nlohmann::json InstallConfigToJsonValue(const InstallConfig& c) {
  nlohmann::json j = nlohmann::json::object();
  auto put = [&j](const char* key, const auto& member) {
    // An empty optional leaves the key out instead of writing null.
    if (member) j[key] = *member;
  };
  put("channel_id", c.channel_id);
  put("build_id", c.build_id);
  put("source_trace", c.source_trace);
  put("version", c.version);
  put("client_type", c.client_type);
  put("quenlix_main_version", c.quenlix_main_version);
  put("ctrl_code", c.ctrl_code);
  put("app_type", c.app_type);
  put("app_id", c.app_id);
  put("display_name", c.display_name);
  put("auto_start_market", c.auto_start_market);
  put("create_desktop_link", c.create_desktop_link);
  put("create_start_menu_link", c.create_start_menu_link);
  put("client_pseudo_protocol", c.client_pseudo_protocol);
  put("carousel_image_url", c.carousel_image_url);
  put("install_mode", c.install_mode);
  put("pullup_type", c.pullup_type);
  put("app_pullup_type", c.app_pullup_type);
  put("install_priority", c.install_priority);
  put("report_info", c.report_info);
  return j;
}

std::string InstallConfigToJson(const InstallConfig& c) { return DumpCompact(InstallConfigToJsonValue(c)); }

std::string DumpCompact(const nlohmann::json& j) {
  // Indent -1 gives a single-line dump; invalid UTF-8 in a string is replaced instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TrailerReadResult ReadInstallConfigTrailer(const std::filesystem::path& host_path) {
  TrailerReadResult r;
  std::ifstream f(host_path, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(host_path, ec);
  // An unopenable file and an unknown size both fail before anything is read.
  if (!f || ec) {
    r.failure = "GetFileSizeEx failed.";
    return r;
  }
  unsigned char trailer[kInstallConfigTrailerSize];
  // A file shorter than the trailer fails here, which keeps the unsigned subtraction from
  // wrapping.
  if (size < kInstallConfigTrailerSize ||
      !f.seekg(static_cast<std::streamoff>(size - kInstallConfigTrailerSize)) ||
      !f.read(reinterpret_cast<char*>(trailer), sizeof trailer)) {
    r.failure = "ReadFile read magic block failed.";
    return r;
  }
  // Little-endian: bytes 0x34 then 0x12 give 0x1234.
  const uint16_t magic = static_cast<uint16_t>(trailer[0] | (trailer[1] << 8));
  const uint32_t n = static_cast<uint32_t>(trailer[2]) | (static_cast<uint32_t>(trailer[3]) << 8) |
                     (static_cast<uint32_t>(trailer[4]) << 16) | (static_cast<uint32_t>(trailer[5]) << 24);
  // Rejecting a zero length and one larger than what precedes the trailer keeps the block's start
  // offset at or above zero.
  if (magic != kInstallConfigMagic || n == 0 || n > size - kInstallConfigTrailerSize) {
    r.failure = "compare magic failed.";
    return r;
  }
  std::string block(n, '\0');
  if (!f.seekg(static_cast<std::streamoff>(size - kInstallConfigTrailerSize - n)) || !f.read(block.data(), n)) {
    r.failure = "ReadFile failed.";
    return r;
  }
  const char* md5 = reinterpret_cast<const char*>(trailer + 6);
  // The hash text ends at the first NUL or after 34 bytes, and it is compared case-insensitively,
  // so upper- and lower-case hex both match.
  const std::string_view expected(md5, strnlen(md5, 34));
  if (!IEqualsAscii(Md5Hex(block), expected)) {
    r.failure = "install json md5 mismatch";
    return r;
  }
  // The hash covers the whole block, any NUL padding included; only the text before the first NUL
  // is returned.
  if (auto nul = block.find('\0'); nul != std::string::npos) block.resize(nul);
  r.json = std::move(block);
  return r;
}

bool AppendInstallConfigTrailer(const std::filesystem::path& host_path, std::string_view json) {
  // An empty text is refused because the reader rejects length 0, and a length above four bytes
  // cannot be recorded.
  if (json.empty() || json.size() > 0xFFFFFFFFu) return false;
  unsigned char trailer[kInstallConfigTrailerSize] = {};
  trailer[0] = kInstallConfigMagic & 0xFF;
  trailer[1] = kInstallConfigMagic >> 8;
  const uint32_t n = static_cast<uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) trailer[2 + i] = static_cast<unsigned char>(n >> (8 * i));
  const std::string md5 = Md5Hex(json);
  // Only 32 hex characters are copied; the rest of the trailer stays zero, which ends the hash
  // text for the reader's strnlen.
  std::memcpy(trailer + 6, md5.data(), 32);
  // The text and then the trailer are appended, so the trailer ends the file where the reader
  // looks for it.
  std::ofstream f(host_path, std::ios::binary | std::ios::app);
  f.write(json.data(), static_cast<std::streamsize>(json.size()));
  f.write(reinterpret_cast<const char*>(trailer), sizeof trailer);
  f.flush();
  return static_cast<bool>(f);
}

// With merge_objects true, nested objects merge key by key: target {"a":{"x":1}} and source
// {"a":{"y":2}} give {"a":{"x":1,"y":2}}, while any other value in source replaces target's.
void MergeJsonObjects(nlohmann::json& target, const nlohmann::json& source) { target.update(source, true); }
