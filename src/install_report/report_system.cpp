#include "install_report/report_system.h"

#include "common/once_thread.h"
#include "common/stoppable_sleep.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "common/security_util.h"
#include "common/sysinfo/graphic_info.h"
#include "common/sysinfo/system_probe.h"
#include "common/vt_probe/vt_state.h"
#include "common/module_version.h"
#include "install_report/reporter.h"
#include "install_report/static_params.h"
#include "install_report/tavik_sdk.h"
#include "install_report/volatile_params.h"
#include "platform/machine.h"
#include "platform/prefix.h"
#include "report/storage.h"

using platform::HKEY_LOCAL_MACHINE;

namespace {

constexpr const char* kDefaultAppKey = "QLXINSTALLREPORT";
// The refresh begins after this pause, so that it does not compete with the start-up.
constexpr std::chrono::milliseconds kRefreshDelay{500};

std::string BaseKey() { return MultiInst::Instance().GetRegistryKey(kModuleData); }

// The refresh thread: started once per process, stopped and joined by the shutdown (at the latest at
// exit).
OnceThread& Refresh() {
  static OnceThread refresh(&RefreshMachineStateTask);
  return refresh;
}

}  // namespace

std::string GetReportAppKey() { return platform::GetSetting("report.app_key", kDefaultAppKey); }

void InitTallyoConfig(TallyoConfig& config) {
  config.app_key = GetReportAppKey();
  config.debug = ReadRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), "DEV_enable_tallyo_debug", 0) == 1 ||
                 ReadRegistryDword(HKEY_LOCAL_MACHINE, BaseKey(), "DEV_enable_tallyo_debug", 0) == 1;
  config.db_path = MultiInst::Instance().GetDataSubdir(kDataDb, false);
  // The event store lies in the user's own folder. An elevated run that may not use it (another user
  // could change it or redirect its open) keeps its events in memory only, and makes no folder there.
  if (!IsProcessElevated()) {
    MultiInst::Instance().GetDataSubdir(kDataDb, true);
  } else if (!UserDatabaseTrusted(RequestStorage::GetDbFilePath(config.db_path, config.app_key), true)) {
    config.enable_storage = 0;
  }
}

void InitReportSystem() {
  TallyoConfig config;
  config.upload_type = 1;
  config.enable_storage = 1;
  config.stop_wait_ms = 1000;
  config.debug = false;
  config.reserved1.clear();
  config.reserved2.clear();
  config.reserved3.clear();
  quenlix_report::ApplyCollectorSettings(config);
  InitTallyoConfig(config);

  ReportParams common;
  InitStaticParams(common);
  ParamGetterMap getters;
  param::InitVolatileParams(getters);

  quenlix_report::Reporter::Instance().Init(config, common, getters);
  Refresh().StartOnce();
}

void RefreshMachineStateTask(std::stop_token stop) {
  if (!SleepUnlessStopped(stop, kRefreshDelay)) return;
  if (!IsWindows7()) {
    const int hyperv = IsHyperVRunning();
    if (stop.stop_requested()) return;
    // REG_DWORD, as the store reads it; a REG_QWORD of an earlier run is replaced by the write.
    WriteRegistryDwordOrLog(HKEY_LOCAL_MACHINE, BaseKey(), "HyperVState", hyperv == 1 ? 1 : 0);
    std::optional<bool> state;
    if (hyperv == 1) {
      state = true;
    } else {
      const int supported = IsVtSupported();
      if (supported != -1) {
        state = supported == 1 &&
                platform::GetMachineSources().processor_feature(platform::kPfVirtFirmwareEnabled) != 0;
      }
    }
    if (stop.stop_requested()) return;
    // REG_DWORD 1 or 0 as well, replacing a REG_QWORD an earlier run left; only the driver
    // probe, on Windows 7 where this refresh writes nothing, keeps "VtState" as a REG_QWORD.
    if (state) SaveVtStateDword(*state);
  }
  if (stop.stop_requested()) return;
  GraphicInfoDetector::Instance().FetchOpenglInfo();
}

bool WaitForMachineStateRefresh(int timeout_ms) { return Refresh().Wait(std::chrono::milliseconds(timeout_ms)); }

bool StopMachineStateRefresh(int timeout_ms) { return Refresh().Stop(std::chrono::milliseconds(timeout_ms)); }
