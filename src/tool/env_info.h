// The machine facts that every client-update, downloader-policy and app-detail request carries under
// "env_info": thirty facts of the processor, memory, system, virtualisation, graphics, locale, largest
// usable disk, the product's module versions and registry values, two device identifiers and two flags
// about the store client.
//
// Machine facts are gathered once per process into a template; product facts are read for every record.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;
  int32_t is_auto_pre_download = 0;
  int32_t is_open_market = 0;
  int32_t vt_state = -2;
  int32_t hyperv_state = -2;
  std::string quill_version;
  std::string quenlix_version;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string tavik;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
  uint64_t pmo_install_time = 0;
  uint64_t pmo_open_time = 0;
  int32_t is_support_hyperv = 1;
};

void to_json(nlohmann::json& j, const EnvInfo& info);

// The process-wide template of the machine facts, built on first use.
const EnvInfo& CollectStaticEnvInfo();
// A new record: the template and the product facts of this moment.
EnvInfo CollectEnvInfo();

// Creation time of a folder as Unix seconds; 0 when it cannot be read.
uint64_t FolderCreationUnixTime(const std::string& windows_path);
