// Power, memory and processor facts as the Windows calls that ask for them would answer, from the
// host's sources: the power supplies of /sys/class/power_supply, /proc/meminfo, the online processors
// and the firmware's system maker (/sys/class/dmi/id).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The fields of SYSTEM_POWER_STATUS.
struct SystemPowerStatus {
  uint8_t ac_line_status = 255;        // 0 off line, 1 on line, 255 unknown
  uint8_t battery_flag = 255;          // 1 high, 2 low, 4 critical, 8 charging, 128 no system battery, 255 unknown
  uint8_t battery_life_percent = 255;  // 0 to 100, 255 unknown
  uint8_t system_status_flag = 0;      // 1 battery saver on
  uint32_t battery_life_time = 0xFFFFFFFF;       // seconds left, all bits set when unknown
  uint32_t battery_full_life_time = 0xFFFFFFFF;  // seconds of a full battery, all bits set when unknown
};

// GetSystemPowerStatus: false when the power supply class cannot be read at all.
//
// Mains and USB supplies tell whether the machine is on line; without one, a discharging battery means
// off line and a charging or full one on line. A battery whose scope is "Device" (a mouse, a headset)
// is not the system's. Times come from the energy (or charge) and power (or current) readings.
bool GetSystemPowerStatus(SystemPowerStatus* status);

// The folder read by GetSystemPowerStatus (default /sys/class/power_supply); an empty path restores it.
void SetPowerSupplyDirForTesting(const std::filesystem::path& dir);

// GlobalMemoryStatusEx's available physical bytes (MemAvailable of /proc/meminfo); no value when it
// cannot be read. Tests replace the answer with SetAvailableMemoryForTesting (nullopt: the call fails;
// reset with ResetAvailableMemoryForTesting).
std::optional<uint64_t> GetAvailablePhysicalBytes();
void SetAvailableMemoryForTesting(std::optional<uint64_t> bytes);
void ResetAvailableMemoryForTesting();

// GetActiveProcessorCount(ALL_PROCESSOR_GROUPS): processors online; 0 when the system cannot tell.
uint32_t GetActiveProcessorCount();
// GetSystemInfo's processor count: processors configured.
uint32_t GetConfiguredProcessorCount();

// The firmware's system maker (what Windows keeps as the BIOS key's "SystemManufacturer"); empty when
// the host does not tell.
std::string GetFirmwareSystemManufacturer();

}  // namespace platform
