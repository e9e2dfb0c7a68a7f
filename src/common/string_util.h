// Text conversions between the UTF-8 text kept inside the product and the UTF-16 text of the Windows
// boundary (registry names and values, window texts, hashes of wide text), and a hexadecimal formatter
// for digests.
//
// The conversions never fail loudly: ill-formed input becomes U+FFFD replacement characters, one for
// each maximal ill-formed subsequence (the Unicode recommended practice), so that a stray byte costs one
// character and never swallows the text after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// UTF-8 -> UTF-16. Overlong forms, encoded surrogates, code points above U+10FFFF, stray continuation
// bytes and truncated sequences each become U+FFFD.
std::u16string Utf8ToWide(std::string_view utf8);
// The same for a pointer and a signed length in bytes; a length of 0 or less gives the empty string.
std::u16string Utf8ToWide(const char* data, int32_t length);

// UTF-16 -> UTF-8. A lone surrogate (high without low, or low without high) becomes U+FFFD.
std::string WideToUtf8(std::u16string_view wide);
std::string WideToUtf8(const char16_t* data, int32_t length);

// UTF-16 -> the system's ANSI code page. The ANSI code page of this machine is UTF-8 (as on a Windows
// system with the UTF-8 system locale), so this is `WideToUtf8`.
std::string WideToAnsi(std::u16string_view wide);
std::string WideToAnsi(const char16_t* data, int32_t length);

// Each byte as two characters of "0123456789ABCDEF", high half first: {0x00, 0xAB} -> "00AB".
std::string BytesToHexUpper(std::span<const uint8_t> bytes);
std::string BytesToHexUpper(std::string_view bytes);
std::string BytesToHexUpper(const void* data, size_t length);

// UTF-16 text as its little-endian bytes (no terminator added), and back. `Utf16LeBytesToWide` ignores a
// trailing odd byte.
std::string WideToUtf16LeBytes(std::u16string_view wide);
std::u16string Utf16LeBytesToWide(std::string_view bytes);

// Text from outside the process (command-line arguments) made valid UTF-8: each maximal ill-formed
// subsequence becomes U+FFFD, as in `Utf8ToWide`; valid text comes back unchanged.
std::string ToValidUtf8(std::string_view text);

// Whether a file name names a Windows device ("CON", "PRN", "AUX", "NUL", "COM1" to "COM9", "LPT1" to
// "LPT9"), in any case, with or without an extension and trailing blanks before it ("nul.7z", "Con .txt").
bool IsWindowsDeviceName(std::string_view name);

// A plain file name: [A-Za-z0-9._-]+, neither "." nor "..", naming no device. Such a name stays one
// entry of the folder it is joined to, on Windows as here.
bool IsPlainFileName(std::string_view name);
