// Memory that another process can cut short. A shared mapping of an object file can lose its pages
// at any moment: another process truncates the file (touching a page past the file's end raises
// SIGBUS), or turns pages into holes on a full file system (touching a hole raises SIGBUS there too).
// Such a mapping is entered in the process's table of shared mappings (`RegisterSharedMapping`)
// for as long as it is mapped.
//
// A SIGBUS on an address of a registered mapping, on any thread and in any code (ours, or the C
// library's, which links the robust mutexes a thread holds through their memory and writes there when
// the thread takes another), never ends the process: the handler maps private zero pages over the
// whole mapping, marks it lost and returns, so that the faulting instruction runs again on the zero
// pages and completes. Nothing jumps, no destructor is skipped, and whatever the C library still
// writes there later lands in private memory. A lost mapping stays mapped (as private pages) while its
// handle is open; when the handle closes, `ReleaseLostRange` gives its memory back: the pages only,
// keeping the range reserved, where the C library may still link into it (robust mutexes), else the
// whole range. Its entry in the table is free again from then on. Only SIGBUS of a cut or a hole is taken; a
// SIGSEGV, or a SIGBUS of another kind or elsewhere, goes on to the crash filter (or to whatever
// handled the signal before) as it would without the table.
//
// The object's own code reads and writes such memory through `GuardedAccess`, which reports whether
// the mapping was lost before or during the access: what the access read or did then is void, and
// every later access to a lost mapping fails at once without touching it. The handler is installed
// by the first registration and works whether or not the crash filter is installed (the crash
// filter's handler asks `RecoverSharedMappingFault` first), and under the address sanitizer.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

namespace memory_guard_detail {
// Losses of registered mappings so far; bumped before a lost mapping's pages are replaced.
extern std::atomic<uint64_t> g_loss_epoch;
// Registered mappings that are lost now.
extern std::atomic<uint32_t> g_lost_registered;
bool RangeLost(const void* base, size_t length);
}  // namespace memory_guard_detail

// Entries of the table: at most this many shared mappings are made at a time.
inline constexpr uint32_t kMaxSharedMappings = 4096;

// Enters [base, base + length), a whole shared mapping of an object file, in the table. Returns its
// entry; 0 when the table is full (logged once): the caller must not use the mapping (a fault on it
// would end the process) and unmaps it, failing whatever needed it.
uint32_t RegisterSharedMapping(void* base, size_t length);
// Takes the entry out of the table. True when the caller may unmap the range as usual; false when the
// mapping was lost: its range then holds private pages, which the caller hands to `ReleaseLostRange`.
bool UnregisterSharedMapping(uint32_t entry);
// Gives back the memory of a lost mapping whose entry was taken out. `keep_reserved`: the range may
// still be written by the C library (it held robust mutexes): its pages are dropped, the range stays
// (zero pages on a later touch); otherwise the range is unmapped.
void ReleaseLostRange(void* base, size_t length, bool keep_reserved);
// Registered mappings now (tests, diagnostics).
uint32_t SharedMappingsInUse();
// Whether the mapping of that entry was lost (false for entry 0).
bool SharedMappingLost(uint32_t entry);

// Runs `body`, which reads and writes memory of [base, base + length) (part of a registered mapping).
// True when the mapping was whole before and after it. False when it was lost: `body` did not run (it
// was lost before), or ran on zero pages in part or whole, so that what it read is not the object's
// and what it wrote reached nobody. `body` must not wait for the memory to change without a bound:
// a lost mapping never changes again but by its own writes (see `SharedMappingLost`).
template <typename Body>
bool GuardedAccess(const void* base, size_t length, Body&& body) {
  using namespace memory_guard_detail;
  const uint64_t epoch = g_loss_epoch.load(std::memory_order_acquire);
  if (g_lost_registered.load(std::memory_order_relaxed) != 0 && RangeLost(base, length)) return false;
  body();
  // The body's reads come before the second look at the epoch: a loss it saw (zero pages mapped by
  // another thread, whose bump came first) is seen here.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (g_loss_epoch.load(std::memory_order_acquire) != epoch) return !RangeLost(base, length);
  return true;
}

// For the crash filter's handler: true when the fault was on a registered mapping and has been dealt
// with (the handler returns and the instruction runs again); false when the fault is someone else's.
// Async-signal-safe.
bool RecoverSharedMappingFault(int signal, const siginfo_t* info);

// The crash filter puts back the handlers it replaced when it is uninstalled; it then calls this, so
// that the table's own handler, when it had been installed, is in place again.
void ReinstallGuardHandler();

// Faults on registered mappings taken in this process (tests, diagnostics).
uint64_t GuardedFaultCount();

}  // namespace platform
