/*
 * Converts text between UTF-8, UTF-16 and UTF-16 little-endian bytes, formats bytes as upper-case
 * hex, and tests file names. The pointer overloads reduce to the view overloads, and the ANSI
 * forms reduce to the UTF-8 ones.
 */
#include "common/string_util.h"

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf.h"


std::u16string Utf8ToWide(std::string_view utf8) { return base::Utf8ToUtf16(utf8); }

std::u16string Utf8ToWide(const char* data, int32_t length) {
  // A null pointer or a length of 0 or less gives the empty string before any view is built.
  if (data == nullptr || length <= 0) return {};
  return Utf8ToWide(std::string_view(data, static_cast<size_t>(length)));
}

std::string WideToUtf8(std::u16string_view wide) { return base::Utf16ToUtf8(wide); }

std::string WideToUtf8(const char16_t* data, int32_t length) {
  if (data == nullptr || length <= 0) return {};
  return WideToUtf8(std::u16string_view(data, static_cast<size_t>(length)));
}

std::string WideToAnsi(std::u16string_view wide) { return WideToUtf8(wide); }

std::string WideToAnsi(const char16_t* data, int32_t length) { return WideToUtf8(data, length); }

std::string BytesToHexUpper(const void* data, size_t length) {
  return base::HexEncode(data, length, base::HexCase::kUpper);
}

std::string BytesToHexUpper(std::span<const uint8_t> bytes) {
  return BytesToHexUpper(bytes.data(), bytes.size());
}

std::string BytesToHexUpper(std::string_view bytes) { return BytesToHexUpper(bytes.data(), bytes.size()); }

std::string WideToUtf16LeBytes(std::u16string_view wide) {
  // Each code unit becomes two bytes, low byte first: u"A" gives the bytes 0x41 0x00.
  std::string out(wide.size() * 2, '\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    out[2 * i] = static_cast<char>(wide[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(wide[i] >> 8);
  }
  return out;
}

std::u16string Utf16LeBytesToWide(std::string_view bytes) {
  // The integer division drops a trailing odd byte: five bytes give two code units.
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                   (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

// The round trip through UTF-16 is what turns each ill-formed subsequence into U+FFFD.
std::string ToValidUtf8(std::string_view text) { return WideToUtf8(Utf8ToWide(text)); }

bool IsWindowsDeviceName(std::string_view name) {
  // The stem ends at the first dot and loses its trailing blanks: "Con .txt" gives "Con", which
  // matches in any case. "COM0" fails because the digit must be 1 to 9.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() == 3) {
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
      if (base::EqualsIgnoreAsciiCase(stem, device)) return true;
    }
    return false;
  }
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    const std::string_view prefix = stem.substr(0, 3);
    return base::EqualsIgnoreAsciiCase(prefix, "COM") || base::EqualsIgnoreAsciiCase(prefix, "LPT");
  }
  return false;
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return !IsWindowsDeviceName(name);
}
