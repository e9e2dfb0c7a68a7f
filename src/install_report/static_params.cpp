/*
 * Gathers the machine and installation facts that each event carries into a ReportParams map,
 * under fixed keys. InitStaticParams calls the helpers once per key, in order, and stores each
 * answer as text. Hardware and system facts come from the platform and probe libraries. Install
 * source and the Env values come from the product's registry through MultiInst. The four
 * identifier values are decrypted with the SDK's device id, so they are empty until that id is
 * available.
 */
#include "install_report/static_params.h"

#include <thread>

#include "common/hash_util.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "common/sysinfo/graphic_info.h"
#include "common/sysinfo/system_probe.h"
#include "common/guid_util.h"
#include "platform/power_status.h"

using platform::HKEY_LOCAL_MACHINE;

namespace {

// A remaining-time value equal to this is reported as -1 instead of as a count of seconds.
constexpr uint32_t kUnknownTime = 0xFFFFFFFF;

// One GUID per process run, shared by every event of the run.
const std::string& SessionId() {
  // A function-local static, so the GUID is made on the first call, in a thread-safe way, and each
  // later call returns the same text.
  static const std::string id = NewGuidString();
  return id;
}

std::string LogicalCpuCount() {
  uint32_t n = platform::GetActiveProcessorCount();
  // Falls back to the configured count when the active count comes back as 0.
  if (n == 0) n = platform::GetConfiguredProcessorCount();
  return std::to_string(n);
}

std::string SystemManufacturer() {
  const std::string value =
      ReadRegistryString(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer", "");
  if (!value.empty()) return value;
  // Windows keeps the firmware's answer in that key; this machine's firmware answers directly.
  return platform::GetFirmwareSystemManufacturer();
}

std::string ImageType() {
  const int32_t code = MultiInst::Instance().GetImageDiskType();
  // A negative disk type becomes 255, so -1 is reported as "255".
  return std::to_string(code < 0 ? 255 : code);
}

}  // namespace

void GetPowerStatus(PowerStatus& status) {
  platform::SystemPowerStatus s;
  if (!platform::GetSystemPowerStatus(&s)) {
    status.on_ac = true;
    status.battery_saver = false;
    status.battery_level = 1.0;
    status.remaining_seconds = 0;
    return;
  }
  // A percent of 255 counts as full (1.0); otherwise 40 becomes 0.40.
  status.battery_level = s.battery_life_percent == 255 ? 1.0 : s.battery_life_percent / 100.0;
  status.battery_saver = s.system_status_flag != 0;
  status.ac_line_status = s.ac_line_status;
  // has_battery is true unless bit 128 of the battery flag is set.
  status.has_battery = (s.battery_flag & 128) == 0;
  status.on_ac = s.ac_line_status != 0;
  uint32_t seconds = 0;
  // On battery, the seconds left to run are reported. On mains, the full-charge time is reported
  // only while the level is below 1.0; at full charge it stays 0.
  if (s.ac_line_status == 0) {
    seconds = s.battery_life_time;
  } else if (status.battery_level != 1.0) {
    seconds = s.battery_full_life_time;
  }
  status.remaining_seconds = seconds == kUnknownTime ? -1.0 : static_cast<double>(seconds);
}

void GetCpuVendorName(std::string& vendor, std::string& model) {
  // Stays kCpuVendorUnknown, and is reported as "Unknown", if the query leaves it unchanged.
  int code = kCpuVendorUnknown;
  QueryCpuVendorAndBrand(code, model);
  switch (code) {
    case kCpuVendorIntel: vendor = "Intel"; break;
    case kCpuVendorAmd: vendor = "AMD"; break;
    case kCpuVendorOther: vendor = "Other"; break;
    default: vendor = "Unknown"; break;
  }
}

std::string GetDecryptedEnvValue(int32_t kind) {
  const std::string value = ReadEnvValue(kind);
  if (value.empty()) return {};
  // The device id is the decryption key, so nothing is decrypted before the SDK has one.
  const std::string& device_id = TallyoClient::TallyoDeviceId();
  if (device_id.empty()) return {};
  return DecryptFromBase64(device_id, value);
}

void InitStaticParams(ReportParams& params) {
  params["architecture"] = GetArchitectureName(false);
  params["architecture_machine"] = GetArchitectureName(true);
  params["biz_id"] = "Quenlix";
  // hardware_concurrency may return 0, which is stored as "0"; the logical count below has its own
  // fallback instead.
  params["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  params["logic_cpu_core_number"] = LogicalCpuCount();
  params["windows_manufacturer"] = SystemManufacturer();
  params["locale"] = GetLocaleName();
  params["system_type"] = "windows";
  params["system_version"] = GetOsVersionString();
  params["physical_memory"] = std::to_string(GetPhysicalMemoryGb());
  params["session_id"] = SessionId();
  params["install_source"] =
      ReadRegistryString(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetRegistryKey(kModuleData), "InstallSource", "");
  std::string vendor, model;
  GetCpuVendorName(vendor, model);
  params["cpu_vendor"] = vendor;
  params["cpu_model"] = model;
  PowerStatus power;
  GetPowerStatus(power);
  params["laptop"] = power.has_battery ? "1" : "0";
  params["ac_status"] = std::to_string(power.ac_line_status);
  params["power_strategy"] = std::to_string(power.power_strategy);
  params["opengl_demo_enable"] = std::to_string(GetOpenglDemoResult());
  params["image_type"] = ImageType();
  // The kinds are asked in the order 1, 3, 2, 4, and each is mapped to its own key.
  params["win_oaid"] = GetDecryptedEnvValue(1);
  params["mobile_oaid"] = GetDecryptedEnvValue(3);
  params["pc_oaid"] = GetDecryptedEnvValue(2);
  params["pc_old_oaid"] = GetDecryptedEnvValue(4);
}
