// Whether the firmware has enabled hardware virtualisation, asked of the product's own kernel driver.
//
// Windows 7 does not tell a user-mode program, so the probe loads the driver "cpuinfo_signed.sys" of the
// store client's versioned folder as the temporary kernel-driver service "GET_VT", opens its device
// "\\.\InfoDriver", sends one control request and reads the answer: 0x2000 on, 0x1000 off. The answer
// is recorded as the REG_QWORD "VtState" (1, 0 or -1, `SaveVtState`; a REG_DWORD of that name is replaced)
// for the product's other processes and the service is removed again.
//
// The probe marks the service it creates (the value `kVtProbeOwnerValue` in the service's key) and
// removes only a marked one: a "GET_VT" service that somebody else registered is used when it exists,
// but neither deleted nor left running when the probe started it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
// The temporary service of the virtualisation-state probe, and the mark the probe writes into the keys
// of the services it creates.
inline constexpr const char* kVtProbeServiceName = "GET_VT";
inline constexpr const char* kVtProbeOwnerValue = "QuenlixOwner";
inline constexpr const char* kVtProbeOwnerMark = "VtDriverProbe";

// Stops and deletes the service "GET_VT" when the probe created it (it carries the probe's mark); a
// service of that name that somebody else registered is left alone. True when a marked service existed
// and could be opened (which needs an elevated process).
bool RemoveVtProbeService();

// States of the probe.
inline constexpr int32_t kVtNeverProbed = -2;
inline constexpr int32_t kVtProbeFailed = -1;
inline constexpr int32_t kVtOff = 0;
inline constexpr int32_t kVtOn = 1;

class VtDriverProbe {
 public:
  // The process-wide probe, made on first use.
  static VtDriverProbe& Instance();

  VtDriverProbe() = default;
  VtDriverProbe(const VtDriverProbe&) = delete;
  VtDriverProbe& operator=(const VtDriverProbe&) = delete;

  // 1 on, 0 off, -1 failed or answer unrecognised; the first answer is kept for every later call.
  // Callers wait for a probe in progress.
  int32_t Query();

 private:
  int32_t Probe();

  std::mutex mutex_;
  int32_t state_ = kVtNeverProbed;
};

// The driver file: the store client's versioned module folder (created when missing) +
// "\cpuinfo_signed.sys"; empty when the folder is unknown.
std::string VtDriverPath();

