#include "report/fingerprint.h"

#include <cpuid.h>
#include <net/if_arp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace VxMacID {
namespace fs = std::filesystem;

namespace {

std::string ReadSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s;
  char buf[4096];
  in.read(buf, sizeof buf);
  s.assign(buf, static_cast<size_t>(in.gcount()));
  return s;
}

std::string TrimText(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c) && c != 0; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::optional<MacAddress> ParseMac(const std::string& text) {
  MacAddress mac{};
  unsigned v[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return std::nullopt;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return mac;
}

// The adapters of /sys/class/net in the order of their interface index.
std::vector<AdapterInfo> LinuxAdapters() {
  std::map<long, AdapterInfo> by_index;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    fs::path dir = entry.path();
    AdapterInfo a;
    a.name = dir.filename().string();
    long arp_type = std::strtol(ReadSmallFile(dir / "type").c_str(), nullptr, 10);
    if (arp_type == ARPHRD_LOOPBACK) continue;
    auto mac = ParseMac(TrimText(ReadSmallFile(dir / "address")));
    if (!mac) continue;
    a.address = *mac;
    bool wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    std::error_code link_ec;
    std::string device = fs::read_symlink(dir / "device", link_ec).string();
    bool physical = !link_ec;
    bool pci = physical && fs::canonical(dir / "device", link_ec).string().find("/pci") != std::string::npos;
    if (wireless) {
      a.interface_type = 71;
      a.rank = 1;
    } else if (arp_type == ARPHRD_ETHER) {
      a.interface_type = 6;
      a.rank = pci ? 0 : (physical ? 2 : 3);
    } else if (arp_type == ARPHRD_PPP) {
      a.interface_type = 23;
      a.rank = 3;
    } else {
      a.interface_type = 1;
      a.rank = 3;
    }
    long index = std::strtol(ReadSmallFile(dir / "ifindex").c_str(), nullptr, 10);
    by_index.emplace(index, a);
  }
  std::vector<AdapterInfo> out;
  for (auto& [i, a] : by_index) out.push_back(a);
  return out;
}

bool IsDiskName(const std::string& n) {
  for (const char* skip : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"}) {
    if (n.rfind(skip, 0) == 0) return false;
  }
  return true;
}

}  // namespace

std::optional<MacAddress> GetAdaptersMacAddress(const std::vector<AdapterInfo>& adapters) {
  MacAddress choice{};
  int choice_rank = 3;
  auto zero = [](const MacAddress& m) { return std::all_of(m.begin(), m.end(), [](uint8_t b) { return b == 0; }); };
  for (const auto& a : adapters) {
    if (zero(choice)) {
      choice = a.address;
      choice_rank = a.rank;
    } else if ((a.interface_type == 6 || a.interface_type == 23) && a.rank < choice_rank) {
      choice = a.address;
      choice_rank = a.rank;
    }
  }
  if (zero(choice)) return std::nullopt;
  return choice;
}

MacAddress GetMacAddress() {
  auto& src = Sources();
  if (src.adapters) {
    if (auto mac = GetAdaptersMacAddress(src.adapters())) return *mac;
  }
  return MacAddress{0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
}

std::optional<DiskIdentity> ReadDiskIdentity() {
  // The block devices in name order; the first whose serial can be read answers.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    std::string n = entry.path().filename().string();
    if (IsDiskName(n)) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    fs::path dev = fs::path("/sys/block") / n / "device";
    std::string serial = TrimText(ReadSmallFile(dev / "serial"));
    if (serial.empty()) {
      std::string vpd = ReadSmallFile(dev / "vpd_pg80");  // unit serial number page
      if (vpd.size() > 4) serial = TrimText(vpd.substr(4));
    }
    if (serial.empty()) continue;
    DiskIdentity id;
    id.serial = serial;
    id.model = TrimText(ReadSmallFile(dev / "model"));
    id.firmware = TrimText(ReadSmallFile(dev / "firmware_rev"));
    if (id.firmware.empty()) id.firmware = TrimText(ReadSmallFile(dev / "rev"));
    return id;
  }
  return std::nullopt;
}

std::string ReadProcessorBrand() {
  char brand[49] = {};
#if defined(__x86_64__) || defined(__i386__)
  for (unsigned i = 0; i < 3; ++i) {
    unsigned regs[4] = {};
    __cpuid_count(0x80000002u + i, 0, regs[0], regs[1], regs[2], regs[3]);
    std::memcpy(brand + 16 * i, regs, 16);
  }
#endif
  return std::string(brand, strnlen(brand, 48));
}

FingerprintSources LinuxSources() {
  FingerprintSources s;
  s.adapters = LinuxAdapters;
  s.disk = ReadDiskIdentity;
  s.processor_brand = ReadProcessorBrand;
  return s;
}

FingerprintSources& Sources() {
  static FingerprintSources sources = LinuxSources();
  return sources;
}

std::string MacToText(const MacAddress& mac) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : mac) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

std::string IdentifyWordsToText(const uint8_t* identify, int first_word, int last_word) {
  std::string s;
  for (int w = first_word; w <= last_word; ++w) {
    // Words are little-endian in the buffer; the first character of each is its high byte.
    s.push_back(static_cast<char>(identify[2 * w + 1]));
    s.push_back(static_cast<char>(identify[2 * w]));
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string DescriptorStringToText(const std::vector<uint8_t>& d, int offset, bool swap) {
  if (offset <= 0 || static_cast<size_t>(offset) >= d.size()) return {};
  size_t end = static_cast<size_t>(offset);
  while (end < d.size() && d[end] != 0) ++end;
  std::string text(d.begin() + offset, d.begin() + static_cast<long>(end));
  std::string out;
  // Hexadecimal first.
  bool hex_ok = true;
  auto nibble = [](char c, int& v) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
      return true;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      v = 0;
      return true;
    }
    return false;
  };
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi, lo;
    if (!nibble(text[i], hi) || !nibble(text[i + 1], lo)) {
      hex_ok = false;
      break;
    }
    unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
    if (b != 0 && !std::isprint(b)) {
      hex_ok = false;
      break;
    }
    out.push_back(static_cast<char>(b));
  }
  if (hex_ok && text.size() % 2 == 1 && !std::isxdigit(static_cast<unsigned char>(text.back())) &&
      !std::isspace(static_cast<unsigned char>(text.back()))) {
    hex_ok = false;
  }
  if (!hex_ok) {
    out.clear();
    for (char c : text) {
      if (!std::isprint(static_cast<unsigned char>(c))) return {};
      out.push_back(c);
    }
  }
  // Cut at an embedded zero (a decoded zero byte ends the text).
  size_t zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  if (swap) {
    std::string swapped = out;
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    if (swapped.size() % 2 == 1) swapped.pop_back();  // the last character trades places with the end
    out = swapped;
  }
  return TrimText(out);
}

}  // namespace VxMacID
