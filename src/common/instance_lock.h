// Instance locks: named mutexes that tell other processes that an installer runs (the single-instance
// lock) and that an installation is in progress (the installing lock).
//
// A lock is held by keeping the mutex object in existence, not by waiting on it: acquiring creates
// the mutex when no process has one of that name; a mutex of that name that exists already means
// that another holds it. Releasing closes this process's handle; the object disappears when no process
// has a handle any more (also when the holder crashed: the kernel closes its handles).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Full name = "Global\" (when global) followed by `name`. True when the lock is held by another
// (or by this process already): it opens, or exists in a form this process may not open, or a live
// object of another kind has the name, or another process is making it right now. False when this call created it, or could not create it at all for
// any other reason (logged; the caller goes on without the lock).
bool AcquireNamedMutex(std::string_view name, bool global);

// True when this process had acquired the mutex of that full name and has now closed its handle.
bool ReleaseNamedMutex(std::string_view name, bool global);

// The single-instance lock: "QuenlixInstaller.exe-<channel>" (Global only when elevated) for a
// download-only run (install action 1), "Global\QuenlixInstaller.exe" for every other run.
// True when another installer holds it.
bool AcquireInstallerMutex(uint64_t channel_id, int32_t install_action, bool elevated);
bool ReleaseInstallerMutex(uint64_t channel_id, int32_t install_action, bool elevated);

// "QuenlixInstaller.exe_is_installing": the installing lock, always global.
std::string GetInstallingMutexName();
