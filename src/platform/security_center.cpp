/*
 * Answers the security-center and WLAN queries on Linux. The antivirus list comes only from a JSON
 * prefix setting. WLAN interfaces come from settings when these are present, and otherwise from
 * sysfs and the iw tool. QueryWlanInterfaces looks for a planted service error first, then for a
 * planted interface list, and only then at the live machine. IwSsid runs iw as a child with its
 * stdout on a pipe and reads under a five-second deadline.
 */
#include "platform/security_center.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/prefix.h"
#include "platform/process_start.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Turns each pair of hex digits into one byte, so "4142" gives "AB". An odd length, or a pair
// sscanf cannot read as hex, gives no value. An empty input gives an empty string.
std::optional<std::string> HexBytes(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// The SSID line of `iw dev <name> link`: "\tSSID: <name>".
std::optional<std::string> IwSsid(const std::string& name) {
  // The wlan.iw setting can move the program. Without it no SSID can be learned, which the caller
  // records as a query error.
  const fs::path iw = GetSetting("wlan.iw", "/usr/sbin/iw");
  std::error_code ec;
  if (!fs::exists(iw, ec)) return std::nullopt;
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of unrelated children. Closing the parent's write end right
  // after the start lets read return 0 once no writer remains.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  StartOptions options;
  options.stdout_fd = fds[1];
  const std::vector<std::string> argv = {iw.string(), "dev", name, "link"};
  StartResult started = StartHostProgram(iw, argv, options);
  ::close(fds[1]);
  std::string out;
  if (started.error == kErrorSuccess) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      // Each poll waits only for what is left of the deadline. A timeout, a poll error, end of
      // file, a read error or more than 64 KiB of output ends the reading.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > 65536) break;
    }
    // A child that has not exited by the time reading stops is terminated rather than waited for.
    if (started.process.Wait(std::chrono::milliseconds(0)) != kWaitObject0) started.process.Terminate(1);
  }
  ::close(fds[0]);
  // A failed start gives no value. A run whose output has no SSID line gives an empty string,
  // which the caller stores as a connected interface without SSID.
  if (started.error != kErrorSuccess) return std::nullopt;
  const size_t pos = out.find("SSID: ");
  if (pos == std::string::npos) return std::string();
  const size_t end = out.find('\n', pos);
  // Takes the text after "SSID: " up to the newline or the end, e.g. "\tSSID: home\n" gives
  // "home".
  return out.substr(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6);
}

}  // namespace

// A missing setting, unparsable JSON or a non-array gives no value, while [] gives an empty list.
// Entries that are not strings are skipped.
std::optional<std::vector<std::string>> QueryAntivirusProducts() {
  auto setting = GetSetting("wmi.antivirus_products");
  if (!setting) return std::nullopt;
  auto j = nlohmann::json::parse(*setting, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : j) {
    if (e.is_string()) names.push_back(e.get<std::string>());
  }
  return names;
}

WlanResult QueryWlanInterfaces() {
  WlanResult r;
  // A non-zero wlan.service_error takes precedence over everything else and comes back as the open
  // error with no interfaces.
  if (long long e = GetSettingInt("wlan.service_error", 0); e != 0) {
    r.open_error = static_cast<uint32_t>(e);
    return r;
  }
  if (auto setting = GetSetting("wlan.interfaces")) {
    auto j = nlohmann::json::parse(*setting, nullptr, false);
    if (j.is_discarded() || !j.is_array()) {
      r.enum_error = 13;  // ERROR_INVALID_DATA
      return r;
    }
    for (const auto& e : j) {
      // Entries that are not objects are dropped and missing fields take defaults. An ssid_hex
      // that does not decode leaves the SSID empty.
      if (!e.is_object()) continue;
      WlanInterface i;
      i.name = e.value("name", "");
      i.connected = e.value("connected", false);
      i.query_error = e.value("query_error", 0u);
      if (auto ssid = HexBytes(e.value("ssid_hex", ""))) i.ssid = *ssid;
      r.interfaces.push_back(std::move(i));
    }
    return r;
  }
  std::error_code ec;
  std::vector<std::string> names;
  // An unreadable /sys/class/net ends the listing silently, giving no interfaces rather than an
  // error.
  for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::exists(it->path() / "wireless")) names.push_back(it->path().filename().string());
  }
  // Sorting makes the order independent of directory iteration.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    WlanInterface i;
    i.name = name;
    std::ifstream state("/sys/class/net/" + name + "/operstate");
    std::string s;
    state >> s;
    // Only the exact operstate word "up" counts as connected. A missing file leaves the word
    // empty.
    i.connected = s == "up";
    if (i.connected) {
      auto ssid = IwSsid(name);
      if (ssid) {
        i.ssid = *ssid;
      } else {
        i.query_error = 50;  // ERROR_NOT_SUPPORTED: nothing here can tell
      }
    }
    r.interfaces.push_back(std::move(i));
  }
  return r;
}

}  // namespace platform
