// The processes running on the machine: ids, executable images, processor times (from /proc).
//
// The machine is the prefix: a lookup by name sees only the processes whose executable image lies on
// this prefix's machine (`ImageOnThisMachine`), never those of another prefix on the same host.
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
// Whether a process image (a host path, as the kernel reports it) lies on this prefix's machine:
// - walking up from the image's folder, the first folder that is this prefix (canonical) or has the
//   layout of a prefix (drive_c/ and dosdevices/) decides: this prefix yes, any other prefix no (also one
//   nested inside this prefix's folders);
// - an image inside no prefix at all is on the machine when it lies on one of the prefix's drives
//   (a dosdevices link to a host folder, such as D:), never through the host's root (Z:).
bool ImageOnThisMachine(const std::filesystem::path& image);
// Ids of the running processes of this prefix's machine (`ImageOnThisMachine`) whose image's file name
// equals `exe_name` without regard to case, in ascending order. An empty name gives none.
std::vector<uint32_t> FindProcessesByName(std::string_view exe_name);

// Processor time in 100 ns units. Machine: kernel time includes idle time, as on Windows.
struct CpuTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};
std::optional<CpuTimes> GetMachineTimes();
std::optional<CpuTimes> GetProcessTimes(uint32_t pid);

}  // namespace platform
