// The virtualisation state kept as "VtState" under the product's base key of HKEY_LOCAL_MACHINE (64-bit
// view) for the product's other processes. Two writers, each with a type of its own:
// - the machine-state refresh of the report system, on every system but Windows 7: REG_DWORD
//   1 or 0 (`SaveVtStateDword`), the "HKLM DWORD" that the report parameter "vt_enable" reads;
// - the driver probe, which runs on Windows 7 alone: REG_QWORD 1, 0 or -1
//   (`SaveVtState`).
// A write replaces a value of the other type that an earlier run left. Readers take either type; a
// REG_DWORD 0xFFFFFFFF reads as -1.
#pragma once

#include <cstdint>

#include "platform/win32_error.h"

// The driver probe's record: writes REG_QWORD "VtState" = state (1 on, 0 off, -1 failed or unrecognised).
// Returns whether the write succeeded (a refused write is logged); `error`, when given, receives the
// registry's answer. `MultiInst` must be set up.
bool SaveVtState(int32_t state, platform::LONG* error = nullptr);

// The machine-state refresh's record: writes REG_DWORD "VtState" = 1 when `enabled`, else 0. Result and
// `error` as for `SaveVtState`.
bool SaveVtStateDword(bool enabled, platform::LONG* error = nullptr);
