#include "platform/crash_signals.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/memory_guard.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// Room for the handler and the unwinder on the alternate stack (a stack overflow leaves none on the
// thread's own stack).
constexpr size_t kAltStackSize = 256 * 1024;
// Frames the unwinder may walk before it reaches the faulting one (the handler and the kernel's
// signal frame).
constexpr int kUnwindFrames = 64;
constexpr char kWakeCrash = 'c';
constexpr char kWakeQuit = 'q';

// The alternate stack of one thread, from its start to its end. The previous one (none, or the one a
// runtime gave the thread) is put back before this one is freed, so that whoever set it up finds it.
class ThreadAltStack {
 public:
  ThreadAltStack() : memory_(static_cast<char*>(std::malloc(kAltStackSize))) {
    if (!memory_) return;
    stack_t ss{};
    ss.ss_sp = memory_;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, &previous_) != 0) {
      std::free(memory_);
      memory_ = nullptr;
    }
  }
  ~ThreadAltStack() {
    if (!memory_) return;
    stack_t current{};
    // A thread that set a stack of its own meanwhile keeps it; ours is then only freed at the end.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
      if (previous_.ss_flags & SS_DISABLE) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
      } else {
        previous_.ss_flags = 0;
        ::sigaltstack(&previous_, nullptr);
      }
    }
    std::free(memory_);
  }
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

 private:
  char* memory_;
  stack_t previous_{};
};

struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

void* StartWithAltStack(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  std::free(start);
  // Unwinds with the thread also when it ends through pthread_exit or a cancel.
  ThreadAltStack alt_stack;
  return s.routine(s.arg);
}

using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreateFn NextPthreadCreate() {
  static const PthreadCreateFn next = reinterpret_cast<PthreadCreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

struct FilterState {
  std::mutex mutex;  // guards install and uninstall
  bool installed = false;
  int wake[2] = {-1, -1};
  int done[2] = {-1, -1};
  std::thread reporter;
  std::function<void(const CrashContext&)> on_crash;  // read by the reporting thread only while installed
  std::atomic<int> wait_limit_ms{30000};
  std::atomic<pid_t> reporter_tid{0};
  std::atomic<bool> claimed{false};
  CrashContext context;  // written by the claiming handler before it wakes the reporter
  struct sigaction previous[kSignalCount] = {};
  std::unique_ptr<char[]> alt_stack;
};

FilterState& State() {
  static FilterState* state = new FilterState();  // the handler may run during static destruction
  return *state;
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

uintptr_t FaultingInstruction(void* ucontext) {
  auto* uc = static_cast<ucontext_t*>(ucontext);
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// Back to the default action; the signal, raised again, ends the process once the handler returns
// (a fault also recurs when the instruction runs again).
void DieOf(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void WaitForFd(int fd, int limit_ms) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, limit_ms) < 0 && errno == EINTR) {
  }
}

void Handler(int sig, siginfo_t* info, void* ucontext) {
  // A fault on a shared mapping that another process cut short is dealt with there: the faulting
  // instruction runs again on zero pages.
  if (RecoverSharedMappingFault(sig, info)) return;
  const int saved_errno = errno;
  FilterState& s = State();
  const int limit = s.wait_limit_ms.load();
  if (s.reporter_tid.load() == ThreadId()) {  // the report itself crashed
    DieOf(sig);
    errno = saved_errno;
    return;
  }
  bool expected = false;
  if (!s.claimed.compare_exchange_strong(expected, true)) {
    // Another thread's crash is being reported; the process ends with it.
    ::poll(nullptr, 0, limit);
    DieOf(sig);
    errno = saved_errno;
    return;
  }
  CrashContext& c = s.context;
  c.signal = sig;
  c.exception_code = ExceptionCodeOfSignal(sig, info ? info->si_code : 0);
  c.address = FaultingInstruction(ucontext);
  // The unwinder passes through the kernel's signal frame into the faulting thread's stack: its
  // frames from the faulting instruction up are the crash's, those before are the handler's own.
  void* raw[kUnwindFrames];
  const int n = ::backtrace(raw, kUnwindFrames);
  int first = -1;
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<uintptr_t>(raw[i]) == c.address) {
      first = i;
      break;
    }
  }
  c.frame_count = 0;
  if (first < 0) {  // not found: the faulting instruction, then what lies past the signal frame
    if (c.address != 0) c.frames[c.frame_count++] = c.address;
    first = 2;
  }
  for (int i = first; i < n && c.frame_count < kMaxCrashFrames; ++i) {
    c.frames[c.frame_count++] = reinterpret_cast<uintptr_t>(raw[i]);
  }
  if (s.wake[1] >= 0) {
    const char byte = kWakeCrash;
    if (::write(s.wake[1], &byte, 1) == 1) WaitForFd(s.done[0], limit);
  }
  DieOf(sig);
  errno = saved_errno;
}

void ReporterLoop() {
  FilterState& s = State();
  s.reporter_tid.store(ThreadId());
  for (;;) {
    char byte = 0;
    const ssize_t r = ::read(s.wake[0], &byte, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || byte == kWakeQuit) return;
    if (s.on_crash) s.on_crash(s.context);
    const char done = 'd';
    [[maybe_unused]] ssize_t w = ::write(s.done[1], &done, 1);
  }
}

void ClosePipes(FilterState& s) {
  for (int* p : {s.wake, s.done}) {
    for (int i = 0; i < 2; ++i) {
      if (p[i] >= 0) ::close(p[i]);
      p[i] = -1;
    }
  }
}

}  // namespace

uint32_t ExceptionCodeOfSignal(int signal, int si_code) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      return kExceptionAccessViolation;
    case SIGILL:
      return kExceptionIllegalInstruction;
    case SIGTRAP:
      return kExceptionBreakpoint;
    case SIGABRT:
      return kExceptionFailFast;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: return kExceptionIntDivideByZero;
        case FPE_INTOVF: return 0xC0000095;  // EXCEPTION_INT_OVERFLOW
        case FPE_FLTDIV: return kExceptionFltDivideByZero;
        case FPE_FLTOVF: return 0xC0000091;  // EXCEPTION_FLT_OVERFLOW
        case FPE_FLTUND: return 0xC0000093;  // EXCEPTION_FLT_UNDERFLOW
        case FPE_FLTRES: return 0xC000008F;  // EXCEPTION_FLT_INEXACT_RESULT
        default: return 0xC0000090;          // EXCEPTION_FLT_INVALID_OPERATION
      }
    default:
      return 0;
  }
}

bool InstallCrashFilter(CrashFilterOptions options) {
  FilterState& s = State();
  std::lock_guard lock(s.mutex);
  s.wait_limit_ms.store(static_cast<int>(options.wait_limit.count()));
  if (s.installed) {
    // Replacing the callback while no crash is reported: the reporter reads it only after a wake.
    if (!s.claimed.load()) s.on_crash = std::move(options.on_crash);
    return true;
  }
  if (::pipe2(s.wake, O_CLOEXEC) != 0 || ::pipe2(s.done, O_CLOEXEC) != 0) {
    ClosePipes(s);
    return false;
  }
  // Loads the unwinder now: the handler must not be the first to call it.
  void* prime[2];
  ::backtrace(prime, 2);
  s.on_crash = std::move(options.on_crash);
  s.claimed.store(false);
  try {
    s.reporter = std::thread(ReporterLoop);
  } catch (const std::system_error&) {
    ClosePipes(s);
    return false;
  }
  if (!s.alt_stack) s.alt_stack = std::make_unique<char[]>(kAltStackSize);
  stack_t ss{};
  ss.ss_sp = s.alt_stack.get();
  ss.ss_size = kAltStackSize;
  ::sigaltstack(&ss, nullptr);
  struct sigaction action {};
  action.sa_sigaction = Handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &s.previous[i]);
  s.installed = true;
  return true;
}

void UninstallCrashFilter() {
  FilterState& s = State();
  std::lock_guard lock(s.mutex);
  if (!s.installed) return;
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &s.previous[i], nullptr);
  // Guarded accesses started while the filter was installed rely on the guard's own handler.
  ReinstallGuardHandler();
  const char quit = kWakeQuit;
  [[maybe_unused]] ssize_t w = ::write(s.wake[1], &quit, 1);
  if (s.reporter.joinable()) s.reporter.join();
  s.reporter_tid.store(0);
  ClosePipes(s);
  s.on_crash = nullptr;
  s.installed = false;
}

ModuleOfAddress FindModuleOfAddress(uintptr_t address) {
  Dl_info info{};
  if (address == 0 || ::dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_fname) {
    return {"Unknown", 0};
  }
  std::string path = info.dli_fname;
  const size_t slash = path.find_last_of("/\\");
  return {slash == std::string::npos ? path : path.substr(slash + 1), reinterpret_cast<uintptr_t>(info.dli_fbase)};
}

}  // namespace platform

// Every thread of a program that links the crash filter starts on an alternate signal stack of its own,
// whoever starts it (the program's modules, the C++ runtime, libraries): a thread that overflows its
// stack can only be reported from there. This definition stands in front of the C library's for the
// whole process; it wraps the start routine and hands the thread to the next definition (the C library,
// or a sanitizer's runtime in front of it).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) noexcept {
  const platform::PthreadCreateFn next = platform::NextPthreadCreate();
  if (!next) return EAGAIN;
  auto* start = static_cast<platform::ThreadStart*>(std::malloc(sizeof(platform::ThreadStart)));
  if (!start) return next(thread, attr, routine, arg);
  *start = {routine, arg};
  const int result = next(thread, attr, platform::StartWithAltStack, start);
  if (result != 0) std::free(start);
  return result;
}
