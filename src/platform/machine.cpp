#include "platform/machine.h"

#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cctype>
#include <charconv>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/os_version.h"
#include "platform/prefix.h"

namespace platform {
namespace {

CpuidRegs RealCpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
  (void)subleaf;
#endif
  return r;
}

// Firmware has hardware virtualisation on when the kernel kept the vmx or svm flag (Linux clears it when
// the firmware locked the feature off); second-level address translation is the ept or npt flag.
int RealProcessorFeature(uint32_t feature) {
  const char* a = nullptr;
  const char* b = nullptr;
  if (feature == kPfVirtFirmwareEnabled) {
    a = "vmx";
    b = "svm";
  } else if (feature == kPfSecondLevelAddressTranslation) {
    a = "ept";
    b = "npt";
  } else {
    return 0;
  }
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) {
      if (w == a || w == b) return 1;
    }
    return 0;
  }
  return 0;
}

// Memory the machine has installed: every memory block the kernel knows, online or not.
std::optional<uint64_t> RealInstalledMemoryKb() {
  std::ifstream bs("/sys/devices/system/memory/block_size_bytes");
  std::string hex;
  if (!(bs >> hex)) return std::nullopt;
  uint64_t block = 0;
  if (std::from_chars(hex.data(), hex.data() + hex.size(), block, 16).ec != std::errc{} || block == 0)
    return std::nullopt;
  uint64_t blocks = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/sys/devices/system/memory", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("memory", 0) == 0 && name.size() > 6 && std::isdigit(static_cast<unsigned char>(name[6])))
      ++blocks;
  }
  if (blocks == 0) return std::nullopt;
  return blocks * block / 1024;
}

std::optional<uint64_t> RealTotalPhysicalBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

uint16_t ArchFromMachineName(const std::string& m) {
  if (m == "x86_64" || m == "amd64") return kArchAmd64;
  if (m == "aarch64" || m == "arm64") return kArchArm64;
  if (m.rfind("arm", 0) == 0) return kArchArm;
  if (m == "ia64") return kArchIa64;
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return kArchX86;
  return kArchUnknown;
}

uint16_t RealNativeArchitecture() {
  utsname u{};
  if (::uname(&u) != 0) return kArchUnknown;
  return ArchFromMachineName(u.machine);
}

// A process built for another architecture than the machine's (the only case Linux shares with
// Windows on ARM) reports the machine as its native one.
std::optional<uint16_t> RealWow64NativeMachine() {
  if (RealNativeArchitecture() == kArchArm64) return kMachineArm64;
  return std::nullopt;
}

// The version is the prefix's setting (os_version.h); an empty setting means the system does not tell.
std::optional<std::array<uint32_t, 3>> RealNtVersion() {
  if (auto s = GetSetting("windows.version"); s && s->empty()) return std::nullopt;
  const NtVersion v = GetNtVersionNumbers();
  return std::array<uint32_t, 3>{v.major, v.minor, v.build | 0xF0000000u};  // Windows flags a free build
}

std::mutex g_mutex;
MachineSources g_sources = RealMachineSources();

}  // namespace

MachineSources RealMachineSources() {
  MachineSources s;
  s.cpuid = RealCpuid;
  s.processor_feature = RealProcessorFeature;
  s.installed_memory_kb = RealInstalledMemoryKb;
  s.total_physical_bytes = RealTotalPhysicalBytes;
  s.native_architecture = RealNativeArchitecture;
  s.wow64_native_machine = RealWow64NativeMachine;
  s.nt_version = RealNtVersion;
  return s;
}

MachineSources GetMachineSources() {
  std::lock_guard lock(g_mutex);
  return g_sources;
}

void SetMachineSourcesForTesting(const MachineSources& sources) {
  std::lock_guard lock(g_mutex);
  MachineSources real = RealMachineSources();
  g_sources.cpuid = sources.cpuid ? sources.cpuid : real.cpuid;
  g_sources.processor_feature = sources.processor_feature ? sources.processor_feature : real.processor_feature;
  g_sources.installed_memory_kb = sources.installed_memory_kb ? sources.installed_memory_kb : real.installed_memory_kb;
  g_sources.total_physical_bytes =
      sources.total_physical_bytes ? sources.total_physical_bytes : real.total_physical_bytes;
  g_sources.native_architecture = sources.native_architecture ? sources.native_architecture : real.native_architecture;
  g_sources.wow64_native_machine =
      sources.wow64_native_machine ? sources.wow64_native_machine : real.wow64_native_machine;
  g_sources.nt_version = sources.nt_version ? sources.nt_version : real.nt_version;
}

}  // namespace platform
