// Machine sources of the diagnosis: display adapters (the PCI display class, named from the PCI id
// list), the firmware's DMI fields, system processor times with idle time, a process's memory regions in
// Windows terms, the event-log export (the system journal), and the copy of one regular file that never
// follows a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One display adapter, as the display device class enumeration describes it.
struct DisplayAdapter {
  std::string description;     // "Vendor Device" from the PCI id list; the hardware id without it
  std::string hardware_id;     // "PCI\VEN_10DE&DEV_2504&SUBSYS_...&REV_A1" (upper-case hex)
  std::string driver_version;  // the driver module's version, else the running kernel's release
  std::string driver_date;     // empty: Linux drivers carry no date
};
// Present PCI devices of class 0x03 (display controllers), in bus order.
std::vector<DisplayAdapter> ListDisplayAdapters();
// Tests: the PCI device folder (/sys/bus/pci/devices) and the id list (/usr/share/misc/pci.ids);
// empty paths restore the defaults.
void SetPciSourcesForTesting(const std::filesystem::path& devices_dir, const std::filesystem::path& ids_file);

// A field of the firmware's DMI table (/sys/class/dmi/id/<name>), its first line; no value when absent.
std::optional<std::string> ReadDmiField(std::string_view name);
void SetDmiDirForTesting(const std::filesystem::path& dir);  // empty: the default

// GetSystemTimes in 100 ns units: idle, kernel (idle included, as on Windows) and user time.
struct SystemTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};
std::optional<SystemTimes> GetSystemTimes();

// One region of a process's address space as VirtualQueryEx describes it.
inline constexpr uint32_t kMemCommit = 0x1000;
inline constexpr uint32_t kMemReserve = 0x2000;
inline constexpr uint32_t kMemPrivate = 0x20000;
inline constexpr uint32_t kMemMapped = 0x40000;
inline constexpr uint32_t kMemImage = 0x1000000;
inline constexpr uint32_t kPageNoAccess = 0x01;
inline constexpr uint32_t kPageReadOnly = 0x02;
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kPageWriteCopy = 0x08;
inline constexpr uint32_t kPageExecute = 0x10;
inline constexpr uint32_t kPageExecuteRead = 0x20;
inline constexpr uint32_t kPageExecuteReadWrite = 0x40;
inline constexpr uint32_t kPageExecuteWriteCopy = 0x80;
struct MemoryRegion {
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t state = 0;    // kMemCommit, or kMemReserve for a mapping without access
  uint32_t type = 0;     // kMemPrivate (anonymous), kMemImage (a file the process executes), kMemMapped
  uint32_t protect = 0;  // kPage*: a private writable file mapping is write-copy, as an image's data is
};
// The regions of a process (/proc/<pid>/maps); empty when it cannot be read.
std::vector<MemoryRegion> QueryMemoryRegions(uint32_t pid);

// Exports the events of one channel of the last `max_age_ms` into `target_path` (a Windows path):
// "Application" are the messages of programs (journal transports syslog, stdout and journal),
// "System" those of the kernel, drivers and audit. The export is the journal's export format, made by
// journalctl (the setting "process.journalctl" names another program). ERROR_SUCCESS, else:
// ERROR_EVT_CHANNEL_NOT_FOUND (15007) for another channel or a machine without a journal,
// ERROR_FILE_NOT_FOUND when journalctl is missing, ERROR_TIMEOUT when it did not end within a minute,
// ERROR_GEN_FAILURE when it failed, others from errno.
inline constexpr uint32_t kErrorEvtChannelNotFound = 15007;
uint32_t ExportEventLog(std::string_view channel, uint64_t max_age_ms, std::string_view target_path);

// Copies the regular file `source` to `target` (Windows paths) without following a link at either end
// and without replacing anything: ERROR_FILE_EXISTS when the target exists, ERROR_ACCESS_DENIED when the
// source is a link, a folder or anything else than a regular file, ERROR_FILE_NOT_FOUND when it does not
// exist. The copy is readable by its owner only. A partial copy is removed.
// Of a file larger than `max_bytes` only its last `max_bytes` are copied (the end of a log is what
// tells), and holes of a sparse file are skipped, never copied as zeros: the copy holds the data
// regions of that end, one after the other.
uint32_t CopyRegularFile(std::string_view source, std::string_view target, uint64_t max_bytes);

}  // namespace platform
