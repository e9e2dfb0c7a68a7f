// Two machine facts of the install event reports: the security-software type (one number whose decimal
// digits name the known security products found; measured by the store client, read here) and the SSID
// of the connected wireless LAN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The recorded security-software type; 0 when none is recorded.
int32_t GetSecuritySoftwareType();
// The display names of the installed antivirus products; no value when the query failed.
std::optional<std::vector<std::string>> QueryAntivirusDisplayNames();
// The sum of the codes of the known products among the display names.
int32_t SecuritySoftwareCode(const std::vector<std::string>& display_names);
// Measures and records the type. A failed query records nothing.
void ClassifySecuritySoftware();
// The running executable's file name contains `name`, ignoring ASCII case.
bool IsRunningExecutable(const std::string& name);
// SSID of the connected wireless LAN; empty when there is none or the service cannot tell.
std::string WifiSsid();

void ResetSecuritySoftwareCacheForTesting();
