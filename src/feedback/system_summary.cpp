/*
 * Gathers the machine facts of the diagnosis log and measures single processes. GetSystemSummary
 * calls one helper per entry: the system name comes from the machine version sources and the NT
 * CurrentVersion registry values, the processor and board names from a small query shim that
 * answers three class and property pairs, the memory line from the platform byte counts, the
 * adapters from their parsed hardware ids, and the performance setting from the user's registry.
 * Processor percent comes from one sampler per process id, kept in a process-wide map under one
 * mutex; callers trim that map with PruneCpuSamplers.
 */
#include "feedback/system_summary.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "common/sysinfo/graphic_info.h"
#include "common/sysinfo/system_probe.h"
#include "platform/diagnosis_sources.h"
#include "platform/machine.h"
#include "platform/power_status.h"
#include "platform/registry.h"

namespace feedback {
namespace {

// Used to round the total memory up to whole GiB.
constexpr uint64_t kGiB = 1ull << 30;
// GetProcessCpuUsage takes at most three samples, so it waits at most twice, 500 ms in all, and
// holds the sampler lock the whole time.
constexpr auto kCpuSampleRetryDelay = std::chrono::milliseconds(250);
constexpr int kCpuSampleTries = 3;
constexpr const char kNtCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char kSettingsCommonKey[] = "SOFTWARE\\Halvern\\Quenlix\\Settings\\Common";

// Samplers outlive a call, so repeated calls for one process reuse the same sampler. An entry
// leaves the map only through PruneCpuSamplers.
std::mutex g_samplers_mutex;
std::map<uint32_t, std::unique_ptr<CpuUsageSampler>> g_samplers;  // guarded by g_samplers_mutex

// Returns the four hex digits after "VEN_" or "DEV_", or empty when the text has none. Only the
// pattern's first character picks the regex: 'V' gives the vendor one and anything else the device
// one. Both regexes are built once. A regex_error while building or matching gives empty.
std::string RegexGroup(std::string_view text, const char* pattern) {
  try {
    static const std::regex vendor("VEN_([0-9A-Fa-f]{4})"), device("DEV_([0-9A-Fa-f]{4})");
    const std::regex& re = pattern[0] == 'V' ? vendor : device;
    // match_results over string_view iterators lets the search run on the view without copying it
    // into a std::string; m[1] is the four-digit group.
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(text.begin(), text.end(), m, re)) return m[1].str();
  } catch (const std::regex_error&) {
  }
  return {};
}

}  // namespace

// Major 10 is split by build: below 22000 gives "10", 22000 and up gives "11", so 10.0.22631 gives
// "11". Major 6 with minor 1, 2 or 3 gives "7", "8" or "8.1". Any other triple, including the
// zeros GetOsDisplayName starts from, gives empty.
std::string OsReleaseName(uint32_t major, uint32_t minor, uint32_t build) {
  if (major == 10) return build < 22000 ? "10" : "11";
  if (major == 6) {
    switch (minor) {
      case 3: return "8.1";
      case 2: return "8";
      case 1: return "7";
      default: return "";
    }
  }
  return "";
}

std::string GetOsDisplayName() {
  uint32_t major = 0, minor = 0, build = 0;
  const platform::MachineSources sources = platform::GetMachineSources();
  if (sources.nt_version) {
    if (auto v = sources.nt_version()) {
      major = (*v)[0];
      minor = (*v)[1];
      // Only the low 16 bits are kept as the build, e.g. 0x10005867 becomes 0x5867, that is 22631.
      build = (*v)[2] & 0xFFFF;
    }
  }
  // Without a version source the release part is empty. Only amd64 and x86 add a bitness suffix.
  // DisplayVersion wins over ReleaseId; when both are empty the name ends in a space.
  std::string text = "Microsoft Windows " + OsReleaseName(major, minor, build);
  const uint16_t arch = sources.native_architecture ? sources.native_architecture() : platform::kArchUnknown;
  if (arch == platform::kArchAmd64) text += " 64位";
  if (arch == platform::kArchX86) text += " 32位";
  const std::string display = ReadRegistryString(platform::HKEY_LOCAL_MACHINE, kNtCurrentVersionKey, "DisplayVersion", "");
  const std::string release = ReadRegistryString(platform::HKEY_LOCAL_MACHINE, kNtCurrentVersionKey, "ReleaseId", "");
  return text + " " + (display.empty() ? release : display);
}

// The query must begin exactly with "SELECT * FROM " (case-sensitive), and the rest must be the
// bare class name, with no WHERE clause. The processor name comes from the CPU brand probe, the
// board fields from DMI fields. Every other class and property pair gives nullopt.
std::optional<std::string> QueryWmiString(std::string_view query, std::string_view property) {
  constexpr std::string_view kSelect = "SELECT * FROM ";
  if (query.substr(0, kSelect.size()) != kSelect) return std::nullopt;
  const std::string_view wmi_class = query.substr(kSelect.size());
  if (wmi_class == "Win32_Processor" && property == "Name") {
    int vendor = 0;
    std::string brand;
    QueryCpuVendorAndBrand(vendor, brand);
    while (!brand.empty() && brand.back() == ' ') brand.pop_back();
    return brand;
  }
  if (wmi_class == "Win32_BaseBoard" && property == "Product") return platform::ReadDmiField("board_name");
  if (wmi_class == "Win32_BaseBoard" && property == "Manufacturer") return platform::ReadDmiField("board_vendor");
  return std::nullopt;
}

std::string FormatMemoryText(uint64_t available_bytes, uint64_t total_bytes) {
  if (total_bytes == 0) return {};
  // Available memory is rounded down and the total up. For example, 8,000,000,000 available and
  // 17,000,000,000 total give "7GB" and "16GB", since 15.83 GiB rounds up to 16.
  return fmt::format("{}GB（可用）/ {}GB（总内存）", available_bytes >> 30, (total_bytes + kGiB - 1) >> 30);
}

int32_t ClassifyGpuVendor(std::string_view id) {
  // Ids shorter than one table entry (8 characters) are class 0 without a search. Otherwise the
  // first table entry found anywhere in the id wins, in table order, matched case-sensitively.
  if (id.size() < 8) return 0;
  static const std::pair<const char*, int32_t> kVendors[] = {
      {"VEN_10DE", 3}, {"VEN_1002", 2}, {"VEN_8086", 1}, {"VEN_5143", 4}, {"VEN_QCOM", 4}};
  for (const auto& [text, cls] : kVendors) {
    if (id.find(text) != std::string_view::npos) return cls;
  }
  return 0;
}

// RegexGroup reads only the first letter of "VEN" or "DEV".
std::string ExtractVendorId(std::string_view hardware_id) { return RegexGroup(hardware_id, "VEN"); }
std::string ExtractDeviceId(std::string_view hardware_id) { return RegexGroup(hardware_id, "DEV"); }

std::vector<DisplayAdapterInfo> EnumerateDisplayAdapters() {
  std::vector<DisplayAdapterInfo> out;
  // One info per adapter, in the platform's order; `reserved` stays empty.
  for (const platform::DisplayAdapter& a : platform::ListDisplayAdapters()) {
    DisplayAdapterInfo info;
    info.description = a.description;
    info.vendor_class = ClassifyGpuVendor(a.hardware_id);
    info.device_id = ExtractDeviceId(a.hardware_id);
    info.vendor_id = ExtractVendorId(a.hardware_id);
    info.driver_date = a.driver_date;
    info.driver_version = a.driver_version;
    out.push_back(std::move(info));
  }
  return out;
}

std::string FormatGpuEntry(const DisplayAdapterInfo& info) { return info.description + "(" + info.driver_date + ")"; }

// Entries are joined by newlines with none at the end. An empty list gives an empty string.
std::string JoinGpuEntries(const std::vector<DisplayAdapterInfo>& infos) {
  std::string out;
  for (size_t i = 0; i < infos.size(); ++i) {
    if (i) out += '\n';
    out += FormatGpuEntry(infos[i]);
  }
  return out;
}

std::string GetGpuListText() { return JoinGpuEntries(EnumerateDisplayAdapters()); }

std::string GetPerformanceModeText() {
  // The impersonation is held for the whole function, so HKEY_CURRENT_USER resolves while it is in
  // effect.
  [[maybe_unused]] auto impersonation = ImpersonateConsoleUserIfNeeded(platform::HKEY_CURRENT_USER);
  platform::ScopedHKey key;
  if (platform::RegOpenKeyEx(platform::HKEY_CURRENT_USER, kSettingsCommonKey, 0,
                             platform::KEY_READ | platform::KEY_WOW64_64KEY, key.receive()) != platform::ERROR_SUCCESS) {
    return {};
  }
  platform::DWORD type = 0;
  uint64_t value = 0;
  platform::DWORD size = sizeof value;
  // A missing key, a failed read or a value that is not REG_QWORD gives empty.
  if (platform::RegQueryValueEx(key.get(), "PerformanceMode", nullptr, &type, reinterpret_cast<platform::BYTE*>(&value),
                                &size) != platform::ERROR_SUCCESS ||
      type != platform::REG_QWORD) {
    return {};
  }
  // Only the low 32 bits choose the text, so 0x100000001 reads as 1, "中".
  switch (static_cast<uint32_t>(value)) {
    case 0: return "高";
    case 1: return "中";
    case 2: return "低";
    case 3: return "自定义";
    default: return {};
  }
}

// What the summary says while the graphics detector knows no OpenGL version.
constexpr char kUnknownOpenglVersion[] = "0.0.0";

// The entries come in a fixed order. A failing helper shows as an empty value, except OpenGL,
// which falls back to "0.0.0".
std::vector<SummaryEntry> GetSystemSummary() {
  std::vector<SummaryEntry> out;
  out.emplace_back("操作系统", GetOsDisplayName());
  out.emplace_back("CPU型号", QueryWmiString("SELECT * FROM Win32_Processor", "Name").value_or(""));
  out.emplace_back("主板", QueryWmiString("SELECT * FROM Win32_BaseBoard", "Product").value_or(""));
  const platform::MachineSources sources = platform::GetMachineSources();
  // A missing total source, or no value from it, makes the total 0, and FormatMemoryText then
  // leaves the memory line empty.
  const uint64_t total = sources.total_physical_bytes ? sources.total_physical_bytes().value_or(0) : 0;
  out.emplace_back("内存", FormatMemoryText(platform::GetAvailablePhysicalBytes().value_or(0), total));
  out.emplace_back("显卡型号", GetGpuListText());
  const std::string opengl = GraphicInfoDetector::Instance().facts().opengl_version;
  out.emplace_back("OpenGL版本", opengl.empty() ? std::string(kUnknownOpenglVersion) : opengl);
  out.emplace_back("Pomaro版本", MultiInst::Instance().GetMainVersion());
  out.emplace_back("Pomaro路径", MultiInst::Instance().GetModuleVersionDir(kModuleApplication, true));
  out.emplace_back("性能配置", GetPerformanceModeText());
  return out;
}

int32_t GetProcessCpuUsage(uint32_t process_id) {
  // Id 0 gives -1 without creating a sampler.
  if (process_id == 0) return -1;
  std::lock_guard lock(g_samplers_mutex);
  auto& sampler = g_samplers[process_id];
  if (!sampler) sampler = std::make_unique<CpuUsageSampler>(process_id);
  // Retries while the sampler returns -1. For example, -1 then 12 returns 12 after one 250 ms
  // wait.
  for (int i = 0; i < kCpuSampleTries; ++i) {
    const int32_t value = sampler->Sample();
    if (value != -1) return value;
    if (i + 1 < kCpuSampleTries) std::this_thread::sleep_for(kCpuSampleRetryDelay);
  }
  return -1;
}

void PruneCpuSamplers(const std::set<uint32_t>& seen) {
  // An empty set keeps every sampler, so a scan that saw no process cannot wipe the map. Otherwise
  // every id missing from the set is erased.
  if (seen.empty()) return;
  std::lock_guard lock(g_samplers_mutex);
  std::erase_if(g_samplers, [&](const auto& entry) { return !seen.count(entry.first); });
}

size_t CpuSamplerCountForTesting() {
  std::lock_guard lock(g_samplers_mutex);
  return g_samplers.size();
}

uint64_t GetPrivateMemoryKb(uint32_t process_id) {
  uint64_t sum = 0;
  for (const platform::MemoryRegion& r : platform::QueryMemoryRegions(process_id)) {
    // Counts committed private regions, and image regions mapped read-write or write-copy in any
    // state. The shift by 10 drops the remainder, so 6,000 bytes give 5 KiB.
    const bool private_committed = r.state == platform::kMemCommit && r.type == platform::kMemPrivate;
    const bool image_data = r.type == platform::kMemImage &&
                            (r.protect == platform::kPageReadWrite || r.protect == platform::kPageWriteCopy);
    if (private_committed || image_data) sum += r.size;
  }
  return sum >> 10;
}

}  // namespace feedback
