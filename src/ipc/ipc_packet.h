// Packets of the message bus, their JSON text on the wire, and the client types with their channel
// names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ipc {

using json = nlohmann::json;
using ClientType = int32_t;

enum class QueryId : int32_t {};

inline constexpr int32_t kQueryMsgId = 9999;

struct IpcPacket {
  IpcPacket() = default;
  // A packet to send now: uac = this process runs elevated, a send time, a new GUID, this process id.
  IpcPacket(int32_t from, int32_t to, int32_t msg_id, const json& data, bool handle_self_ipc);

  int32_t from = 0;
  int32_t to = 0;
  int32_t msg_id = 0;
  json data;
  std::optional<bool> uac = true;
  std::optional<bool> handle_self_ipc = false;
  std::optional<uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id = 0;
  std::optional<uint64_t> to_process_id = 0;
  std::optional<std::string> response_channel;
};

using IpcPacketPtr = std::shared_ptr<IpcPacket>;

json to_json_IpcPacket(const IpcPacket& packet);
// False (packet unchanged) when a required key is missing or a key has the wrong type.
bool from_json_IpcPacket(const json& j, IpcPacket& packet);

// The compact text with keys in ascending order, plus its terminating NUL.
std::string PacketWireText(const IpcPacket& packet);
// Parses a received message (text up to its first NUL). No value on any error.
std::optional<IpcPacket> ParsePacket(std::string_view message);
// Parses JSON from another process; no value when it is invalid or nested deeper than `max_depth`.
std::optional<json> ParseForeignJson(std::string_view text, int max_depth = 256);

// Channel name of a client type; "UNKNOWN" for every type without one.
std::string ClientTypeName(int32_t client_type);

// Helpers of the process frame that the bus uses.
bool IsProcessElevated();            // asked once per process
std::string NewGuidString();          // 36 upper-case hexadecimal characters and hyphens
std::string GetExecutableName();      // file name of the running program
uint64_t NowMicrosSinceEpoch();       // system time (UTC)

}  // namespace ipc
