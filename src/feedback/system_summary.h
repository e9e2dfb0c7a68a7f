// The machine facts of the diagnosis log: a labelled summary (system, processor, main board, memory,
// display adapters, OpenGL, the product's version and folder, the performance setting) and two
// measures of a process, its processor percent and its private memory.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace feedback {

using SummaryEntry = std::pair<std::string, std::string>;  // label, value (UTF-8)

// Nine entries: "操作系统", "CPU型号", "主板", "内存", "显卡型号", "OpenGL版本", "Pomaro版本", "Pomaro路径",
// "性能配置".
std::vector<SummaryEntry> GetSystemSummary();

// "Microsoft Windows 11 64位 23H2".
std::string GetOsDisplayName();
// The release part: "10"/"11" by build, "8.1", "8", "7", else empty.
std::string OsReleaseName(uint32_t major, uint32_t minor, uint32_t build);

// The first object's string property of "SELECT * FROM <class>"; nothing when the class, the property
// or its value is unknown. Known: Win32_Processor.Name, Win32_BaseBoard.Product and .Manufacturer.
std::optional<std::string> QueryWmiString(std::string_view query, std::string_view property);

// Memory line: "{avail}GB（可用）/ {total}GB（总内存）", empty when the total is 0.
std::string FormatMemoryText(uint64_t available_bytes, uint64_t total_bytes);

struct DisplayAdapterInfo {
  int32_t vendor_class = 0;  // 0 unknown, 1 Intel, 2 AMD, 3 NVIDIA, 4 Qualcomm
  std::string description;
  std::string driver_date;
  std::string driver_version;
  std::string reserved;  // always empty
  std::string device_id;
  std::string vendor_id;
};
std::vector<DisplayAdapterInfo> EnumerateDisplayAdapters();
std::string FormatGpuEntry(const DisplayAdapterInfo& info);
std::string JoinGpuEntries(const std::vector<DisplayAdapterInfo>& infos);
std::string GetGpuListText();
int32_t ClassifyGpuVendor(std::string_view hardware_id);
std::string ExtractVendorId(std::string_view hardware_id);
std::string ExtractDeviceId(std::string_view hardware_id);

// The user's "PerformanceMode": "高", "中", "低", "自定义" or empty.
std::string GetPerformanceModeText();

// A process's processor percent (-1 when no value); keeps one sampler per process id.
int32_t GetProcessCpuUsage(uint32_t process_id);
// Drops the samplers of processes not in `seen` (nothing when it is empty).
void PruneCpuSamplers(const std::set<uint32_t>& seen);
size_t CpuSamplerCountForTesting();
// Committed private memory plus writable image data, in whole KiB.
uint64_t GetPrivateMemoryKb(uint32_t process_id);

}  // namespace feedback
