#include "common/sysinfo/system_probe.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/machine.h"

namespace {

std::mutex g_cache_mutex;
std::optional<int> g_vt_supported;
std::optional<int> g_hyperv_running;
std::optional<SystemBasicInfo> g_basic_info;

std::string RegsText(uint32_t a, uint32_t b, uint32_t c) {
  char buf[12];
  std::memcpy(buf, &a, 4);
  std::memcpy(buf + 4, &b, 4);
  std::memcpy(buf + 8, &c, 4);
  return std::string(buf, 12);
}

// Vendor identification of CPUID leaf 0 (EBX, EDX, ECX), or no value when leaf 1 does not exist.
std::optional<std::string> VendorId(const platform::MachineSources& src) {
  platform::CpuidRegs r = src.cpuid(0, 0);
  if (static_cast<int32_t>(r.eax) < 1) return std::nullopt;
  return RegsText(r.ebx, r.edx, r.ecx);
}

int ComputeVtSupported() {
  const auto src = platform::GetMachineSources();
  platform::CpuidRegs leaf0 = src.cpuid(0, 0);
  const std::string id = RegsText(leaf0.ebx, leaf0.edx, leaf0.ecx);
  if (id == "GenuineIntel") return (src.cpuid(1, 0).ecx >> 5) & 1;
  if (id == "AuthenticAMD") return (src.cpuid(0x80000001, 0).ecx >> 2) & 1;
  return -1;
}

int ComputeHyperVRunning() {
  const auto src = platform::GetMachineSources();
  if (((src.cpuid(1, 0).ecx >> 31) & 1) == 0) return 0;
  platform::CpuidRegs hv = src.cpuid(0x40000000, 0);
  if (static_cast<int32_t>(hv.eax) <= 0x40000004) return 0;
  if (RegsText(hv.ebx, hv.ecx, hv.edx) != "Microsoft Hv") return 0;
  if (src.cpuid(0x40000001, 0).eax != 0x31237648u) return 0;
  return (src.cpuid(0x40000003, 0).ebx >> 11) & 1;
}

}  // namespace

void QueryCpuVendorAndBrand(int& vendor, std::string& brand) {
  const auto src = platform::GetMachineSources();
  char buf[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    platform::CpuidRegs r = src.cpuid(0x80000002 + i, 0);
    std::memcpy(buf + i * 16, &r.eax, 4);
    std::memcpy(buf + i * 16 + 4, &r.ebx, 4);
    std::memcpy(buf + i * 16 + 8, &r.ecx, 4);
    std::memcpy(buf + i * 16 + 12, &r.edx, 4);
  }
  brand.assign(buf, strnlen(buf, 48));
  auto id = VendorId(src);
  if (!id) {
    vendor = kCpuVendorUnknown;
  } else if (*id == "GenuineIntel") {
    vendor = kCpuVendorIntel;
  } else if (*id == "AuthenticAMD") {
    vendor = kCpuVendorAmd;
  } else {
    vendor = kCpuVendorOther;
  }
}

const char* CpuVendorName(int vendor) {
  switch (vendor) {
    case kCpuVendorIntel: return "Intel";
    case kCpuVendorAmd: return "AMD";
    case kCpuVendorOther: return "Other";
    case kCpuVendorQualcomm: return "Qualcomm";
    default: return "Unknown";
  }
}

int IsVtSupported() {
  std::lock_guard lock(g_cache_mutex);
  if (!g_vt_supported) g_vt_supported = ComputeVtSupported();
  return *g_vt_supported;
}

int IsHyperVRunning() {
  std::lock_guard lock(g_cache_mutex);
  if (!g_hyperv_running) g_hyperv_running = ComputeHyperVRunning();
  return *g_hyperv_running;
}

int GetVtState() {
  if (IsHyperVRunning() == 1) return 1;
  const int s = IsVtSupported();
  if (s == -1) return -1;
  return s == 1 && platform::GetMachineSources().processor_feature(platform::kPfVirtFirmwareEnabled) == 1 ? 1 : 0;
}

uint16_t GetNativeProcessorArchitecture(bool detect_emulation) {
  const auto src = platform::GetMachineSources();
  if (detect_emulation) {
    auto machine = src.wow64_native_machine();
    if (machine && *machine == platform::kMachineArm64) return platform::kArchArm64;
  }
  return src.native_architecture();
}

std::string ArchitectureName(uint16_t architecture) {
  switch (architecture) {
    case platform::kArchX86: return "x86";
    case platform::kArchArm: return "ARM";
    case platform::kArchIa64: return "IA64";
    case platform::kArchAmd64: return "x64";
    case platform::kArchArm64: return "ARM64";
    default: return "Unknown";
  }
}

std::string GetArchitectureName(bool detect_emulation) {
  return ArchitectureName(GetNativeProcessorArchitecture(detect_emulation));
}

int32_t GetPhysicalMemoryGb() {
  const auto src = platform::GetMachineSources();
  if (auto kb = src.installed_memory_kb(); kb && *kb != 0) return static_cast<int32_t>(*kb >> 20);
  if (auto bytes = src.total_physical_bytes()) {
    return static_cast<int32_t>(std::ceil(static_cast<double>(*bytes) * std::ldexp(1.0, -30)));
  }
  return 0;
}

std::string GetOsVersionString() {
  auto v = platform::GetMachineSources().nt_version();
  if (!v) return {};
  return std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2] & 0xFFFF);
}

const SystemBasicInfo& GetSystemBasicInfo() {
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_basic_info) return *g_basic_info;
  }
  SystemBasicInfo info;
  info.cpu_core_number = static_cast<int32_t>(std::thread::hardware_concurrency());
  info.physical_memory = GetPhysicalMemoryGb();
  info.architecture = GetArchitectureName(false);
  info.architecture_machine = GetArchitectureName(true);
  int vendor = 0;
  QueryCpuVendorAndBrand(vendor, info.cpu_model);
  info.cpu_vendor = CpuVendorName(vendor);
  info.system_version = GetOsVersionString();
  std::lock_guard lock(g_cache_mutex);
  if (!g_basic_info) g_basic_info = std::move(info);  // the first fill wins; it never changes after
  return *g_basic_info;
}

void ResetSystemProbesForTesting() {
  std::lock_guard lock(g_cache_mutex);
  g_vt_supported.reset();
  g_hyperv_running.reset();
  g_basic_info.reset();
}
