/*
 * Gathers the machine facts behind the device identifier from a replaceable set of sources, and
 * turns raw disk data into text. The default sources read network adapters, the first disk and the
 * processor brand through the platform layer. Adapters are ranked by interface type and bus, and
 * GetMacAddress picks one through GetAdaptersMacAddress or falls back to a fixed address.
 * Sources() builds the defaults once, so any replacement must happen before something reads them.
 */
#include "report/fingerprint.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/hex.h"
#include "platform/machine.h"

namespace VxMacID {

namespace {

// Strips whitespace and zero bytes from both ends but keeps inner ones; a string of only spaces
// becomes empty.
std::string TrimText(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c) && c != 0; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Windows ranks an adapter by its bus: a wired PCI card first, then wireless, other wired, the rest.
AdapterInfo FromPlatform(const platform::NetworkAdapter& n) {
  AdapterInfo a;
  a.name = n.name;
  a.address = n.address;
  a.interface_type = n.type;
  // Type 71 ranks 1. Type 6 ranks 0 on PCI, 2 when physical but not PCI, and 3 otherwise. Every
  // other type ranks 3.
  if (n.type == 71) {
    a.rank = 1;
  } else if (n.type == 6) {
    a.rank = n.pci ? 0 : (n.physical ? 2 : 3);
  } else {
    a.rank = 3;
  }
  return a;
}

std::vector<AdapterInfo> MachineAdapters() {
  std::vector<AdapterInfo> out;
  for (const auto& n : platform::ListNetworkAdapters()) out.push_back(FromPlatform(n));
  return out;
}

}  // namespace

// While the choice is all zero, the next adapter replaces it whatever its type, so a leading
// all-zero adapter never wins. Equal ranks keep the earlier adapter. For example, a rank-1 adapter
// followed by a rank-0 Ethernet one picks the Ethernet one, and a later rank-2 Ethernet adapter
// would not replace it.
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

// Uses the adapters source only when one is set; an empty or all-zero list falls back to the fixed
// address.
MacAddress GetMacAddress() {
  auto& src = Sources();
  if (src.adapters) {
    if (auto mac = GetAdaptersMacAddress(src.adapters())) return *mac;
  }
  return MacAddress{0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
}

std::optional<DiskIdentity> ReadDiskIdentity() {
  const auto disk = platform::FirstDiskIdentity();
  if (!disk) return std::nullopt;
  return DiskIdentity{disk->serial, disk->model, disk->firmware};
}

std::string ReadProcessorBrand() { return platform::ProcessorBrandString(); }

FingerprintSources LinuxSources() {
  FingerprintSources s;
  s.adapters = MachineAdapters;
  s.disk = ReadDiskIdentity;
  s.processor_brand = ReadProcessorBrand;
  return s;
}

// Built from LinuxSources on the first call; callers may assign its members through the returned
// reference.
FingerprintSources& Sources() {
  static FingerprintSources sources = LinuxSources();
  return sources;
}

std::string MacToText(const MacAddress& mac) { return base::HexEncode(mac); }

// Reads bytes 2*first_word through 2*last_word+1, so the buffer must hold that many. For example,
// words 10 to 19 give 20 characters before trailing spaces are dropped.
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

// Takes the zero-terminated text starting at `offset`; an offset of 0 or less, or one past the
// end, gives an empty string. It first tries the text as hex pairs, with whitespace read as digit
// 0. It falls back to plain text on a non-hex character, on a decoded byte that is neither zero
// nor printable, or on an odd final character that is neither hex nor space. Plain text must be
// all printable or the result is empty. So "4142" becomes "AB", while "AB-1" stays as it is.
std::string DescriptorStringToText(const std::vector<uint8_t>& d, int offset, bool swap) {
  if (offset <= 0 || static_cast<size_t>(offset) >= d.size()) return {};
  size_t end = static_cast<size_t>(offset);
  while (end < d.size() && d[end] != 0) ++end;
  std::string text(d.begin() + offset, d.begin() + static_cast<long>(end));
  std::string out;
  // Hexadecimal first.
  bool hex_ok = true;
  auto nibble = [](char c, int& v) {
    if (base::HexDigitValue(c) >= 0) {
      v = base::HexDigitValue(c);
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
  // Swaps each pair of characters and drops an odd final one: "BADC" becomes "ABCD", and "abc"
  // becomes "ba".
  if (swap) {
    std::string swapped = out;
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    if (swapped.size() % 2 == 1) swapped.pop_back();  // the last character trades places with the end
    out = swapped;
  }
  return TrimText(out);
}

}  // namespace VxMacID
