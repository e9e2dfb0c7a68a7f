// The text toolkit: ASCII case, Base64, hexadecimal and the UTF-8 step decoder.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/utf.h"

namespace {

TEST(Ascii, ComparesAndMapsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The cases cover empty strings, a length difference, the punctuation next to the letter ranges,
  // non-ASCII bytes and an embedded NUL, which must be compared rather than ending the string.
  const std::vector<Case> cases = {
      {"", "", true},
      {"Global\\Name", "gLOBAL\\name", true},
      {"abc", "abcd", false},
      {"a-z", "A-Z", true},
      {"@[`{", "`{@[", false},  // the neighbours of the letters are not letters
      {"\xC3\xA9", "\xC3\x89", false},  // e acute and E acute: not ASCII, compared as bytes
      {"\xC3\xA9", "\xC3\xA9", true},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::EqualsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;

  EXPECT_TRUE(base::StartsWithIgnoreAsciiCase("\\SystemRoot\\x.sys", "\\systemroot\\"));
  EXPECT_TRUE(base::StartsWithIgnoreAsciiCase("abc", ""));
  EXPECT_FALSE(base::StartsWithIgnoreAsciiCase("ab", "abc"));
  EXPECT_FALSE(base::StartsWithIgnoreAsciiCase("xabc", "abc"));

  // Only A-Z and a-z change; digits, spaces and the bytes of a non-ASCII letter pass through
  // untouched.
  EXPECT_EQ(base::ToLowerAscii("MiXeD 09 \xC3\x89"), "mixed 09 \xC3\x89");
  EXPECT_EQ(base::ToUpperAscii("MiXeD 09 \xC3\xA9"), "MIXED 09 \xC3\xA9");
  // The single-character versions must be usable in constant expressions.
  static_assert(base::ToLowerAscii('Q') == 'q' && base::ToUpperAscii('q') == 'Q' && base::ToLowerAscii('[') == '[');
}

TEST(Base64, EncodesAndDecodesStrictly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  // Every pair is checked in both directions, so encoding and decoding must be exact inverses on
  // these inputs.
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base::Base64Encode(plain), text);
    EXPECT_EQ(base::Base64Decode(text), plain) << text;
  }
  // Rejected: short or surplus padding, data after padding, padding first or between groups, a
  // length not a multiple of four, a character outside the standard alphabet, a trailing newline
  // and the URL-safe characters. Each gives nullopt, not a partial result.
  for (const char* bad : {"Zg=", "Z===", "Zg=v", "Zm9", "Z!9v", "=m9v", "QQ==QQ==", "Zm9v\n", "Zm-_"}) {
    EXPECT_EQ(base::Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(Hex, EncodesInEitherCaseAndDecodesStrictly) {
  const std::string bytes("\x00\x0f\xab\xff", 4);
  EXPECT_EQ(base::HexEncode(bytes), "000fabff");
  EXPECT_EQ(base::HexEncode(bytes, base::HexCase::kUpper), "000FABFF");
  EXPECT_EQ(base::HexEncode(std::string_view()), "");

  // Decoding accepts mixed case but needs whole byte pairs and nothing else. An odd length, a
  // non-hex digit or a leading space gives nullopt, while an empty text decodes to empty bytes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::string()},
      {"000fabff", bytes},
      {"000FaBfF", bytes},
      {"0", std::nullopt},
      {"0g", std::nullopt},
      {" 0", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(base::HexDecode(text), expected) << text;

  // Every byte value is checked against a reference mapping. For 'B' (66), find_first_of in
  // "ABCDEF" matches at 0, so the expected value is 66 - 65 + 10 = 11; a byte in none of the three
  // ranges expects -1.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const std::string one(1, ch);
    const int expected = one.find_first_of("0123456789") == 0   ? c - '0'
                         : one.find_first_of("abcdef") == 0     ? c - 'a' + 10
                         : one.find_first_of("ABCDEF") == 0     ? c - 'A' + 10
                                                                : -1;
    EXPECT_EQ(base::HexDigitValue(ch), expected) << c;
  }
}

// Each case: the bytes, then what the step decoder gives at each step and how far each step goes.
TEST(Utf8Decoder, StepsOverCodePointsAndMaximalIllFormedSubparts) {
  // cp is the decoder's result for one step (nullopt when ill-formed); end is the index the step
  // must leave behind.
  struct Step {
    std::optional<char32_t> cp;
    size_t end;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"ascii", "a", {{U'a', 1}}},
      {"two bytes", "\xC3\xA9", {{U'\u00E9', 2}}},
      {"three bytes", "\xE2\x82\xAC", {{U'\u20AC', 3}}},
      {"four bytes", "\xF0\x9F\x98\x80", {{U'\U0001F600', 4}}},
      {"overlong, two bytes of their own", "\xC0\xAF", {{std::nullopt, 1}, {std::nullopt, 2}}},
      {"encoded surrogate", "\xED\xA0\x80", {{std::nullopt, 1}, {std::nullopt, 2}, {std::nullopt, 3}}},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       {{std::nullopt, 1}, {std::nullopt, 2}, {std::nullopt, 3}, {std::nullopt, 4}}},
      {"truncated: the lead and its valid continuation are one", "\xE2\x82" "a", {{std::nullopt, 2}, {U'a', 3}}},
      {"cut at the end", "\xF0\x9F\x98", {{std::nullopt, 3}}},
      {"stray continuation", "\x80" "b", {{std::nullopt, 1}, {U'b', 2}}},
  };
  for (const auto& c : cases) {
    size_t i = 0;
    for (const auto& step : c.steps) {
      // Stops the case before DecodeUtf8 reads at or past the end when a table lists more steps
      // than the bytes allow.
      ASSERT_LT(i, c.bytes.size()) << c.name;
      EXPECT_EQ(base::DecodeUtf8(c.bytes, i), step.cp) << c.name;
      EXPECT_EQ(i, step.end) << c.name;
    }
    // After the listed steps every byte must have been consumed.
    EXPECT_EQ(i, c.bytes.size()) << c.name;
    // The converter turns each ill-formed step into one U+FFFD.
    EXPECT_EQ(base::Utf8ToUtf16(c.bytes).size(),
              [&] {
                size_t units = 0;
                // The expected UTF-16 length is one unit per step, or two for a code point at or
                // above 0x10000. "four bytes" gives 2; "encoded surrogate", with three ill-formed
                // steps, gives 3.
                for (const auto& step : c.steps) units += step.cp && *step.cp >= 0x10000 ? 2 : 1;
                return units;
              }())
        << c.name;
  }
}

TEST(Utf8, ValidityAndSanitizingFollowTheWellFormedTable) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string sanitized;  // each byte that starts no well-formed sequence becomes U+FFFD
  };
  // U+FFFD encoded as UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"", true, ""},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"abc\xE4\xB8\xAD", true, "abc\xE4\xB8\xAD"},
      {"\xC0\x80", false, r + r},                // overlong
      {"\xED\xA0\x80", false, r + r + r},         // surrogate
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xE0\x9F\x80", false, r + r + r},         // overlong three-byte form
      {"\xE4\xB8", false, r + r},                // cut short: one for each byte
      {"a\xFF" "b", false, "a" + r + "b"},
  };
  // Unlike the step decoder, which takes a truncated lead and its valid continuation as one step,
  // the sanitizer's cut-short case expects one replacement per byte.
  for (const auto& c : cases) {
    EXPECT_EQ(base::IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(base::SanitizeUtf8(c.bytes), c.sanitized) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
