/*
 * Unit tests for the text helpers: UTF-8 and UTF-16 conversion in both directions, upper-case hex
 * formatting, UTF-16LE byte packing, file-name checks and UTF-8 repair. Each table-driven test
 * walks its cases and attaches the case name to any failure, so one bad row does not hide the
 * others. The round-trip test builds every Unicode scalar value and encodes surrogate pairs by
 * hand, so it checks the converters against an independent encoder. The tests share no state; each
 * one calls a helper with fixed input and compares the result with the expected output.
 */
#include "common/string_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One conversion case holding the same text as UTF-8 bytes and as UTF-16 units. Utf8ToWide takes
// the UTF-8 side as input and WideToUtf8 takes the UTF-16 side, so in each test the other side is
// only the expected output and need not convert back.
struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string wide;
};

// Ill-formed sequences: one U+FFFD per maximal ill-formed subpart, the text around it intact.
TEST(Utf8ToWide, ConvertsWellFormedAndReplacesIllFormedSequences) {
  // In the overlong and surrogate rows, each byte becomes its own U+FFFD because the byte after
  // the lead is already outside the range that lead allows. A sequence cut short after valid bytes
  // gives a single replacement: E4 B8 followed by 'z' gives one U+FFFD and then 'z'.
  const std::vector<Utf8Case> cases = {
      {"ascii", "abc", u"abc"},
      {"two byte", "\xC3\xA9", u"\u00E9"},
      {"three byte", "\xE4\xB8\xAD", u"\u4E2D"},
      {"four byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"overlong slash C0", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four byte", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded low surrogate", "x\xED\xBF\xBFy", u"x\uFFFD\uFFFD\uFFFDy"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F5 lead", "\xF5\x80", u"\uFFFD\uFFFD"},
      {"FF byte", "\xFF", u"\uFFFD"},
      {"truncated two byte at end", "ab\xC3", u"ab\uFFFD"},
      {"truncated three byte at end", "\xE4\xB8", u"\uFFFD"},
      {"truncated four byte at end", "\xF0\x9F\x98", u"\uFFFD"},
      {"truncated then ascii", "\xE4\xB8z", u"\uFFFDz"},
      {"truncated then valid", "\xF0\x9F\xC3\xA9", u"\uFFFD\u00E9"},
  };
  for (const auto& c : cases) {
    // Streaming the case name into the failure message shows which row failed.
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.name;
  }
}

// A negative or zero length gives empty text, and a shorter length converts just that prefix, so
// no terminator is read. A null pointer gives empty text even when the length is positive.
TEST(Utf8ToWide, PointerAndLengthForm) {
  EXPECT_EQ(Utf8ToWide("abc", -1), u"");
  EXPECT_EQ(Utf8ToWide("abc", 0), u"");
  EXPECT_EQ(Utf8ToWide("abc", 2), u"ab");  // no terminator needed
  EXPECT_EQ(Utf8ToWide(nullptr, 5), u"");
}

// Here the UTF-16 side is the input. Each surrogate that is not a high unit followed by a low one
// becomes EF BF BD, the UTF-8 form of U+FFFD. In the row with two highs and then a low, the first
// high is replaced and the second high pairs with the low to form the four-byte character.
TEST(WideToUtf8, ConvertsPairsAndReplacesLoneSurrogates) {
  const std::vector<Utf8Case> cases = {
      {"ascii", "abc", u"abc"},
      {"bmp", "\xE4\xB8\xAD\xC3\xA9", u"\u4E2D\u00E9"},
      {"pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone high at end", "a\xEF\xBF\xBD", std::u16string(u"a") + char16_t(0xD83D)},
      {"lone high before text", "\xEF\xBF\xBDz", std::u16string(1, char16_t(0xD83D)) + u"z"},
      {"lone low", "\xEF\xBF\xBD", std::u16string(1, char16_t(0xDE00))},
      {"low then high", "\xEF\xBF\xBD\xEF\xBF\xBD", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}},
      {"two highs then low", "\xEF\xBF\xBD\xF0\x9F\x98\x80",
       std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.name;
    // WideToAnsi is held to the same UTF-8 bytes, so in this build it must encode as UTF-8.
    EXPECT_EQ(WideToAnsi(c.wide), c.utf8) << c.name;
  }
  // The pointer-and-length form gives empty output for a negative length and converts only the
  // first unit for length 1.
  EXPECT_EQ(WideToUtf8(u"abc", -3), "");
  EXPECT_EQ(WideToUtf8(u"abc", 1), "a");
}

TEST(TextConversion, EveryScalarValueRoundTrips) {
  std::u16string all;
  // Walks U+0000 to U+10FFFF in order and skips U+D800 to U+DFFF, because those values are not
  // scalar values and could not survive the round trip.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all.push_back(static_cast<char16_t>(cp));
    } else {
      // Above U+FFFF the value minus 0x10000 is split into a top 10 bits and a low 10 bits. For
      // U+1F600 the difference is 0xF600, which gives 0xD83D and 0xDE00, the same pair used in the
      // WideToUtf8 cases.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  EXPECT_EQ(Utf8ToWide(WideToUtf8(all)), all);
}

// Each byte becomes two upper-case hex digits with the high nibble first. Both the span and
// string_view forms are tested, and empty input gives an empty string.
TEST(BytesToHexUpper, FormatsHighHalfFirst) {
  const uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(BytesToHexUpper(std::span<const uint8_t>(bytes)), "00AB");
  EXPECT_EQ(BytesToHexUpper(std::string_view("\x01\xff\x7f", 3)), "01FF7F");
  EXPECT_EQ(BytesToHexUpper(std::string_view()), "");
}

TEST(Utf16LeBytes, RoundTripAndOddByte) {
  const std::u16string text = u"A\u4E2D";
  const std::string bytes = WideToUtf16LeBytes(text);
  // Each unit is packed low byte first, so 'A' becomes 41 00 and U+4E2D becomes 2D 4E.
  EXPECT_EQ(bytes, std::string("A\0\x2D\x4E", 4));
  EXPECT_EQ(Utf16LeBytesToWide(bytes), text);
  // A trailing odd byte cannot form a unit and is dropped when unpacking.
  EXPECT_EQ(Utf16LeBytesToWide(bytes + "x"), text);
}

}  // namespace

namespace {

// Names that become one folder entry on Windows as here; separators, dot names, bytes outside the set
// and the names Windows keeps for its devices (with or without an extension) do not.
TEST(PlainFileName, AcceptsOnlyNamesThatStayOneEntry) {
  // plain is the expected IsPlainFileName result and device the expected IsWindowsDeviceName
  // result. Device names match in any case and with any extension, even after a trailing blank.
  // Near misses such as COM0, COM10, CONSOLE and NULL are ordinary names.
  const struct {
    std::string name;
    bool plain;
    bool device;
  } cases[] = {
      {"com.example.demo", true, false},
      {"QuenlixStore", true, false},
      {"v1.2_x-y", true, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"..\\evil", false, false},
      {"a/b", false, false},
      {"a b", false, false},
      {"\xFF", false, false},
      {"CON", false, true},
      {"con", false, true},
      {"NUL.7z", false, true},
      {"aux.tar.gz", false, true},
      {"Prn", false, true},
      {"COM1", false, true},
      {"lpt9.txt", false, true},
      {"CON .txt", false, true},
      {"COM0", true, false},
      {"COM10", true, false},
      {"CONSOLE", true, false},
      {"com.con", true, false},
      {"NULL", true, false},
  };
  for (const auto& c : cases) {
    // Tags both expectations of the row with the name being tested.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPlainFileName(c.name), c.plain);
    EXPECT_EQ(IsWindowsDeviceName(c.name), c.device);
  }
}

// Valid UTF-8 passes through unchanged. A stray FF byte, or a lead byte cut off at the end,
// becomes EF BF BD.
TEST(ToValidUtf8, KeepsValidTextAndReplacesIllFormedBytes) {
  EXPECT_EQ(ToValidUtf8("com.example \xC3\xA9"), "com.example \xC3\xA9");
  EXPECT_EQ(ToValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToValidUtf8("\xC3"), "\xEF\xBF\xBD");  // truncated at the end
  EXPECT_EQ(ToValidUtf8(""), "");
}

}  // namespace
