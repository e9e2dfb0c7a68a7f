// The parameters read afresh for every event: installed module versions, registry switches, screen,
// memory, graphics, identifiers and network. The SDK calls each getter on the thread that hands it the
// event, so several threads may run the same getter at once.
#pragma once

#include <string>

#include "report/tallyo_client.h"

namespace param {

// Adds the 40 volatile keys (an existing key gets the new getter).
void InitVolatileParams(ParamGetterMap& getters);
// Adds "t36", "guid", "zuno40" and "zuno32".
void InitTavikZunoGuid(ParamGetterMap& getters);

// The "t36" getter: the device-identifier library's id, kept after the first non-empty answer.
std::string GetT36Param();
// Forgets the kept "t36" (tests).
void ResetVolatileCachesForTesting();

}  // namespace param

std::string GetMuffleVersionParam();
std::string GetMainVersionParam();
std::string GetQuillVersionParam();
std::string GetAppletVersionParam();
std::string GetQuenlixVersionParam();
std::string GetImageVersionParam();
std::string GetClientTypeParam();
// "HyperVState" and "VtState" of the product's base key (HKLM) in decimal, "" when missing: the REG_DWORD
// that the machine-state refresh writes, or a REG_QWORD (the driver probe's "VtState" on Windows 7, or a
// value an earlier run left); a REG_DWORD 0xFFFFFFFF reads as -1.
std::string GetHyperVEnableParam();
std::string GetVtEnableParam();
std::string GetMediaChannelParam();
std::string GetCurrentDpi();
std::string GetScreenInch();
std::string GetScreenResolution();
std::string GetMemoryAvailPhys();

// The code of the processor's special instructions: 1 AVX, 10 AVX2, 100 AES, 1000 MOVBE, summed.
int32_t CpuSpecialInstructionCode();

// Text forms of the screen facts: pixels per inch over 96 with two decimals; the diagonal in inches
// with one decimal.
std::string FormatDpiScale(int logical_dpi);
std::string FormatScreenInch(double width_mm, double height_mm);
