/*
 * Builds, serializes and parses bus packets, and supplies the process facts they carry. A packet
 * goes out through PacketWireText, which dumps to_json_IpcPacket's object as compact JSON with a
 * trailing NUL. A received buffer comes back through ParsePacket, which cuts the text at its first
 * NUL, screens nesting depth in ParseForeignJson, then checks each key's type in
 * from_json_IpcPacket. Optional members are written only when set; when read, they may be absent
 * but never of the wrong type. ClientTypeName maps client types to channel names, and the
 * remaining helpers give elevation, a random GUID, the executable name and the time.
 */
#include "ipc/ipc_packet.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "base/hex.h"
#include "platform/elevation.h"
#include "platform/executable.h"

namespace ipc {

// Sets uac, send_time_us, unique_id and from_process_id, so a packet built here serializes all of
// them. A to_process_id of 0 means no particular process, which the receiver's pid filter lets
// through for any process.
IpcPacket::IpcPacket(int32_t from_, int32_t to_, int32_t msg_id_, const json& data_, bool handle_self)
    : from(from_),
      to(to_),
      msg_id(msg_id_),
      data(data_),
      uac(IsProcessElevated()),
      handle_self_ipc(handle_self),
      send_time_us(NowMicrosSinceEpoch()),
      unique_id(NewGuidString()),
      from_process_id(static_cast<uint64_t>(::getpid())),
      to_process_id(0) {}

// from, to, msg_id and data are always written; an optional member without a value is left out of
// the object.
json to_json_IpcPacket(const IpcPacket& p) {
  json j = json::object();
  j["from"] = p.from;
  j["to"] = p.to;
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.send_time_us) j["send_time_us"] = *p.send_time_us;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
  return j;
}

namespace {

// Takes only JSON integers and refuses any value outside int32 instead of wrapping it, so
// 4294967297 fails rather than reading as 1; on failure `out` is not touched.
bool ReadInt32(const json& j, const char* key, int32_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT32_MAX)) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  const auto v = it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// A missing key is not an error and leaves `out` as it was, keeping IpcPacket's default (uac true,
// for example); a present key of the wrong type fails the whole parse. T selects the check at
// compile time: bool, then uint64_t, and a string for every other type.
template <typename T>
bool ReadOptional(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // Only unsigned numbers pass, so a negative or fractional send time or process id makes the
    // packet invalid.
    if (!it->is_number_unsigned()) return false;
    out = it->get<uint64_t>();
  } else {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  }
  return true;
}

}  // namespace

// Fills a local packet and moves it into `packet` only after every check passes. data may be any
// JSON value, even null, but the key must be present.
bool from_json_IpcPacket(const json& j, IpcPacket& packet) {
  if (!j.is_object()) return false;
  IpcPacket p;
  if (!ReadInt32(j, "from", p.from) || !ReadInt32(j, "to", p.to) || !ReadInt32(j, "msg_id", p.msg_id)) return false;
  auto data = j.find("data");
  if (data == j.end()) return false;
  p.data = *data;
  if (!ReadOptional(j, "uac", p.uac) || !ReadOptional(j, "handle_self_ipc", p.handle_self_ipc) ||
      !ReadOptional(j, "send_time_us", p.send_time_us) || !ReadOptional(j, "unique_id", p.unique_id) ||
      !ReadOptional(j, "from_process_id", p.from_process_id) ||
      !ReadOptional(j, "to_process_id", p.to_process_id) ||
      !ReadOptional(j, "response_channel", p.response_channel)) {
    return false;
  }
  packet = std::move(p);
  return true;
}

std::string PacketWireText(const IpcPacket& packet) {
  // Text that is not UTF-8 goes out with U+FFFD in its place: a packet is always written, never thrown.
  std::string text = to_json_IpcPacket(packet).dump(-1, ' ', false, json::error_handler_t::replace);
  // The receiver and the query reply loop both cut at the first NUL, and the NUL is counted in the
  // size that is sent.
  text.push_back('\0');
  return text;
}

// Counts brackets only outside strings, and skips the character after a backslash, so the text
// "\"[" adds no depth. With max_depth 256, the 257th nested '[' is refused before parsing starts;
// balance and syntax are left to the parser.
std::optional<json> ParseForeignJson(std::string_view text, int max_depth) {
  // The parser recurses per nesting level: refuse deep nesting before it can exhaust the stack.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // With exceptions turned off, invalid JSON yields a discarded value instead of a throw, and that
  // becomes no value here.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<IpcPacket> ParsePacket(std::string_view message) {
  // Any bytes after the first NUL are ignored.
  const auto nul = message.find('\0');
  if (nul != std::string_view::npos) message = message.substr(0, nul);
  auto j = ParseForeignJson(message);
  if (!j) return std::nullopt;
  IpcPacket p;
  if (!from_json_IpcPacket(*j, p)) return std::nullopt;
  return p;
}

// Types that are not in the table give "UNKNOWN", as do 0 and 10007, which map to it explicitly.
// Send and IpcReceiver::Start treat "UNKNOWN" as meaning there is no channel.
std::string ClientTypeName(int32_t client_type) {
  static const std::map<int32_t, std::string> names = {
      {0, "UNKNOWN"},           {10001, "AppStore"},
      {10002, "Emulator"},      {10003, "Service"},
      {10004, "Update"},        {10005, "Uninstall"},
      {10006, "Assistant"},     {10007, "UNKNOWN"},
      {10008, "Installer"},     {10009, "Launcher"},
      {10010, "VirtualFileSystem"}, {10011, "InstallerDownloader"},
      {10013, "QuillCrashNotifyHelper"}, {10014, "QuillHeadless"},
      {10015, "kAiAssistant"},  {10016, "GameService"},
      {10017, "QuenlixVm"},     {10018, "kAiDocSeeker"},
      {10019, "QuenlixSetup"},  {20001, "ZaduvIvo"},
      {20002, "PcpmoAssistant"}, {30001, "PmopcgameSdk"},
      {40001, "KrvzAppstore"},  {50001, "OvqSdk"},
      {60001, "RavelSdk"},      {70001, "Netbar"},
      {80001, "AppletSdkAdapter"},
  };
  auto it = names.find(client_type);
  return it == names.end() ? std::string("UNKNOWN") : it->second;
}

bool IsProcessElevated() {
  // A function-local static is initialized once, in a thread-safe way, so the platform is asked
  // only on the first call.
  static const bool elevated = platform::IsElevated();
  return elevated;
}

std::string NewGuidString() {
  // Each thread seeds its own generator from random_device, the pid shifted into the high 32 bits
  // and the steady clock, so no state is shared between threads and no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<uint64_t>(::getpid()) << 32) ^
                                   static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t v = rng();
    std::memcpy(b + i, &v, 8);
  }
  // Sets the version nibble to 4 and the variant bits to 10, the layout of a random RFC 4122 UUID.
  // The output is 8-4-4-4-12 hexadecimal digits.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  constexpr auto kUpper = base::HexCase::kUpper;
  return base::HexEncode(b, 4, kUpper) + "-" + base::HexEncode(b + 4, 2, kUpper) + "-" +
         base::HexEncode(b + 6, 2, kUpper) + "-" + base::HexEncode(b + 8, 2, kUpper) + "-" +
         base::HexEncode(b + 10, 6, kUpper);
}

std::string GetExecutableName() {
  const std::filesystem::path& exe = platform::ExecutableHostPath();
  // DoQuery puts this name in reply channel names; "unknown" stands in when the host path is
  // empty.
  return exe.empty() ? std::string("unknown") : exe.filename().string();
}

uint64_t NowMicrosSinceEpoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace ipc
