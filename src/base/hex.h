// Bytes as hexadecimal text, two digits a byte, high half first, and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

enum class HexCase { kLower, kUpper };

// {0x00, 0xAB} -> "00ab" (kLower) or "00AB" (kUpper).
std::string HexEncode(const void* data, size_t length, HexCase letters = HexCase::kLower);
std::string HexEncode(std::span<const uint8_t> bytes, HexCase letters = HexCase::kLower);
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an even number of hexadecimal digits of either case; nullopt for anything else.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace base
