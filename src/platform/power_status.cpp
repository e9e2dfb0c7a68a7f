/*
 * Answers Windows-style power, memory and processor queries from sysfs, /proc/meminfo and sysconf.
 * GetSystemPowerStatus scans every entry of the power-supply folder and sorts each by its "type"
 * file: line supplies set the on-line state, system batteries are collected, and the first battery
 * collected fills the charge, flags and times. Small helpers read the first line of a file and
 * parse it as a whole integer, giving nothing on any failure. Tests can override the supply folder
 * and the memory answer; one function-local mutex guards both overrides and the reads of them.
 */
#include "platform/power_status.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

// Shared by the folder override and the memory override, so their reads and writes never
// interleave.
std::mutex& TestMutex() {
  static std::mutex m;
  return m;
}
fs::path& SupplyDirOverride() {
  static fs::path dir;
  return dir;
}
// `active` separates "no override" from an override whose answer is nullopt, which makes
// GetAvailablePhysicalBytes report failure.
struct MemoryOverride {
  bool active = false;
  std::optional<uint64_t> bytes;
};
MemoryOverride& MemOverride() {
  static MemoryOverride o;
  return o;
}

fs::path SupplyDir() {
  std::lock_guard<std::mutex> lock(TestMutex());
  return SupplyDirOverride().empty() ? fs::path("/sys/class/power_supply") : SupplyDirOverride();
}

// The first line of a small sysfs file without its line end; empty when unreadable.
std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  // getline already drops the newline; the loop below also strips a trailing CR or spaces, so
  // "Battery \r" compares equal to "Battery".
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<int64_t> ReadNumber(const fs::path& file) {
  const std::string text = ReadLine(file);
  if (text.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used);
    // Rejects partial parses: "85%" stops with used == 2 and gives no value rather than 85.
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

struct Battery {
  std::string status;  // "Charging", "Discharging", "Full", "Not charging", "Unknown"
  std::optional<int64_t> capacity;
  std::optional<int64_t> now, full, rate;  // energy (uWh) and power (uW), or charge (uAh) and current (uA)
};

// Hours of supply turned into seconds: 20000000 uWh at 10000000 uW is 2 h, giving 7200. A negative
// amount, a non-positive rate or a result beyond 32 bits gives all bits set (unknown).
uint32_t Seconds(int64_t amount, int64_t rate) {
  if (amount < 0 || rate <= 0) return 0xFFFFFFFF;
  const double s = static_cast<double>(amount) * 3600.0 / static_cast<double>(rate);
  if (s >= 4294967295.0) return 0xFFFFFFFF;
  return static_cast<uint32_t>(s);
}

}  // namespace

bool GetSystemPowerStatus(SystemPowerStatus* status) {
  if (!status) return false;
  const fs::path dir = SupplyDir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;

  bool have_line_supply = false;
  bool line_online = false;
  std::vector<Battery> batteries;
  // A failed step ends the scan but keeps what was gathered so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    const std::string type = ReadLine(entry / "type");
    if (type == "Mains" || type == "USB" || type == "USB_C" || type == "USB_PD") {
      have_line_supply = true;
      if (ReadNumber(entry / "online").value_or(0) == 1) line_online = true;
    } else if (type == "Battery") {
      if (ReadLine(entry / "scope") == "Device") continue;
      // A missing "present" file counts as present; only an explicit 0 drops the battery.
      if (ReadNumber(entry / "present").value_or(1) == 0) continue;
      Battery b;
      b.status = ReadLine(entry / "status");
      b.capacity = ReadNumber(entry / "capacity");
      // Energy readings are preferred and charge readings are used only when energy_now is absent,
      // so now, full and rate come from the same set and share units.
      if (auto e = ReadNumber(entry / "energy_now")) {
        b.now = e;
        b.full = ReadNumber(entry / "energy_full");
        b.rate = ReadNumber(entry / "power_now");
      } else {
        b.now = ReadNumber(entry / "charge_now");
        b.full = ReadNumber(entry / "charge_full");
        b.rate = ReadNumber(entry / "current_now");
      }
      batteries.push_back(std::move(b));
    }
  }

  SystemPowerStatus s;
  if (have_line_supply) {
    s.ac_line_status = line_online ? 1 : 0;
  } else if (!batteries.empty()) {
    const std::string& st = batteries.front().status;
    if (st == "Discharging") s.ac_line_status = 0;
    else if (st == "Charging" || st == "Full" || st == "Not charging") s.ac_line_status = 1;
  }
  if (batteries.empty()) {
    s.battery_flag = 128;
  } else {
    const Battery& b = batteries.front();
    s.battery_flag = 0;  // a system battery is present, whatever its charge
    // A capacity outside 0 to 100 leaves the percent at 255 and sets no level bit. For example, 50
    // sets neither high nor low, while 4 sets low and critical (2 | 4 = 6).
    if (b.capacity && *b.capacity >= 0 && *b.capacity <= 100) {
      s.battery_life_percent = static_cast<uint8_t>(*b.capacity);
      if (*b.capacity > 66) s.battery_flag |= 1;
      if (*b.capacity < 33) s.battery_flag |= 2;
      if (*b.capacity < 5) s.battery_flag |= 4;
    }
    if (b.status == "Charging") s.battery_flag |= 8;
    // Both times are computed only while discharging; in any other state they stay all bits set.
    if (b.status == "Discharging" && b.now && b.rate) s.battery_life_time = Seconds(*b.now, *b.rate);
    if (b.full && b.rate && b.status == "Discharging") s.battery_full_life_time = Seconds(*b.full, *b.rate);
  }
  *status = s;
  return true;
}

void SetPowerSupplyDirForTesting(const fs::path& dir) {
  std::lock_guard<std::mutex> lock(TestMutex());
  SupplyDirOverride() = dir;
}

std::optional<uint64_t> GetAvailablePhysicalBytes() {
  {
    std::lock_guard<std::mutex> lock(TestMutex());
    // An active override answers even when it holds nullopt, without reading /proc/meminfo.
    if (MemOverride().active) return MemOverride().bytes;
  }
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // The value is in kB and follows the 13-character label: "MemAvailable:  8000 kB" yields 8000
    // * 1024 = 8192000 bytes.
    if (line.rfind("MemAvailable:", 0) == 0) {
      std::istringstream fields(line.substr(13));
      uint64_t kb = 0;
      if (fields >> kb) return kb * 1024;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void SetAvailableMemoryForTesting(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(TestMutex());
  MemOverride() = {true, bytes};
}

void ResetAvailableMemoryForTesting() {
  std::lock_guard<std::mutex> lock(TestMutex());
  MemOverride() = {};
}

uint32_t GetActiveProcessorCount() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on error; that and 0 both become 0.
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t GetConfiguredProcessorCount() {
  const long n = ::sysconf(_SC_NPROCESSORS_CONF);
  // Unlike the online count, an unknown configured count becomes 1 rather than 0.
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

// Empty when the file is missing or unreadable, through ReadLine.
std::string GetFirmwareSystemManufacturer() { return ReadLine("/sys/class/dmi/id/sys_vendor"); }

}  // namespace platform
