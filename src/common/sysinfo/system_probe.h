// Small probes of the machine the installer runs on: processor vendor and brand, hardware
// virtualisation and a running Hyper-V hypervisor, the architecture as the process and as the machine
// see it, installed memory, the Windows version, and a summary of them for service requests.
// No probe fails loudly: every failure gives its documented fallback.
#pragma once

#include <cstdint>
#include <string>

// Processor vendor codes.
constexpr int kCpuVendorUnknown = 0;
constexpr int kCpuVendorIntel = 1;
constexpr int kCpuVendorAmd = 2;
constexpr int kCpuVendorOther = 3;
constexpr int kCpuVendorQualcomm = 4;

struct SystemBasicInfo {
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;  // whole GB
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string system_version;
};

// Brand text of the processor (the 48 bytes of the extended brand leaves, up to the first zero) and
// its vendor code (0 unknown, 1 Intel, 2 AMD, 3 other).
void QueryCpuVendorAndBrand(int& vendor, std::string& brand);
// "Unknown", "Intel", "AMD", "Other", "Qualcomm" for codes 0 to 4; "Unknown" otherwise.
const char* CpuVendorName(int vendor);

// 1 supported, 0 not, -1 undetermined (a processor neither Intel's nor AMD's). Once per process.
int IsVtSupported();
// 1 when a Hyper-V hypervisor runs, else 0. Once per process.
int IsHyperVRunning();
// 1 usable, 0 not usable, -1 undetermined.
int GetVtState();

// PROCESSOR_ARCHITECTURE_* number of the machine (with emulation detection, ARM64 machines are seen
// as such) or as the system reports it to the process.
uint16_t GetNativeProcessorArchitecture(bool detect_emulation);
// "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown".
std::string GetArchitectureName(bool detect_emulation);
std::string ArchitectureName(uint16_t architecture);

// Installed memory in whole GB.
int32_t GetPhysicalMemoryGb();

// "major.minor.build" of the running Windows (build cut to 16 bits); empty when it does not tell.
std::string GetOsVersionString();

// The process-wide summary, filled once on first use.
const SystemBasicInfo& GetSystemBasicInfo();

// Refreshes the process-wide base-board vendor text: the system's WMIC program asked for the base
// board's Manufacturer, its output with carriage returns, line feeds, blanks and the column header
// removed. Where the prefix has no WMIC program the firmware's DMI table answers the same question.
void GetBaseBoardVendor();
std::string BaseBoardVendor();
// The text WMIC prints for the manufacturer, cleaned as the probe cleans it (exposed for tests).
std::string CleanWmicManufacturer(std::string text);

// The machine-wide "VDIImageDiscType" of the product; 0 when absent (then asked again next time).
int32_t GetVdiImageDiscType();
// Refreshes the process-wide storage bus type (a STORAGE_BUS_TYPE number, 7 is USB) of the volume that
// holds the image module's folder; 0 when it cannot be asked.
void QueryImageDiskBusType();
int32_t ImageDiskBusType();

// Forgets the once-per-process answers, for tests that change the machine's sources.
void ResetSystemProbesForTesting();
