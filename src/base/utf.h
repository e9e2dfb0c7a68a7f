// UTF-8 and UTF-16, converted without failing: ill-formed input becomes U+FFFD replacement characters,
// one for each maximal ill-formed subsequence (the Unicode recommended practice). The product's text
// helpers (common/string_util.h) and the layer's own stores of UTF-16 text use these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Overlong forms, encoded surrogates, code points above U+10FFFF, stray continuation bytes and truncated
// sequences each become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);
// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// Decodes the code point that starts at byte `i` and moves `i` past it. For an ill-formed sequence it
// gives nullopt and moves `i` past the maximal ill-formed subsequence (at least one byte), the span that
// `Utf8ToUtf16` turns into one U+FFFD. `i` must be below `utf8.size()`.
std::optional<char32_t> DecodeUtf8(std::string_view utf8, size_t& i);

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut.
bool IsValidUtf8(std::string_view bytes);

// `bytes` with each byte that does not start a well-formed sequence replaced by U+FFFD, one for each
// such byte (so "\xE4\xB8" gives two). Well-formed text comes back unchanged.
std::string SanitizeUtf8(std::string_view bytes);

}  // namespace base
