// Texts in the machine's ANSI code page, to UTF-8. A Windows machine has one ANSI code page per system
// locale; here it is the prefix setting "system.ansi_code_page" (a Windows code page number such as 936),
// and UTF-8 (65001) without it, as on a Windows system with the UTF-8 system locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The machine's ANSI code page number.
unsigned AnsiCodePage();

// `bytes` in code page `code_page` converted to UTF-8; bytes that the code page does not map become
// U+FFFD. No value when the code page is unknown to this system.
std::optional<std::string> CodePageToUtf8(std::string_view bytes, unsigned code_page);

}  // namespace platform
