/*
 * Builds the "env_status" event from the Hyper-V state, virtualisation support, two processor
 * feature flags, the mainboard vendor and the stored download return value, and sends it through
 * SendReport without the install common keys. A single OnceThread, created on first use, runs
 * ReportEnvStatus with the installer's name as the source, and both starting and joining go
 * through that same object.
 */
#include "install_report/env_status.h"

#include "common/once_thread.h"

#include <chrono>
#include <mutex>

#include "common/product/multi_inst.h"
#include "common/sysinfo/system_probe.h"
#include "common/sysinfo/system_probe.h"
#include "install_report/install_events.h"
#include "platform/machine.h"

namespace {

// A processor feature becomes "1" when the machine reports it, otherwise "0".
std::string Feature(uint32_t feature) {
  return platform::GetMachineSources().processor_feature(feature) != 0 ? "1" : "0";
}

OnceThread& Thread() {
  static OnceThread thread(&EnvStatusThreadProc);
  return thread;
}

}  // namespace

void ReportEnvStatus(const std::string& source) {
  const int hyperv = IsHyperVRunning();
  const std::string vt_state = Feature(platform::kPfVirtFirmwareEnabled);
  const std::string ept_state = Feature(platform::kPfSecondLevelAddressTranslation);
  const int vt_support = IsVtSupported();
  static std::once_flag vendor_once;
  std::call_once(vendor_once, [] { GetBaseBoardVendor(); });

  ReportParams params;
  params["source"] = source;
  params["hyperv_state"] = std::to_string(hyperv);
  params["vt_state"] = vt_state;
  params["vt_support"] = std::to_string(vt_support);
  params["ept_state"] = ept_state;
  params["base_board_vendor"] = BaseBoardVendor();
  params["exit_code"] = ReadMsSdkDownRet();
  SendReport("env_status", params);
}

void EnvStatusThreadProc() { ReportEnvStatus("QuenlixInstaller.exe"); }

void StartEnvStatusThread() { Thread().StartOnce(); }

bool JoinEnvStatusThread(int timeout_ms) { return Thread().Join(std::chrono::milliseconds(timeout_ms)); }
