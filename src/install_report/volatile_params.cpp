/*
 * Defines the getters for per-event parameters whose values can change while the program runs.
 * InitVolatileParams fills a ParamGetterMap that maps each key to a callable returning text. The
 * sources are product versions, registry numbers, screen facts, memory, graphics facts, disk and
 * CPU probes, and the device identifiers. A few values are worked out once and kept in
 * function-local statics or in the t36 cache. The rest are read again at each call.
 */
#include "install_report/volatile_params.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/never_destroyed.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "common/sysinfo/graphic_info.h"
#include "common/sysinfo/security_wifi.h"
#include "common/sysinfo/system_probe.h"
#include "install_report/tavik_sdk.h"
#include "platform/machine.h"
#include "platform/power_status.h"
#include "platform/screen.h"

using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

namespace {

// A number of the product's registry: REG_QWORD as the product writes it; a REG_DWORD of the same
// name, as some of the product's programs keep theirs, is read too. No value when neither exists.
std::optional<int64_t> ReadNumber(platform::HKEY root, const std::string& key, const char* name) {
  // INT64_MIN is the sentinel for a missing value, so a stored QWORD with that exact value reads
  // as missing too.
  constexpr int64_t kMissing = INT64_MIN;
  int64_t v = ReadRegistryQword(root, key, name, kMissing);
  if (v != kMissing) return v;
  v = ReadRegistryDword(root, key, name, kMissing);
  // The DWORD is read as a signed 32-bit value, so 0xFFFFFFFF becomes -1.
  if (v != kMissing) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return std::nullopt;
}

std::string NumberOr(platform::HKEY root, const std::string& key, const char* name, const char* missing) {
  auto v = ReadNumber(root, key, name);
  return v ? std::to_string(*v) : std::string(missing);
}

std::string BaseKey() { return MultiInst::Instance().GetRegistryKey(kModuleData); }
std::string ApplicationKey() { return MultiInst::Instance().GetRegistryKey(kModuleApplication); }

std::string ModuleVersion(int32_t module) { return MultiInst::Instance().GetModuleVersion(module); }

struct T36Cache {
  std::mutex mutex;
  std::string value;
};
T36Cache& T36() {
  // Never destroyed, so a getter called during process exit still finds the cache.
  static base::NeverDestroyed<T36Cache> cache;  // read by getters until the process ends
  return *cache;
}

bool Bit(uint32_t value, int bit) { return (value >> bit) & 1u; }

}  // namespace

std::string GetMuffleVersionParam() { return ModuleVersion(kModuleAiAssistant); }
std::string GetMainVersionParam() { return MultiInst::Instance().GetMainVersion(); }
std::string GetQuillVersionParam() { return ModuleVersion(kModuleBox); }
std::string GetAppletVersionParam() { return ModuleVersion(kModuleHubloApplet); }
std::string GetQuenlixVersionParam() { return ModuleVersion(kModuleApplication); }
std::string GetImageVersionParam() { return ModuleVersion(kModuleImage); }

std::string GetClientTypeParam() {
  const int32_t type = GetClientType();
  // A type of -1 is reported as an empty string.
  return type == -1 ? std::string() : std::to_string(type);
}

std::string GetHyperVEnableParam() { return NumberOr(HKEY_LOCAL_MACHINE, BaseKey(), "HyperVState", ""); }
std::string GetVtEnableParam() { return NumberOr(HKEY_LOCAL_MACHINE, BaseKey(), "VtState", ""); }
std::string GetMediaChannelParam() { return std::to_string(MultiInst::Instance().GetChannelId()); }

std::string FormatDpiScale(int logical_dpi) {
  char buf[32];
  // The division is done in float: 144 dpi / 96 gives "1.50".
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(static_cast<float>(logical_dpi) / 96.0f));
  return buf;
}

std::string FormatScreenInch(double width_mm, double height_mm) {
  char buf[32];
  // The diagonal is in inches: 344 x 194 mm gives about 394.9 mm, and 394.9 / 25.4 gives "15.5".
  std::snprintf(buf, sizeof buf, "%.1f", std::sqrt(width_mm * width_mm + height_mm * height_mm) / 25.4);
  return buf;
}

std::string GetCurrentDpi() {
  const std::string value = ReadRegistryString(HKEY_CURRENT_USER, ApplicationKey(), "CurrentDpi", "");
  // A CurrentDpi string from the product's registry takes precedence over the screen query.
  if (!value.empty()) return value;
  auto screen = platform::QueryScreenFacts();
  if (!screen) return "0.00";
  return FormatDpiScale(screen->logical_dpi_x);
}

std::string GetScreenInch() {
  auto screen = platform::QueryScreenFacts();
  if (!screen) return "-1";
  return FormatScreenInch(screen->width_mm, screen->height_mm);
}

std::string GetScreenResolution() {
  auto screen = platform::QueryScreenFacts();
  // When no screen facts are available, this reports "0x0".
  const int w = screen ? screen->width_px : 0;
  const int h = screen ? screen->height_px : 0;
  return std::to_string(w) + "x" + std::to_string(h);
}

std::string GetMemoryAvailPhys() {
  auto bytes = platform::GetAvailablePhysicalBytes();
  if (!bytes) return "DEFAULT_VALUE";
  // Whole mebibytes, rounded down: 8589934592 bytes gives "8192MB".
  return std::to_string(*bytes >> 20) + "MB";
}

int32_t CpuSpecialInstructionCode() {
  const auto cpuid = platform::GetMachineSources().cpuid;
  const platform::CpuidRegs leaf0 = cpuid(0, 0);
  // A leaf above the highest one leaf 0 reports is not queried, so its bits count as clear.
  const platform::CpuidRegs leaf1 = leaf0.eax >= 1 ? cpuid(1, 0) : platform::CpuidRegs{};
  const platform::CpuidRegs leaf7 = leaf0.eax >= 7 ? cpuid(7, 0) : platform::CpuidRegs{};
  int32_t code = 0;
  // Each bit adds its own decimal digit, so bits 28 and 25 of leaf 1's ecx give 101.
  if (Bit(leaf1.ecx, 28)) code += 1;
  if (Bit(leaf7.ebx, 5)) code += 10;
  if (Bit(leaf1.ecx, 25)) code += 100;
  if (Bit(leaf1.ecx, 22)) code += 1000;
  return code;
}

namespace param {

std::string GetT36Param() {
  T36Cache& cache = T36();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // The lock is held across GetTavikId, so concurrent callers wait for one query. An empty
  // identifier is not kept, so the next call asks again.
  if (cache.value.empty()) cache.value = GetTavikId();
  return cache.value;
}

void ResetVolatileCachesForTesting() {
  std::lock_guard<std::mutex> lock(T36().mutex);
  T36().value.clear();
}

void InitTavikZunoGuid(ParamGetterMap& getters) {
  // These keys get their own setter, so the identifier getters can also be installed without the
  // rest.
  getters["t36"] = &GetT36Param;
  getters["guid"] = [] { return TallyoClient::TallyoDeviceId(); };
  getters["zuno40"] = [] { return std::string(); };
  getters["zuno32"] = [] { return std::string(); };
}

void InitVolatileParams(ParamGetterMap& getters) {
  getters["aimuffle_version"] = &GetMuffleVersionParam;
  getters["main_version"] = &GetMainVersionParam;
  getters["quill_version"] = &GetQuillVersionParam;
  getters["applet_version"] = &GetAppletVersionParam;
  getters["quenlix_version"] = &GetQuenlixVersionParam;
  getters["image_version"] = &GetImageVersionParam;
  getters["client_type"] = &GetClientTypeParam;
  getters["hyperv_enable"] = &GetHyperVEnableParam;
  getters["vt_enable"] = &GetVtEnableParam;
  getters["media_channel"] = &GetMediaChannelParam;
  getters["dpi"] = &GetCurrentDpi;
  getters["screen_inch"] = &GetScreenInch;
  getters["resolution"] = &GetScreenResolution;
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] { return std::string(); };
  getters["login_type"] = [] { return std::string(); };
  getters["region"] = [] { return std::string("CN"); };
  getters["memory_avail_phys"] = &GetMemoryAvailPhys;
  // The graphics facts are copied under the detector's lock, so a reload on another thread is never
  // seen half done.
  getters["graphics_type"] = [] { return GraphicInfoDetector::Instance().facts().opengl_renderer; };
  getters["graphics_vendor"] = [] { return GraphicInfoDetector::Instance().facts().graphics_vendor; };
  getters["opengl_version"] = [] { return GraphicInfoDetector::Instance().facts().opengl_version; };
  getters["graphics_driver_version"] = [] { return GraphicInfoDetector::Instance().facts().opengl_driver_version; };
  getters["graphics_driver_publish_date"] = [] {
    return GraphicInfoDetector::Instance().facts().opengl_driver_publish_date;
  };
  getters["graphics_card_count"] = [] {
    return std::to_string(static_cast<int32_t>(GraphicInfoDetector::Instance().facts().graphic_card_count));
  };
  getters["second_graphics_type"] = [] { return GraphicInfoDetector::Instance().facts().second_gc_renderer; };
  getters["second_graphics_vendor"] = [] { return GraphicInfoDetector::Instance().facts().second_gc_vendor; };
  getters["second_graphics_driver_version"] = [] {
    return GraphicInfoDetector::Instance().facts().second_gc_driver_version;
  };
  getters["second_graphics_driver_publish_date"] = [] {
    return GraphicInfoDetector::Instance().facts().second_gc_driver_publish_date;
  };
  getters["vdi_disc_type"] = [] { return std::to_string(GetVdiImageDiscType()); };
  getters["vdi_disk_bus_type"] = [] {
    // The probe runs once, on the first call to this getter; its result is kept for the rest of
    // the process.
    static const int32_t bus_type = [] {
      QueryImageDiskBusType();
      return ImageDiskBusType();
    }();
    return std::to_string(bus_type);
  };
  getters["cpu_special_instruction"] = [] {
    // The CPU is probed once, and the code is reused at each later call.
    static const int32_t code = CpuSpecialInstructionCode();
    return std::to_string(code);
  };
  getters["security_software_type"] = [] { return std::to_string(GetSecuritySoftwareType()); };
  InitTavikZunoGuid(getters);
  // A missing value gives "-1" here, while the two counters below give "0".
  getters["is_system_tray_mode"] = [] { return NumberOr(HKEY_CURRENT_USER, ApplicationKey(), "is_system_tray_mode", "-1"); };
  getters["image_boot_count"] = [] {
    return NumberOr(HKEY_CURRENT_USER, MultiInst::Instance().GetEnvKey(), "ImageBootCount", "0");
  };
  getters["virtual_engine_type"] = [] { return NumberOr(HKEY_CURRENT_USER, ApplicationKey(), "VirtualEngineType", "0"); };
  getters["wifi"] = [] { return WifiSsid(); };
}

}  // namespace param
