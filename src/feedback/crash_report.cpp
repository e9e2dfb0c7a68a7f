/*
 * Builds and sends the crash reports for one crash, and installs the handler that does so.
 * InstallCrashReport wraps ReportInstallerCrash in the platform crash filter's on_crash callback,
 * passing report_limit as the filter's wait limit and moving the caller's wait function into that
 * callback. ReportInstallerCrash sends the bare exception code first, then logs the faulting
 * module and each frame, then sends the full parameter map and waits, either through the supplied
 * function or by sleeping kWaitAfterReport. Every module lookup goes through
 * LookupModuleOfAddress.
 */
#include "feedback/crash_report.h"

#include <fmt/format.h>

#include <thread>

#include "common/log/install_logger.h"
#include "install_report/reporter.h"

namespace feedback {
namespace {

constexpr auto kWaitAfterReport = std::chrono::milliseconds(2000);
constexpr char kCrashEvent[] = "installer_crash";

// Turns an address into a pointer so that fmt prints it in pointer form, as hex with a 0x prefix.
const void* Pointer(uintptr_t address) { return reinterpret_cast<const void*>(address); }

std::string FrameDetail(uintptr_t frame) {
  const platform::ModuleOfAddress m = LookupModuleOfAddress(frame);
  // The module name and the frame's decimal offset inside it. For example, a frame at 0x7ff61234
  // in a module based at 0x7ff60000 gives "name|4660". Outside every module the base is 0, so the
  // raw address is kept.
  return fmt::format("{}|{}", m.name, m.base != 0 ? frame - m.base : frame);
}

}  // namespace

platform::ModuleOfAddress LookupModuleOfAddress(uintptr_t address) { return platform::FindModuleOfAddress(address); }

ReportParams CrashFirstParams(const platform::CrashContext& crash) {
  // The first map holds only the decimal exception code and type "0", so building it needs no
  // module lookup.
  return {{"code", std::to_string(crash.exception_code)}, {"type", "0"}};
}

ReportParams CrashFullParams(const platform::CrashContext& crash) {
  ReportParams params = CrashFirstParams(crash);
  // The same map with type overwritten to "1", so the two reports of one crash can be told apart.
  params["type"] = "1";
  const platform::ModuleOfAddress m = LookupModuleOfAddress(crash.address);
  params["extra_code"] = fmt::format("{}|{}|{}", m.name, Pointer(m.base), Pointer(crash.address));
  // The loop is bounded by kMaxCrashFrames as well as frame_count, so an oversized frame_count
  // never reads past the frames array. Each frame gets its own key: detail_code_0, detail_code_1,
  // and so on.
  for (int i = 0; i < crash.frame_count && i < platform::kMaxCrashFrames; ++i) {
    params["detail_code_" + std::to_string(i)] = FrameDetail(crash.frames[i]);
  }
  return params;
}

void ReportInstallerCrash(const platform::CrashContext& crash, const std::function<void()>& wait) {
  auto& reporter = quenlix_report::Reporter::Instance();
  reporter.Report(kCrashEvent, CrashFirstParams(crash));  // handed over before anything more involved
  QLOG("Crash detected! Code: 0x{:X}, Address: {}", crash.exception_code, Pointer(crash.address));
  const platform::ModuleOfAddress m = LookupModuleOfAddress(crash.address);
  QLOG("Module: {} Base: {}", m.name, Pointer(m.base));
  QLOG("frames {}", crash.frame_count);
  for (int i = 0; i < crash.frame_count && i < platform::kMaxCrashFrames; ++i) {
    const platform::ModuleOfAddress f = LookupModuleOfAddress(crash.frames[i]);
    QLOG("[{}] {} {} {}", i, f.name, Pointer(f.base), Pointer(crash.frames[i]));
  }
  reporter.Report(kCrashEvent, CrashFullParams(crash));
  // An empty wait function means the default two-second sleep.
  if (wait) {
    wait();
  } else {
    std::this_thread::sleep_for(kWaitAfterReport);
  }
}

bool InstallCrashReport(CrashReportOptions options) {
  platform::CrashFilterOptions filter;
  filter.wait_limit = options.report_limit;
  // The wait function is moved into the lambda, so it lives as long as the installed filter and
  // not only as long as options.
  filter.on_crash = [wait = std::move(options.wait_after_report)](const platform::CrashContext& crash) {
    ReportInstallerCrash(crash, wait);
  };
  return platform::InstallCrashFilter(std::move(filter));
}

void UninstallCrashReport() { platform::UninstallCrashFilter(); }

}  // namespace feedback
