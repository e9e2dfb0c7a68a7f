// The maker's client-update service: which components make up the current store client for this
// machine, each with its name, download address, MD5, kind, version and size.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The kind of a component; the value is the index of the installer window's component display names.
enum class ComponentType : int32_t {
  Other = 0,
  StoreClient = 1,
  Virtualization = 2,
  AndroidSubsystem = 3,
  KibbitMiniProgram = 4,
  CloudGame = 5,
  HubloMiniProgram = 6,
};

// The display name of a kind ("Other" for a value outside the table).
const char* ComponentTypeDisplayName(ComponentType type);

namespace data {

// One downloadable component. The name is also the archive's and the component folder's name, so
// reading accepts only a plain file name; the MD5 is 32 hexadecimal digits.
struct Component {
  uint64_t size = 0;
  ComponentType type = ComponentType::Other;
  std::string name;
  std::string url;
  std::string md5;
  std::string version;

  bool operator==(const Component&) const = default;
};

// The reply's "data": the store client's version, an optional experiment id and the components.
struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;

  bool operator==(const ClientUpdateInfo&) const = default;
};

// Strict reading: a missing or mistyped member raises nlohmann::json::exception. Numbers may be signed,
// unsigned or floating (truncated), never boolean; "size" must not be negative; "exp_id" is read only
// when present and must then be a string; other members are ignored.
void from_json(const nlohmann::json& j, Component& c);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
void to_json(nlohmann::json& j, const Component& c);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

}  // namespace data

// The request body. "supply_channel" carries the whole channel id: one that needs more than 32 bits is
// sent as it is (and logged), never cut to its low bits.
struct ClientUpdateRequest {
  std::string guid;
  int32_t scene = 2;
  uint64_t supply_channel = 0;
  int32_t oem_type = 0;
  nlohmann::json env_info;
};
void to_json(nlohmann::json& j, const ClientUpdateRequest& request);

// How often the libcurl POST is tried and the pause after each failed attempt (15, 2000 ms). Tests
// shorten them; the product never changes them.
struct ClientUpdateRetry {
  int attempts = 15;
  int pause_ms = 2000;
};
void SetClientUpdateRetryForTesting(ClientUpdateRetry retry);

// Asks the client-update service for the components of this machine (install thread). Present only
// when the service answered with code 0 and at least one component. Failures set the run's result
// and detail codes in GConfig. The calling thread's request stop (download::ScopedRequestStop) ends a
// request in flight and the pauses between attempts; a stopped call returns nothing and leaves the
// result code alone.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo();
