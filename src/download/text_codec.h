// Reply texts to UTF-8: as UTF-8 (ill-formed sequences become U+FFFD), or from the machine's ANSI code
// page. The ANSI code page is the prefix setting "system.ansi_code_page" (a Windows code page number,
// 936 when unset, as the reporting SDK reads it too), as a Windows machine has one per system locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace download {

// Valid UTF-8 of `bytes`, each ill-formed sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);

// The machine's ANSI code page number.
unsigned AnsiCodePage();

// `bytes` in code page `code_page` converted to UTF-8; bytes that the code page does not map become
// U+FFFD. No value when the code page is unknown to this system.
std::optional<std::string> CodePageToUtf8(std::string_view bytes, unsigned code_page);

}  // namespace download
