// The installer's last word when it crashes: the start-up installs the crash filter right after the
// stage-start report. For the first crash of the process it reports "installer_crash" twice (first the
// bare exception code, then the module of the fault and the faulting thread's frames), logs the same
// facts, waits two seconds so that the log writer and the reporting threads can send them, and lets the
// process die of its signal. The reporting runs on a thread prepared at installation, not in the
// signal handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/crash_signals.h"
#include "report/tallyo_client.h"

namespace feedback {

struct CrashReportOptions {
  // The wait after the reports (2 s); tests pass a wait of their own.
  std::function<void()> wait_after_report;
  // How long the crashed thread waits for the report before it dies anyway.
  std::chrono::milliseconds report_limit{30000};
};

// Installs the filter; false when it could not be installed.
bool InstallCrashReport(CrashReportOptions options = {});
void UninstallCrashReport();

// The reports, the log lines and the wait for one crash.
void ReportInstallerCrash(const platform::CrashContext& crash, const std::function<void()>& wait);

// The two parameter maps the crash is reported with.
ReportParams CrashFirstParams(const platform::CrashContext& crash);
ReportParams CrashFullParams(const platform::CrashContext& crash);

// The module of an address: file name and load base; "Unknown" and 0 outside every module.
platform::ModuleOfAddress LookupModuleOfAddress(uintptr_t address);

}  // namespace feedback
