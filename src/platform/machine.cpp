/*
 * Answers questions about the machine from Linux sources: CPUID, the /proc/cpuinfo flags, memory
 * blocks in /sys, sysconf, uname and the prefix's version setting. These answers are gathered into
 * one MachineSources set of functions. A global copy of that set, guarded by g_mutex, is what
 * GetMachineSources hands out. Tests can replace single members, and an empty member falls back to
 * the real source. The device helpers (adapters, first disk, brand string) read /sys and CPUID
 * directly and do not use the replaceable set.
 */
#include "platform/machine.h"

#include <net/if_arp.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/os_version.h"
#include "platform/prefix.h"

namespace platform {
namespace {

// On builds that are not x86 the registers stay zero, so every leaf reads as empty.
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
    // Only the first flags line is read; if it lacks both flags the answer is 0 and later
    // processors are not looked at.
    if (line.rfind("flags", 0) != 0) continue;
    // With no colon, find gives npos, and npos + 1 wraps to 0, so the whole line is split into
    // words.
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
  // The text is parsed as base 16, e.g. "8000000" gives 134217728 bytes per block; an unreadable
  // or zero size gives no value.
  if (std::from_chars(hex.data(), hex.data() + hex.size(), block, 16).ec != std::errc{} || block == 0)
    return std::nullopt;
  uint64_t blocks = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/sys/devices/system/memory", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names made of "memory" and then a digit count. For example, memory0 to memory31 gives
    // 32 blocks, and with 134217728-byte blocks that is 32 * 134217728 / 1024 = 4194304 KiB.
    if (name.rfind("memory", 0) == 0 && name.size() > 6 && std::isdigit(static_cast<unsigned char>(name[6])))
      ++blocks;
  }
  if (blocks == 0) return std::nullopt;
  return blocks * block / 1024;
}

std::optional<uint64_t> RealTotalPhysicalBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 when it fails, so a non-positive count or size means there is no answer.
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

uint16_t ArchFromMachineName(const std::string& m) {
  if (m == "x86_64" || m == "amd64") return kArchAmd64;
  if (m == "aarch64" || m == "arm64") return kArchArm64;
  // Tested after aarch64 and arm64 so they are not taken for 32-bit ARM; any other name starting
  // with "arm" is ARM.
  if (m.rfind("arm", 0) == 0) return kArchArm;
  if (m == "ia64") return kArchIa64;
  // Four characters, 'i', any character, then "86": i386 through i686 match.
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
  // Only an arm64 machine reports a native machine; on any other the answer is none.
  if (RealNativeArchitecture() == kArchArm64) return kMachineArm64;
  return std::nullopt;
}

// The version is the prefix's setting (os_version.h); an empty setting means the system does not tell.
std::optional<std::array<uint32_t, 3>> RealNtVersion() {
  // A setting that is present but empty means no answer; otherwise the numbers come from
  // GetNtVersionNumbers.
  if (auto s = GetSetting("windows.version"); s && s->empty()) return std::nullopt;
  const NtVersion v = GetNtVersionNumbers();
  // For example, build 19045 (0x4A65) becomes 0xF0004A65.
  return std::array<uint32_t, 3>{v.major, v.minor, v.build | 0xF0000000u};  // Windows flags a free build
}

std::mutex g_mutex;
// Filled with the real sources at static initialisation; every read and replacement holds g_mutex.
MachineSources g_sources = RealMachineSources();

// At most the first 4 KiB of a small file of /sys (empty when it cannot be read).
std::string ReadSmallFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  char buf[4096];
  in.read(buf, sizeof buf);
  // gcount is what was actually read: a short file gives a short string, a missing file an empty
  // one, and bytes past 4096 are dropped.
  return std::string(buf, static_cast<size_t>(in.gcount()));
}

std::string TrimText(std::string s) {
  // NUL counts as blank too, so zero bytes at either end of a binary file are trimmed.
  auto not_space = [](unsigned char c) { return !std::isspace(c) && c != 0; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::optional<std::array<uint8_t, 6>> ParseMac(const std::string& text) {
  unsigned v[6];
  // Anything with fewer than six hex fields, such as an empty address, gives no value, and the
  // adapter is skipped.
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
    return std::nullopt;
  }
  std::array<uint8_t, 6> mac{};
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return mac;
}

bool IsDiskName(const std::string& n) {
  // Prefix match: "loop0", "dm-1" and "sr0" are skipped, while "sda", "vda" and "nvme0n1" pass.
  for (const char* skip : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"}) {
    if (n.rfind(skip, 0) == 0) return false;
  }
  return true;
}

}  // namespace

std::vector<NetworkAdapter> ListNetworkAdapters() {
  namespace fs = std::filesystem;
  // Keyed by ifindex so the result comes out in index order. Two adapters with the same index (an
  // unreadable ifindex reads as 0) keep only the first, because emplace does not overwrite.
  std::map<long, NetworkAdapter> by_index;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    const fs::path dir = entry.path();
    const long arp_type = std::strtol(ReadSmallFile(dir / "type").c_str(), nullptr, 10);
    if (arp_type == ARPHRD_LOOPBACK) continue;
    const auto mac = ParseMac(TrimText(ReadSmallFile(dir / "address")));
    if (!mac) continue;
    NetworkAdapter a;
    a.name = dir.filename().string();
    a.address = *mac;
    std::error_code link_ec;
    (void)fs::read_symlink(dir / "device", link_ec);
    // A readable device link marks the adapter physical; its absence marks it virtual.
    a.physical = !link_ec;
    // canonical gives an empty path on error, so an unresolvable link counts as not PCI.
    a.pci = a.physical && fs::canonical(dir / "device", link_ec).string().find("/pci") != std::string::npos;
    // Tested before the ARP type, so a wireless adapter that reports Ethernet framing still gets
    // 71.
    if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) {
      a.type = 71;
    } else if (arp_type == ARPHRD_ETHER) {
      a.type = 6;
    } else if (arp_type == ARPHRD_PPP) {
      a.type = 23;
    }
    // A missing or non-numeric ifindex gives 0 from strtol.
    const long index = std::strtol(ReadSmallFile(dir / "ifindex").c_str(), nullptr, 10);
    by_index.emplace(index, a);
  }
  std::vector<NetworkAdapter> out;
  for (auto& [index, a] : by_index) out.push_back(a);
  return out;
}

std::optional<DiskIdentity> FirstDiskIdentity() {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    std::string n = entry.path().filename().string();
    if (IsDiskName(n)) names.push_back(n);
  }
  // Sorted so that "first" means name order, e.g. nvme0n1 comes before sda.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const fs::path dev = fs::path("/sys/block") / n / "device";
    std::string serial = TrimText(ReadSmallFile(dev / "serial"));                        // NVMe
    if (serial.empty()) serial = TrimText(ReadSmallFile(dev.parent_path() / "serial"));  // virtio
    if (serial.empty()) {
      const std::string vpd = ReadSmallFile(dev / "vpd_pg80");  // SCSI and SATA: unit serial number page
      // The page's first four bytes are its header; the serial follows them.
      if (vpd.size() > 4) serial = TrimText(vpd.substr(4));
    }
    // A disk without a readable serial is skipped, and the next name is tried.
    if (serial.empty()) continue;
    DiskIdentity id;
    id.serial = serial;
    id.model = TrimText(ReadSmallFile(dev / "model"));
    id.firmware = TrimText(ReadSmallFile(dev / "firmware_rev"));
    // Some drivers name this attribute rev instead of firmware_rev.
    if (id.firmware.empty()) id.firmware = TrimText(ReadSmallFile(dev / "rev"));
    return id;
  }
  return std::nullopt;
}

std::string ProcessorBrandString() {
  char brand[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const CpuidRegs r = RealCpuid(0x80000002u + i, 0);
    // Each leaf gives 16 bytes in eax, ebx, ecx, edx order, which is how CpuidRegs lays them out.
    // That is 48 bytes in all, and the 49th stays zero.
    std::memcpy(brand + 16 * i, &r, 16);
  }
  // strnlen stops at the first zero, so all-zero leaves give an empty string.
  return std::string(brand, strnlen(brand, 48));
}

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
  // Returns a copy, so a caller keeps a consistent set even while a test replaces the global one.
  return g_sources;
}

void SetMachineSourcesForTesting(const MachineSources& sources) {
  std::lock_guard lock(g_mutex);
  // Each member comes from the argument when it is set, else from a fresh real set. So members an
  // earlier call replaced but this one leaves empty go back to the real source.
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
