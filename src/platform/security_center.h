// What the Windows security center and WLAN service would tell.
//
// Security center: the display names of the antivirus products it knows, from the prefix setting
// "wmi.antivirus_products" (a JSON array of texts). Without the setting the query fails, as it does on a
// machine whose WMI service does not answer; there is no such registry on Linux.
//
// WLAN: the machine's wireless interfaces (/sys/class/net/<if>/wireless), connected when their
// operstate is "up", with the SSID that `iw dev <if> link` reports (run with a deadline). The setting
// "wlan.interfaces" (a JSON array of {"name", "connected", "ssid_hex" or "query_error"}) replaces them
// for tests; "wlan.service_error" (a number) makes opening the service fail with that error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

std::optional<std::vector<std::string>> QueryAntivirusProducts();

struct WlanInterface {
  std::string name;
  bool connected = false;
  uint32_t query_error = 0;  // non-zero when the current connection cannot be queried
  std::string ssid;          // the SSID bytes, as the interface reports them
};

struct WlanResult {
  uint32_t open_error = 0;   // non-zero: the service could not be opened
  uint32_t enum_error = 0;   // non-zero: the interfaces could not be listed
  std::vector<WlanInterface> interfaces;
};

WlanResult QueryWlanInterfaces();

}  // namespace platform
