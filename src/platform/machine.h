// Facts about the machine, as the Windows calls that ask for them would answer.
//
// Facts with a Linux source come from it (CPUID, memory, architecture, processor features). Facts that
// exist only on Windows come from the prefix's settings: the Windows version is "windows.version"
// (default "10.0.19045"; an empty value means the system does not tell). Tests replace the processor
// and memory sources with `SetMachineSourcesForTesting`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CpuidRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Windows PROCESSOR_ARCHITECTURE_* numbers.
constexpr uint16_t kArchX86 = 0;
constexpr uint16_t kArchArm = 5;
constexpr uint16_t kArchIa64 = 6;
constexpr uint16_t kArchAmd64 = 9;
constexpr uint16_t kArchArm64 = 12;
constexpr uint16_t kArchUnknown = 0xFFFF;

// Windows IMAGE_FILE_MACHINE_* numbers.
constexpr uint16_t kMachineArm64 = 0xAA64;

// Processor feature numbers: second-level address translation, and virtualisation enabled in firmware.
constexpr uint32_t kPfSecondLevelAddressTranslation = 20;
constexpr uint32_t kPfVirtFirmwareEnabled = 21;

struct MachineSources {
  std::function<CpuidRegs(uint32_t leaf, uint32_t subleaf)> cpuid;
  // IsProcessorFeaturePresent: the raw answer (Windows gives 0 or 1).
  std::function<int(uint32_t feature)> processor_feature;
  // GetPhysicallyInstalledSystemMemory in KiB; no value when the call fails.
  std::function<std::optional<uint64_t>()> installed_memory_kb;
  // GlobalMemoryStatusEx's total physical bytes; no value when the call fails.
  std::function<std::optional<uint64_t>()> total_physical_bytes;
  // GetNativeSystemInfo's architecture number.
  std::function<uint16_t()> native_architecture;
  // IsWow64Process2's native machine; no value when the call is missing or fails.
  std::function<std::optional<uint16_t>()> wow64_native_machine;
  // RtlGetNtVersionNumbers (the build carries flag bits in its high half, as Windows gives it); no value
  // when the system does not tell.
  std::function<std::optional<std::array<uint32_t, 3>>()> nt_version;
};

// The sources in force: the machine's own unless a test replaced some.
MachineSources GetMachineSources();
// Replaces the given (non-empty) sources; an empty function keeps the machine's. Passing a default
// `MachineSources{}` restores every real source.
void SetMachineSourcesForTesting(const MachineSources& sources);

// The real sources, for tests that want to compare.
MachineSources RealMachineSources();

// ---- Devices that identify the machine ----------------------------------------------------------------

// A network adapter as the adapter list gives it (loopback adapters are left out).
struct NetworkAdapter {
  std::string name;
  std::array<uint8_t, 6> address{};
  uint32_t type = 1;      // Windows IF_TYPE_*: 6 Ethernet, 23 PPP, 71 IEEE 802.11, 1 any other
  bool physical = false;  // backed by a device, not a virtual adapter
  bool pci = false;       // the device sits on a PCI bus
};

// The adapters with a hardware address, in the order of their interface index (/sys/class/net).
std::vector<NetworkAdapter> ListNetworkAdapters();

// A disk's identity as the storage query answers it.
struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string firmware;
};

// The first disk in name order (loop, RAM, device-mapper, RAID, optical, floppy and network block
// devices left out) whose serial number can be read (/sys/block); no value when none answers.
std::optional<DiskIdentity> FirstDiskIdentity();

// The processor's brand string (CPUID leaves 0x80000002..0x80000004 of the real processor), up to its
// first zero; empty when the processor reports none.
std::string ProcessorBrandString();

}  // namespace platform
