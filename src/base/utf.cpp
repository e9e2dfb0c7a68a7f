/*
 * Converts between UTF-8 and UTF-16 around one strict decoder: DecodeUtf8 reads one code point or
 * steps over a maximal ill-formed subpart, and validation, sanitising and UTF-16 conversion each
 * loop over it. Encoding goes through AppendUtf8 and, for UTF-16, AppendCodePoint, with U+FFFD
 * standing in for whatever cannot be decoded.
 */
#include "base/utf.h"

namespace base {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendCodePoint(std::u16string& out, char32_t cp) {
  // Code points above the BMP become a surrogate pair; U+1F600 less 0x10000 is 0xF600, giving
  // 0xD83D then 0xDE00.
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

// The byte count follows the code point's range; U+00E9 gives 0xC3 then 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<char32_t> DecodeUtf8(std::string_view utf8, size_t& i) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  const unsigned char b0 = s[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Length of the sequence and the allowed range of its second byte (Unicode table 3-7); this range is
  // what excludes overlong forms, surrogates and code points above U+10FFFF.
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A continuation byte without a lead, C0, C1 or F5..FF.
    ++i;
    return std::nullopt;
  }
  for (size_t j = 1; j < len; ++j) {
    const unsigned char min = (j == 1) ? lo : 0x80;
    const unsigned char max = (j == 1) ? hi : 0xBF;
    // A lead E4 followed by B8 at the end of the input fails at j 2, so `i` moves past both bytes
    // and the caller emits one U+FFFD for them.
    if (i + j >= n || s[i + j] < min || s[i + j] > max) {
      // The maximal subpart (lead plus the valid continuation bytes seen so far) ends here; the
      // offending byte starts over.
      i += j;
      return std::nullopt;
    }
    cp = (cp << 6) | (s[i + j] & 0x3F);
  }
  i += len;
  return cp;
}

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (!DecodeUtf8(bytes, i)) return false;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t start = i;
    if (DecodeUtf8(bytes, i)) {
      out.append(bytes.substr(start, i - start));
    } else {
      AppendUtf8(out, kReplacement);
      // Restarting one byte after the start, not where DecodeUtf8 stopped, gives each byte of a
      // bad span its own U+FFFD, unlike Utf8ToUtf16, which gives one per span.
      i = start + 1;
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // No UTF-8 byte yields more than one UTF-16 unit (four bytes give two), so this reserve is
  // always enough.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const std::optional<char32_t> cp = DecodeUtf8(utf8, i);
    AppendCodePoint(out, cp ? *cp : kReplacement);
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size() * 3 / 2 + 1);
  const size_t n = wide.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = wide[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate is joined only with a following low one; 0xD83D, 0xDE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = U+1F600.
      if (i + 1 < n && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
        const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                            (static_cast<char32_t>(wide[i + 1]) - 0xDC00);
        AppendUtf8(out, cp);
        ++i;
      } else {
        // A high surrogate without its partner becomes U+FFFD and the next unit is read on its
        // own.
        AppendUtf8(out, kReplacement);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace base
