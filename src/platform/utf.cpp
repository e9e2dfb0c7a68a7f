/*
 * Converts text between UTF-8 and UTF-16 without ever failing. Utf8ToUtf16 picks a sequence length
 * from each lead byte and checks each continuation byte against its allowed range. It then writes
 * the code point through AppendCodePoint, as one unit or a surrogate pair. Utf16ToUtf8 joins
 * surrogate pairs and encodes each code point with AppendUtf8.
 */
#include "platform/utf.h"

namespace platform {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Example: U+1F600 becomes 0xF600, giving the high unit 0xD800 + 0x3D = 0xD83D and the low
    // unit 0xDC00 + 0x200 = 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}


}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Example: U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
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

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Each input byte yields at most one UTF-16 unit; a 4-byte sequence yields two.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (Unicode table 3-7); this
    // range is what excludes overlong forms, surrogates and code points above U+10FFFF.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
      // E0 with A0 excludes three-byte forms below U+0800, and ED with 9F excludes the surrogates.
      // Likewise F0 with 90 excludes values below U+10000, and F4 with 8F excludes values above
      // U+10FFFF.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // A continuation byte without a lead, C0, C1 or F5..FF.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = 1;
    bool ok = true;
    for (; j < len; ++j) {
      if (i + j >= n) {
        ok = false;
        break;
      }
      const unsigned char b = s[i + j];
      const unsigned char min = (j == 1) ? lo : 0x80;
      const unsigned char max = (j == 1) ? hi : 0xBF;
      if (b < min || b > max) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      // The maximal subpart (lead plus the valid continuation bytes seen so far) is one U+FFFD; the
      // offending byte starts over.
      out.push_back(kReplacement);
      // Example: E2 82 41 fails at j = 2, so E2 82 becomes one U+FFFD and 41 is then decoded as
      // 'A'. A truncated tail ends with i + j equal to n.
      i += j;
      continue;
    }
    AppendCodePoint(out, cp);
    i += len;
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
      if (i + 1 < n && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                            (static_cast<char32_t>(wide[i + 1]) - 0xDC00);
        AppendUtf8(out, cp);
        ++i;
      } else {
        // The next unit is not consumed, so it is decoded on its own in the following iteration.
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

}  // namespace platform
