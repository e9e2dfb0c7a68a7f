// ASCII letter case. Only the 26 letters of each case change; every other byte, UTF-8 sequences included,
// is left as it is, whatever the process locale says.
#pragma once

#include <string>
#include <string_view>

namespace base {

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);

// True when both texts have the same length and differ at most in the case of ASCII letters.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
// True when `text` begins with `prefix`, compared as `EqualsIgnoreAsciiCase` does.
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);

}  // namespace base
