// Guarded access to memory that another process can cut short. A mapping of a shared object's file
// can lose its pages at any moment: another process truncates the file (touching a page past the
// file's end raises SIGBUS), or turns pages into holes on a full file system (touching a hole
// raises SIGBUS there too). Such memory is read and written where it lies, through
// `GuardedAccess`: a fault on an address of the range it covers, on the calling thread, returns the
// thread to the guard, which reports failure; any other fault goes on to the crash filter (or to
// whatever handled the signal before) as it would without the guard.
//
// The guard works whether or not the crash filter is installed: the first guarded access installs a
// SIGBUS/SIGSEGV handler of its own that passes foreign faults on to the handler it replaced, and the
// crash filter's handler asks the guard first. It works under the address sanitizer, whose handling
// of a jump out of a signal handler unpoisons the stack that was left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace platform {

namespace memory_guard_detail {
bool RunGuarded(const void* base, size_t length, void (*body)(void*), void* context);
}  // namespace memory_guard_detail

// Runs `body` on the calling thread; a SIGBUS or SIGSEGV on an address of [base, base + length)
// during it ends it at once, and the result is false (true when it ran to its end). The rest of
// `body` is skipped, destructors of its locals included: while it touches the range, `body` owns
// nothing that must be released (no heap memory, no lock of this process). Guards nest; a fault is
// taken by the innermost one that covers its address.
template <typename Body>
bool GuardedAccess(const void* base, size_t length, Body&& body) {
  return memory_guard_detail::RunGuarded(
      base, length, [](void* b) { (*static_cast<std::remove_reference_t<Body>*>(b))(); }, &body);
}

// For the crash filter's handler: when `address` lies in a range that a guarded access of the
// faulting thread covers and `signal` is SIGBUS or SIGSEGV, returns that thread to its guard (this
// call does not return then). Otherwise returns and the fault is someone else's. Async-signal-safe.
void RecoverGuardedFault(int signal, const void* address);

// The crash filter puts back the handlers it replaced when it is uninstalled; it then calls this, so
// that the guard's own handler, when it had been installed, is in place again.
void ReinstallGuardHandler();

// Faults the guard has taken in this process (tests, diagnostics).
uint64_t GuardedFaultCount();

}  // namespace platform
