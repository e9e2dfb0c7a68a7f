// UTF-8 and UTF-16, converted without failing: ill-formed input becomes U+FFFD replacement characters,
// one for each maximal ill-formed subsequence (the Unicode recommended practice). The product's text
// helpers (common/string_util.h) and the layer's own stores of UTF-16 text use these.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Overlong forms, encoded surrogates, code points above U+10FFFF, stray continuation bytes and truncated
// sequences each become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);
// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace platform
