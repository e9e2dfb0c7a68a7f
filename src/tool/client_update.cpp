#include "tool/client_update.h"

#include <array>

#include "tool/json_read.h"

const char* ComponentTypeDisplayName(ComponentType type) {
  static constexpr std::array<const char*, 7> kNames = {
      "Other", "Pomaro组件", "虚拟化组件", "Android子系统", "Kibbit小程序组件", "云游戏组件", "Hublo小程序组件",
  };
  const auto i = static_cast<int32_t>(type);
  return (i >= 0 && i < static_cast<int32_t>(kNames.size())) ? kNames[static_cast<size_t>(i)] : kNames[0];
}

namespace data {

void from_json(const nlohmann::json& j, Component& c) {
  Component r;
  r.size = json_read::UInt64(j, "size");
  r.type = static_cast<ComponentType>(json_read::Int32(j, "type"));
  r.name = json_read::String(j, "name");
  r.url = json_read::String(j, "url");
  r.md5 = json_read::String(j, "md5");
  r.version = json_read::String(j, "version");
  if (!json_read::IsPlainFileName(r.name)) json_read::Fail("component name is not a plain file name: " + r.name);
  if (!json_read::IsMd5Hex(r.md5)) json_read::Fail("component md5 is not 32 hexadecimal digits: " + r.md5);
  c = std::move(r);
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  ClientUpdateInfo r;
  r.version = json_read::String(j, "version");
  if (j.contains("exp_id")) r.exp_id = json_read::String(j, "exp_id");
  const nlohmann::json& list = j.at("components");
  if (!list.is_array()) {
    throw nlohmann::json::type_error::create(302, std::string("\"components\" must be an array, but is ") +
                                                      list.type_name(), nullptr);
  }
  r.components.reserve(list.size());
  for (const auto& item : list) r.components.push_back(item.get<Component>());
  info = std::move(r);
}

void to_json(nlohmann::json& j, const Component& c) {
  j = nlohmann::json{{"size", c.size},     {"type", static_cast<int32_t>(c.type)}, {"name", c.name},
                     {"url", c.url},       {"md5", c.md5},                         {"version", c.version}};
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

}  // namespace data
