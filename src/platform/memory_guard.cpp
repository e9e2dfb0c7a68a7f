#include "platform/memory_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace platform {
namespace {

// One guarded access in progress on a thread; guards of one thread form a stack through `outer`.
struct GuardFrame {
  sigjmp_buf resume;
  uintptr_t low;
  uintptr_t high;
  GuardFrame* outer;
};

// The innermost guard of the thread. Read by the signal handler: a plain pointer in static TLS.
thread_local GuardFrame* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;

std::atomic<uint64_t> g_faults{0};

// The guard's own handler, installed by the first guarded access of the process.
struct HandlerState {
  std::mutex lock;
  std::atomic<bool> installed{false};
  struct sigaction previous_bus {};
  struct sigaction previous_segv {};
};

HandlerState& Handlers() {
  static HandlerState* state = new HandlerState();  // faults may come during static destruction
  return *state;
}

void PassOn(int sig, siginfo_t* info, void* ucontext) {
  HandlerState& h = Handlers();
  const struct sigaction& prev = sig == SIGBUS ? h.previous_bus : h.previous_segv;
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, ucontext);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: a fault recurs when the instruction runs again and then ends the process; a
  // signal that another process sent is raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void GuardHandler(int sig, siginfo_t* info, void* ucontext) {
  if (info != nullptr && info->si_code > 0) RecoverGuardedFault(sig, info->si_addr);
  PassOn(sig, info, ucontext);
}

void InstallGuardHandlerLocked(HandlerState& h) {
  struct sigaction action {};
  action.sa_sigaction = GuardHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  struct sigaction bus {}, segv {};
  ::sigaction(SIGBUS, &action, &bus);
  ::sigaction(SIGSEGV, &action, &segv);
  // Installing again over our own handler keeps what it passes faults on to.
  if (bus.sa_sigaction != GuardHandler) h.previous_bus = bus;
  if (segv.sa_sigaction != GuardHandler) h.previous_segv = segv;
}

void EnsureGuardHandler() {
  HandlerState& h = Handlers();
  if (h.installed.load(std::memory_order_acquire)) return;
  std::lock_guard guard(h.lock);
  if (h.installed.load(std::memory_order_relaxed)) return;
  InstallGuardHandlerLocked(h);
  h.installed.store(true, std::memory_order_release);
}

}  // namespace

namespace memory_guard_detail {

bool RunGuarded(const void* base, size_t length, void (*body)(void*), void* context) {
  EnsureGuardHandler();
  GuardFrame frame;
  frame.low = reinterpret_cast<uintptr_t>(base);
  frame.high = frame.low + length;
  frame.outer = t_guard;
  // The signal mask is not saved (that would be a system call per access); the handler unblocks
  // the signal before it returns here.
  if (sigsetjmp(frame.resume, 0) != 0) {
    t_guard = frame.outer;
    return false;
  }
  t_guard = &frame;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  body(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard = frame.outer;
  return true;
}

}  // namespace memory_guard_detail

void RecoverGuardedFault(int signal, const void* address) {
  if (signal != SIGBUS && signal != SIGSEGV) return;
  const auto a = reinterpret_cast<uintptr_t>(address);
  for (GuardFrame* f = t_guard; f != nullptr; f = f->outer) {
    if (a < f->low || a >= f->high) continue;
    g_faults.fetch_add(1, std::memory_order_relaxed);
    // The handler runs with the signal blocked and the jump does not restore the mask.
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    siglongjmp(f->resume, 1);
  }
}

void ReinstallGuardHandler() {
  HandlerState& h = Handlers();
  std::lock_guard guard(h.lock);
  if (h.installed.load(std::memory_order_relaxed)) InstallGuardHandlerLocked(h);
}

uint64_t GuardedFaultCount() { return g_faults.load(std::memory_order_relaxed); }

}  // namespace platform
