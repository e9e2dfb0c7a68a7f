// The virtualisation state found by the driver probe, kept for the product's other processes.
#pragma once

#include <cstdint>

#include "platform/win32_error.h"

// Writes REG_QWORD "VtState" = state under the product's base key of HKEY_LOCAL_MACHINE (64-bit view).
// Returns whether the write succeeded (a refused write is logged); `error`, when given, receives the
// registry's answer. `MultiInst` must be set up.
bool SaveVtState(int32_t state, platform::LONG* error = nullptr);
