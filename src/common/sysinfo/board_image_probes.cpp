/*
 * Keeps three probe results in process-wide state: the mainboard maker under a mutex, and the disc
 * type and bus type in atomics that readers load without locking. The disc type is kept once it is
 * found; the bus type changes only when QueryImageDiskBusType runs again.
 */
#include "common/sysinfo/board_image_probes.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "platform/drives.h"

namespace {

std::mutex g_vendor_mutex;
std::string g_vendor;
std::atomic<int32_t> g_disc_type{-1};
std::atomic<int32_t> g_bus_type{0};

}  // namespace

void GetBaseBoardVendor() {
  // What the firmware tables give Windows' base-board class as its maker.
  std::ifstream in("/sys/class/dmi/id/board_vendor");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every carriage return, line feed and space is removed, inner spaces too: "Foo Bar\n" becomes
  // "FooBar".
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == ' '; }),
             text.end());
  std::lock_guard<std::mutex> lock(g_vendor_mutex);
  g_vendor = text;
}

std::string BaseBoardVendor() {
  std::lock_guard<std::mutex> lock(g_vendor_mutex);
  return g_vendor;
}

int32_t GetVdiImageDiscType() {
  const int32_t kept = g_disc_type.load();
  if (kept != -1) return kept;
  const std::string key = MultiInst::Instance().GetRegistryKey(kModuleData);
  // A missing value answers 0 without storing it, so a later call reads the registry again.
  if (!HasRegistryQword(key, "VDIImageDiscType")) return 0;
  const int32_t v = static_cast<int32_t>(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "VDIImageDiscType", 0));
  g_disc_type.store(v);
  return v;
}

void QueryImageDiskBusType() {
  const std::string dir = MultiInst::Instance().GetModuleDir(kModuleImage, false);
  int32_t bus = 0;
  // Only a path whose first character is a letter is taken as a drive, and that letter is
  // upper-cased for the lookup. Any other path leaves the bus at 0.
  if (!dir.empty() && std::isalpha(static_cast<unsigned char>(dir[0]))) {
    if (auto facts = platform::GetDriveFacts(static_cast<char>(std::toupper(static_cast<unsigned char>(dir[0]))))) {
      bus = static_cast<int32_t>(facts->volume_bus);
    }
  }
  g_bus_type.store(bus);
}

int32_t GetImageDiskBusType() { return g_bus_type.load(); }
