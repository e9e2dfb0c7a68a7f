#include "platform/memory_guard.h"

#include "platform/layer_log.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace platform {

namespace memory_guard_detail {
std::atomic<uint64_t> g_loss_epoch{0};
std::atomic<uint32_t> g_lost_registered{0};
}  // namespace memory_guard_detail

namespace {

using memory_guard_detail::g_loss_epoch;
using memory_guard_detail::g_lost_registered;

// The table of registered mappings: a fixed array, so that the signal handler reads it without a
// lock or an allocation. An entry's state says who may touch it.
enum State : uint32_t {
  kFree = 0,
  kFilling,    // being registered: not yet a mapping
  kLive,       // a mapping of a file
  kReplacing,  // a fault's handler is mapping zero pages over it
  kLost,       // zero pages now; never unmapped
};

struct Mapping {
  std::atomic<uint32_t> state{kFree};
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> length{0};
};

constexpr uint32_t kMaxMappings = kMaxSharedMappings;
Mapping g_mappings[kMaxMappings];
std::atomic<uint32_t> g_used{0};  // entries below this may be in use
std::atomic<uint64_t> g_faults{0};
std::atomic<uint32_t> g_in_use{0};
std::atomic<bool> g_full_logged{false};

// The table's own handler, installed by the first registration.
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
  if (RecoverSharedMappingFault(sig, info)) return;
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

bool Overlaps(const Mapping& m, uintptr_t low, uintptr_t high) {
  const uintptr_t b = m.base.load(std::memory_order_relaxed);
  const size_t l = m.length.load(std::memory_order_relaxed);
  return low < b + l && b < high;
}

// Maps private zero pages over a lost mapping. A plain system call: no interceptor of the sanitizers
// runs in the signal handler.
bool MapZeroPages(uintptr_t base, size_t length) {
  const long r = ::syscall(SYS_mmap, base, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                           -1, 0);
  return r == static_cast<long>(base);
}

}  // namespace

namespace memory_guard_detail {

bool RangeLost(const void* base, size_t length) {
  const auto low = reinterpret_cast<uintptr_t>(base);
  const uintptr_t high = low + (length == 0 ? 1 : length);
  const uint32_t used = g_used.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t s = g_mappings[i].state.load(std::memory_order_acquire);
    if ((s == kReplacing || s == kLost) && Overlaps(g_mappings[i], low, high)) return true;
  }
  return false;
}

}  // namespace memory_guard_detail

uint32_t RegisterSharedMapping(void* base, size_t length) {
  if (base == nullptr || length == 0) return 0;
  EnsureGuardHandler();
  for (uint32_t i = 0; i < kMaxMappings; ++i) {
    Mapping& m = g_mappings[i];
    uint32_t expected = kFree;
    if (m.state.load(std::memory_order_relaxed) != kFree ||
        !m.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
      continue;
    }
    m.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_relaxed);
    m.length.store(length, std::memory_order_relaxed);
    uint32_t used = g_used.load(std::memory_order_relaxed);
    while (used < i + 1 && !g_used.compare_exchange_weak(used, i + 1, std::memory_order_release)) {
    }
    m.state.store(kLive, std::memory_order_release);
    g_in_use.fetch_add(1, std::memory_order_relaxed);
    return i + 1;
  }
  if (!g_full_logged.exchange(true)) {
    LayerLog("the table of shared mappings is full (" + std::to_string(kMaxMappings) +
             " mappings): further objects are not mapped until some are closed");
  }
  return 0;
}

bool UnregisterSharedMapping(uint32_t entry) {
  if (entry == 0 || entry > kMaxMappings) return true;
  Mapping& m = g_mappings[entry - 1];
  uint32_t s = kLive;
  if (m.state.compare_exchange_strong(s, kFilling, std::memory_order_acq_rel)) {
    m.base.store(0, std::memory_order_relaxed);
    m.length.store(0, std::memory_order_relaxed);
    m.state.store(kFree, std::memory_order_release);
    g_in_use.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  // Lost, or being replaced by a fault's handler on another thread: wait for the zero pages.
  while (m.state.load(std::memory_order_acquire) == kReplacing) ::sched_yield();
  if (m.state.load(std::memory_order_acquire) != kLost) return true;  // not registered
  m.base.store(0, std::memory_order_relaxed);
  m.length.store(0, std::memory_order_relaxed);
  m.state.store(kFree, std::memory_order_release);
  g_lost_registered.fetch_sub(1, std::memory_order_relaxed);
  g_in_use.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void ReleaseLostRange(void* base, size_t length, bool keep_reserved) {
  if (base == nullptr || length == 0) return;
  if (keep_reserved) {
    ::madvise(base, length, MADV_DONTNEED);
  } else {
    ::munmap(base, length);
  }
}

uint32_t SharedMappingsInUse() { return g_in_use.load(std::memory_order_relaxed); }

bool SharedMappingLost(uint32_t entry) {
  if (entry == 0 || entry > kMaxMappings) return false;
  const uint32_t s = g_mappings[entry - 1].state.load(std::memory_order_acquire);
  return s == kReplacing || s == kLost;
}

bool RecoverSharedMappingFault(int signal, const siginfo_t* info) {
  // A cut file or a hole that cannot be filled: BUS_ADRERR. Anything else is not ours to take.
  if (signal != SIGBUS || info == nullptr || info->si_code != BUS_ADRERR) return false;
  struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
  } keep_errno;
  const auto a = reinterpret_cast<uintptr_t>(info->si_addr);
  const uint32_t used = g_used.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < used; ++i) {
    Mapping& m = g_mappings[i];
    uint32_t s = m.state.load(std::memory_order_acquire);
    if (s < kLive || !Overlaps(m, a, a + 1)) continue;
    for (;;) {
      if (s == kLost) return true;  // replaced since the fault: the instruction now finds zero pages
      if (s == kReplacing) {
        // Another thread's handler is at it.
        ::sched_yield();
        s = m.state.load(std::memory_order_acquire);
        continue;
      }
      if (s != kLive) return false;
      if (!m.state.compare_exchange_strong(s, kReplacing, std::memory_order_acq_rel)) continue;
      // Counted before the pages change, so that an access that saw the zero pages sees the loss.
      g_lost_registered.fetch_add(1, std::memory_order_seq_cst);
      g_loss_epoch.fetch_add(1, std::memory_order_seq_cst);
      if (!MapZeroPages(m.base.load(std::memory_order_relaxed), m.length.load(std::memory_order_relaxed))) {
        g_lost_registered.fetch_sub(1, std::memory_order_relaxed);
        m.state.store(kLive, std::memory_order_release);
        return false;
      }
      g_faults.fetch_add(1, std::memory_order_relaxed);
      m.state.store(kLost, std::memory_order_release);
      return true;
    }
  }
  return false;
}

void ReinstallGuardHandler() {
  HandlerState& h = Handlers();
  std::lock_guard guard(h.lock);
  if (h.installed.load(std::memory_order_relaxed)) InstallGuardHandlerLocked(h);
}

uint64_t GuardedFaultCount() { return g_faults.load(std::memory_order_relaxed); }

}  // namespace platform
