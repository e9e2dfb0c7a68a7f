// The virtualisation state found by the driver probe, kept for the product's other processes.
#pragma once

#include <cstdint>

// Writes REG_QWORD "VtState" = state under the product's base key of HKEY_LOCAL_MACHINE (64-bit view).
// Returns whether the write succeeded. `MultiInst` must be set up.
bool SaveVtState(int32_t state);
