/*
 * Encoding writes two digits per byte into a preallocated string from the chosen digit table, and
 * the span and string_view overloads forward to the pointer form. Decoding pairs digits through
 * HexDigitValue and fails on an odd length or any non-digit.
 */
#include "base/hex.h"

namespace base {

std::string HexEncode(const void* data, size_t length, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(length * 2, '\0');
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0xAB gives "ab" then nothing is appended.
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0F];
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes, HexCase letters) {
  return HexEncode(bytes.data(), bytes.size(), letters);
}

std::string HexEncode(std::string_view bytes, HexCase letters) {
  return HexEncode(bytes.data(), bytes.size(), letters);
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(text[2 * i]);
    const int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace base
