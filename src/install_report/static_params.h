// The machine and installation facts that every event carries unchanged, taken once at start-up:
// processor, memory, system, locale, power, image disk and the product's advertising identifiers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "report/tallyo_client.h"

// What the power probe fills; the caller sets the initial values.
struct PowerStatus {
  bool on_ac = true;
  bool battery_saver = false;
  double battery_level = 1.0;
  double remaining_seconds = 0.0;
  int32_t ac_line_status = 255;
  int32_t power_strategy = 0;  // never filled
  bool has_battery = false;
  std::function<void()> on_change;  // not used here
};

// Fills `status` from the system's power status; when that cannot be read, only the first four fields
// are set (mains, no saver, full, 0 s) and the others keep their initial values.
void GetPowerStatus(PowerStatus& status);

// The processor's vendor name ("Intel", "AMD", "Other", "Unknown") and brand text.
void GetCpuVendorName(std::string& vendor, std::string& model);

// The product's Env value of `kind` (1 to 4) decrypted with the SDK's device id; "" when the value or
// the device id is empty, or when it does not decrypt.
std::string GetDecryptedEnvValue(int32_t kind);

// Adds the 23 static keys (an existing key is overwritten), in their fixed order.
void InitStaticParams(ReportParams& params);
