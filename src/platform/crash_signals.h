// The crash filter: fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) caught with
// `sigaction` on an alternate stack. The handler only records the faulting context (signal, the
// Windows exception code it stands for, the faulting instruction and the faulting thread's frames from
// there up) and wakes a reporting thread started in advance; the reporting runs there, outside the
// handler, while the faulting thread waits. Then the signal's default action is restored and the
// signal raised again, so that the process dies of it. A SIGBUS or SIGSEGV on memory that a guarded
// access covers (memory_guard.h) is no crash: the handler returns the thread to that access.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Windows exception codes of the signals.
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005;    // SIGSEGV, SIGBUS
inline constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;  // SIGILL
inline constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;     // SIGFPE (integer)
inline constexpr uint32_t kExceptionFltDivideByZero = 0xC000008E;     // SIGFPE (floating point)
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003;          // SIGTRAP
inline constexpr uint32_t kExceptionFailFast = 0xC0000409;            // SIGABRT: abort() fails fast

inline constexpr int kMaxCrashFrames = 8;

struct CrashContext {
  int signal = 0;
  uint32_t exception_code = 0;
  uintptr_t address = 0;  // the faulting instruction
  // The faulting thread's frames: [0] is the faulting instruction, then return addresses.
  uintptr_t frames[kMaxCrashFrames] = {};
  int frame_count = 0;
};

struct CrashFilterOptions {
  // Runs on the reporting thread for the first crash of the process.
  std::function<void(const CrashContext&)> on_crash;
  // How long the faulting thread waits for `on_crash` to return before it dies anyway.
  std::chrono::milliseconds wait_limit{30000};
};

// Installs the filter (a second call replaces the callback). False when the thread, the pipes or the
// alternate stack could not be made. The alternate stack serves the installing thread; every thread
// started in a program that links the filter gets one of its own at its start (before the filter is
// installed as well), so that a stack overflow on any thread is reported.
bool InstallCrashFilter(CrashFilterOptions options);
// Restores the previous handlers and stops and joins the reporting thread (shutdown, tests).
void UninstallCrashFilter();

// The module (executable or shared library) that holds an address: its file name without folder and
// its load base; "Unknown" and 0 outside every module.
struct ModuleOfAddress {
  std::string name;
  uintptr_t base = 0;
};
ModuleOfAddress FindModuleOfAddress(uintptr_t address);

// The Windows exception code a signal stands for (0 for other signals).
uint32_t ExceptionCodeOfSignal(int signal, int si_code);

}  // namespace platform
