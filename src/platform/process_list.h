// The processes running on the machine: ids, executable images, processor times (from /proc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessEntry {
  uint32_t pid = 0;
  std::string exe_name;  // file name of the executable image, without folder
};
// Every running process with an executable image, in ascending id order (kernel threads and zombies
// have none and are left out).
std::vector<ProcessEntry> ListProcesses();
// Host path of a process's executable image; no value when the process is gone or has none.
std::optional<std::filesystem::path> ProcessImagePath(uint32_t pid);
// Ids of the running processes whose image's file name equals `exe_name` without regard to case, in
// ascending order. An empty name gives none.
std::vector<uint32_t> FindProcessesByName(std::string_view exe_name);

// Processor time in 100 ns units. Machine: kernel time includes idle time, as on Windows.
struct CpuTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};
std::optional<CpuTimes> GetMachineTimes();
std::optional<CpuTimes> GetProcessTimes(uint32_t pid);

}  // namespace platform
