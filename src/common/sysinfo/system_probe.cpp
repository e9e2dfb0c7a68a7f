/*
 * Answers CPU, memory, architecture, operating-system and board queries from
 * platform::MachineSources, caching the costly answers in process-wide state. The virtualization
 * results and the basic-info record sit in optionals guarded by one mutex and are computed on
 * first use. The board vendor has its own mutex, and the disc and bus types are atomics.
 * ResetSystemProbesForTesting clears all of these except the board vendor.
 */
#include "common/sysinfo/system_probe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "platform/drives.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/prefix.h"

namespace {

std::mutex g_cache_mutex;
std::mutex g_board_mutex;
std::string g_base_board_vendor;
std::atomic<int32_t> g_vdi_disc_type{-1};
std::atomic<int32_t> g_image_bus_type{0};
std::optional<int> g_vt_supported;
std::optional<int> g_hyperv_running;
std::optional<SystemBasicInfo> g_basic_info;

std::string RegsText(uint32_t a, uint32_t b, uint32_t c) {
  // The registers are copied in the order given, each in its in-memory byte order, giving 12
  // characters with no terminator.
  char buf[12];
  std::memcpy(buf, &a, 4);
  std::memcpy(buf + 4, &b, 4);
  std::memcpy(buf + 8, &c, 4);
  return std::string(buf, 12);
}

// Vendor identification of CPUID leaf 0 (EBX, EDX, ECX), or no value when leaf 1 does not exist.
std::optional<std::string> VendorId(const platform::MachineSources& src) {
  platform::CpuidRegs r = src.cpuid(0, 0);
  // Leaf 0's EAX is the highest standard leaf; below 1 the vendor text is not used.
  if (static_cast<int32_t>(r.eax) < 1) return std::nullopt;
  return RegsText(r.ebx, r.edx, r.ecx);
}

int ComputeVtSupported() {
  const auto src = platform::GetMachineSources();
  platform::CpuidRegs leaf0 = src.cpuid(0, 0);
  const std::string id = RegsText(leaf0.ebx, leaf0.edx, leaf0.ecx);
  // Each recognized vendor string has its own feature bit; any other vendor answers -1, meaning
  // unknown.
  if (id == "GenuineIntel") return (src.cpuid(1, 0).ecx >> 5) & 1;
  if (id == "AuthenticAMD") return (src.cpuid(0x80000001, 0).ecx >> 2) & 1;
  return -1;
}

int ComputeHyperVRunning() {
  const auto src = platform::GetMachineSources();
  // Without the hypervisor-present bit of leaf 1, no hypervisor leaves are read. The hypervisor's
  // vendor text, its highest leaf and its interface number must all match before the feature bit
  // is taken.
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
  // Three leaves of 16 bytes fill 48 bytes. The 49th byte stays zero, and strnlen ends the brand
  // at its first zero byte.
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
  // A running hypervisor of the checked kind answers 1 at once; otherwise the CPU bit and the
  // firmware flag must both be set.
  if (IsHyperVRunning() == 1) return 1;
  const int s = IsVtSupported();
  if (s == -1) return -1;
  return s == 1 && platform::GetMachineSources().processor_feature(platform::kPfVirtFirmwareEnabled) == 1 ? 1 : 0;
}

uint16_t GetNativeProcessorArchitecture(bool detect_emulation) {
  const auto src = platform::GetMachineSources();
  if (detect_emulation) {
    // Under emulation, the native machine reported through WOW64 wins when it is ARM64; otherwise
    // the native architecture is returned.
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
  // Installed memory in KB, shifted right by 20, gives whole GB rounded down: 16777216 KB gives
  // 16. A missing or zero value falls back to total bytes rounded up: 8500000000 bytes gives 7.92,
  // so 8.
  if (auto kb = src.installed_memory_kb(); kb && *kb != 0) return static_cast<int32_t>(*kb >> 20);
  if (auto bytes = src.total_physical_bytes()) {
    return static_cast<int32_t>(std::ceil(static_cast<double>(*bytes) * std::ldexp(1.0, -30)));
  }
  return 0;
}

std::string GetOsVersionString() {
  auto v = platform::GetMachineSources().nt_version();
  if (!v) return {};
  // Only the low 16 bits of the third number are kept: a build number of 0xF0004A65 is shown as
  // 19045.
  return std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2] & 0xFFFF);
}

const SystemBasicInfo& GetSystemBasicInfo() {
  {
    std::lock_guard lock(g_cache_mutex);
    // A filled record is returned at once. Otherwise it is built without the lock, so two first
    // callers may both build one.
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
  // The reference stays valid until ResetSystemProbesForTesting clears the record.
  return *g_basic_info;
}

std::string CleanWmicManufacturer(std::string text) {
  // Every listed text is removed wherever it occurs, including inside the vendor name:
  // "Manufacturer  \r\r\nFoo Bar  \r\r\n" becomes "FooBar".
  for (const char* drop : {"\r", "\n", " ", "Manufacturer"}) {
    const std::string what(drop);
    for (size_t pos; (pos = text.find(what)) != std::string::npos;) text.erase(pos, what.size());
  }
  return text;
}

void GetBaseBoardVendor() {
  const std::string wmic = "C:\\Windows\\System32\\wbem\\WMIC.exe";
  std::string output;
  auto host = platform::ToHostPath(wmic);
  std::error_code ec;
  if (host && std::filesystem::is_regular_file(*host, ec)) {
    output = RunCommandCapture("\"" + wmic + "\" baseboard get Manufacturer");
  } else {
    // No WMIC here: the same answer from the firmware's DMI table, in WMIC's layout.
    std::string vendor;
    constexpr uint64_t kDmiFieldLimit = 4096;  // a DMI string is at most 255 bytes; sysfs reports a page
    platform::ReadHostFile(platform::GetSetting("dmi.board_vendor_file", "/sys/class/dmi/id/board_vendor"), &vendor,
                           kDmiFieldLimit);
    // Only the first line is kept; without a line end, find gives npos and the min keeps the whole
    // text.
    vendor.resize(std::min(vendor.size(), vendor.find('\n')));
    // Wrapping the vendor in the WMIC layout lets the same cleaning serve both sources.
    output = "Manufacturer  \r\r\n" + vendor + "  \r\r\n\r\r\n";
  }
  std::lock_guard lock(g_board_mutex);
  g_base_board_vendor = CleanWmicManufacturer(std::move(output));
}

std::string BaseBoardVendor() {
  std::lock_guard lock(g_board_mutex);
  return g_base_board_vendor;
}

int32_t GetVdiImageDiscType() {
  const int32_t cached = g_vdi_disc_type.load();
  if (cached != -1) return cached;
  const std::string& key = MultiInst::Instance().base_key();
  // A missing value answers 0 and is not cached, so a later call reads again.
  if (!HasRegistryQword(key, "VDIImageDiscType")) return 0;
  const auto v = static_cast<int32_t>(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "VDIImageDiscType", 0));
  g_vdi_disc_type.store(v);
  return v;
}

void QueryImageDiskBusType() {
  const std::string folder = MultiInst::Instance().GetModuleDir(kModuleImage, false);
  int32_t bus = 0;
  // Only a path of the form "X:..." names a drive; any other folder leaves the bus at 0.
  if (folder.size() >= 2 && folder[1] == ':') {
    if (auto facts = platform::GetDriveFacts(folder[0])) bus = static_cast<int32_t>(facts->volume_bus);
  }
  g_image_bus_type.store(bus);
}

int32_t ImageDiskBusType() { return g_image_bus_type.load(); }

void ResetSystemProbesForTesting() {
  g_vdi_disc_type.store(-1);
  g_image_bus_type.store(0);
  std::lock_guard lock(g_cache_mutex);
  g_vt_supported.reset();
  g_hyperv_running.reset();
  g_basic_info.reset();
}
