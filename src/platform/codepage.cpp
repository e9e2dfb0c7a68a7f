/*
 * Converts text in an ANSI code page to UTF-8. The code page number comes from a prefix setting,
 * with 65001 as the fallback. Text in 65001 is only sanitized. Any other page goes through iconv
 * under the name "CP<number>", in 4096-byte chunks, and each byte it cannot convert becomes
 * U+FFFD.
 */
#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <string>

#include "base/utf.h"
#include "platform/prefix.h"

namespace platform {

namespace {

constexpr const char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

unsigned AnsiCodePage() {
  const long long cp = GetSettingInt("system.ansi_code_page", 65001);
  // A setting outside 1..65535, such as 0 or 70000, gives 65001.
  return cp > 0 && cp < 65536 ? static_cast<unsigned>(cp) : 65001;
}

std::optional<std::string> CodePageToUtf8(std::string_view bytes, unsigned code_page) {
  if (code_page == 65001) return base::SanitizeUtf8(bytes);
  std::string name = "CP" + std::to_string(code_page);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof(buffer);
    std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (r == static_cast<std::size_t>(-1)) {
      // E2BIG only means the chunk buffer is full; its output is already appended, so the loop
      // goes on with the rest.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a cut sequence at the end): one byte becomes a replacement character.
      out += kReplacement;
      ++in;
      --in_left;
      // Resets the converter's shift state, so the byte after a skipped one starts fresh.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace platform
