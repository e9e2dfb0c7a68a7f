/*
 * Checks argument quoting, option-line building, string replacement and URL query parsing.
 * QuoteArgument and BuildCommandLine are held to fixed strings and then to
 * platform::CommandLineToArgv on random values, so quoting here and splitting there must stay
 * inverse to each other. ParseUrlQuery is held to fixed cases, to two regular expressions over
 * random links, and to very large input.
 */
#include "common/cmdline_util.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "common/string_util.h"
#include "platform/command_line_rules.h"

namespace {

TEST(QuoteArgument, QuotesByTheStandardRules) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", "\"\" "},
      {"1", "\"1\" "},
      {R"(C:\a b)", R"("C:\a b" )"},
      {R"(C:\dir\)", R"("C:\dir\\" )"},
      {R"(\\server\share)", R"("\\server\share" )"},
      {R"({"k":"v"})", R"("{\"k\":\"v\"}" )"},
      {R"({"p":"C:\\x\\"})", R"("{\"p\":\"C:\\x\\\\\"}" )"},
      {R"(a\\"b)", R"("a\\\\\"b" )"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArgument(c.value), c.quoted) << c.value;
    // The wide variant must give the same text on the UTF-16 form of each case.
    EXPECT_EQ(QuoteArgumentW(Utf8ToWide(c.value)), Utf8ToWide(c.quoted)) << c.value;
  }
}

TEST(BuildCommandLine, NamesInOrderValuesQuoted) {
  EXPECT_EQ(BuildCommandLine({}), "");
  // Options come out in name order, a before b although b was given first, each as --name then its
  // quoted value; an empty value still yields "".
  EXPECT_EQ(BuildCommandLine({{"b", "1"}, {"a", "x"}}), "--a \"x\" --b \"1\" ");
  EXPECT_EQ(BuildCommandLine({{"install", "1"}, {"no-create-service", ""}}),
            "--install \"1\" --no-create-service \"\" ");
  EXPECT_EQ(BuildCommandLineW({{u"from", u"1002"}, {u"pseudo-protocol", u"q://open?a=1"}}),
            u"--from \"1002\" --pseudo-protocol \"q://open?a=1\" ");
}

// Whatever the values, the receiving program splits the built line back into the same words.
TEST(BuildCommandLine, AnyValueSurvivesTheSplitter) {
  // A fixed seed makes any failing round repeat.
  std::mt19937 rng(2024);
  const std::string specials = "\\\" \t\n{}:,";
  for (int round = 0; round < 2000; ++round) {
    std::map<std::string, std::string> options;
    const int count = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < count; ++k) {
      std::string value;
      for (int n = static_cast<int>(rng() % 20); n > 0; --n) {
        // Two draws in three come from specials; the rest may be any byte value.
        value.push_back(rng() % 3 ? specials[rng() % specials.size()] : static_cast<char>(rng() % 256));
      }
      // Backslashes at the end of a value are the case that needs doubling before the closing
      // quote.
      if (round % 7 == 0) value += std::string(rng() % 5, '\\');  // trailing backslashes
      options["opt" + std::to_string(k)] = value;
    }
    // The program path has a space, so it is quoted by hand and must come back as the first word.
    const std::string line = "\"C:\\Program Files\\Quenlix\\setup.exe\" " + BuildCommandLine(options);
    std::vector<std::string> expected{"C:\\Program Files\\Quenlix\\setup.exe"};
    // Walking the std::map yields names in sorted order, the order BuildCommandLine writes them.
    for (const auto& [name, value] : options) {
      expected.push_back("--" + name);
      expected.push_back(value);
    }
    ASSERT_EQ(platform::CommandLineToArgv(line), expected) << line;
  }
  // Paths and JSON keep their size at every hand-over.
  const std::string json = R"({"install_dir":"C:\\Program Files\\Quenlix\\","name":"a \"b\""})";
  std::string value = json;
  // Three rounds of building and splitting must leave the value as it was, so no escaping piles up
  // from one round to the next; each split gives p, --from-source and the value.
  for (int hop = 0; hop < 3; ++hop) {
    auto argv = platform::CommandLineToArgv("p " + BuildCommandLine({{"from-source", value}}));
    ASSERT_EQ(argv.size(), 3u);
    value = argv[2];
  }
  EXPECT_EQ(value, json);
}

TEST(ReplaceAll, ReplacesWithoutSearchingTheInsertedText) {
  EXPECT_EQ(ReplaceAll("a.b.c", ".", ".."), "a..b..c");
  // Scanning resumes after each inserted text, so each original a is replaced once and the
  // inserted b is never searched.
  EXPECT_EQ(ReplaceAll("aaa", "a", "ba"), "bababa");
  EXPECT_EQ(ReplaceAll("xyx", "x", ""), "y");
  EXPECT_EQ(ReplaceAll("abc", "", "z"), "abc");
  EXPECT_EQ(ReplaceAllW(u"{id}/{id}", u"{id}", u"7"), u"7/7");
  EXPECT_TRUE(StartsWith(u"--mode", u"--"));
  EXPECT_TRUE(StartsWith(u"x", u""));
  EXPECT_FALSE(StartsWith(u"-", u"--"));
  EXPECT_TRUE(StartsWith(std::string_view("quenlix://"), std::string_view("quenlix:")));
}

TEST(ParseUrlQuery, BaseAndParameters) {
  struct Case {
    std::string link;
    std::string base;
    std::unordered_map<std::string, std::string> params;
  };
  // The base is everything before the last ? on its line; a repeated key keeps its last value, a
  // part without = is dropped, the last = splits a=b=c, nothing is percent-decoded, and a line
  // break ends the base.
  const std::vector<Case> cases = {
      {"scheme://open?rid=7&app=9", "scheme://open", {{"rid", "7"}, {"app", "9"}}},
      {"s://p?a=1&a=2", "s://p", {{"a", "2"}}},
      {"s://p?flag&a=1", "s://p", {{"a", "1"}}},
      {"s://p?a=", "s://p", {{"a", ""}}},
      {"s://p?a=b=c", "s://p", {{"a=b", "c"}}},
      {"x=1", "", {{"x", "1"}}},
      {"s://p;k=v?a=1", "s://p;k=v", {{"s://p;k", "v"}, {"a", "1"}}},
      {"s://p?a=1?b=2", "s://p?a=1", {{"a", "1"}, {"b", "2"}}},
      {"?a=1", "", {{"a", "1"}}},
      {"", "", {}},
      {"s://p?a=%20+b", "s://p", {{"a", "%20+b"}}},
      {"?\nline?x=1", "line", {{"x", "1"}}},
  };
  for (const auto& c : cases) {
    const ParsedUrl p = ParseUrlQuery(c.link);
    EXPECT_EQ(p.base, c.base) << c.link;
    EXPECT_EQ(p.params, c.params) << c.link;
  }
}

// The results are those of the regular expressions "(.+)\?" and "([^?&]+)=([^?&]*)".
TEST(ParseUrlQuery, AgreesWithTheRegularExpressions) {
  const std::regex base_re("(.+)\\?");
  const std::regex param_re("([^?&]+)=([^?&]*)");
  std::mt19937 rng(7);
  const std::string alphabet = "ab=?&\n\r:/";
  for (int round = 0; round < 3000; ++round) {
    std::string link;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) link.push_back(alphabet[rng() % alphabet.size()]);
    ParsedUrl expected;
    std::smatch m;
    // regex_search takes the leftmost match and the regex dot stops at a newline, so the base
    // comes from the first line with at least one character before a ?.
    if (std::regex_search(link, m, base_re)) expected.base = m[1];
    for (auto it = std::sregex_iterator(link.begin(), link.end(), param_re); it != std::sregex_iterator(); ++it) {
      // Later matches overwrite earlier ones, so the last value of a key wins.
      expected.params[(*it)[1]] = (*it)[2];
    }
    const ParsedUrl got = ParseUrlQuery(link);
    ASSERT_EQ(got.base, expected.base) << ::testing::PrintToString(link);
    ASSERT_EQ(got.params, expected.params) << ::testing::PrintToString(link);
  }
}

TEST(ParseUrlQuery, HandlesAOneMegabyteLink) {
  // Each value is 1 << 20 = 1,048,576 characters; only the lengths are compared.
  std::string link = "quenlix://open?rid=" + std::string(1 << 20, 'r') + "&app=" + std::string(1 << 20, '9');
  const ParsedUrl p = ParseUrlQuery(link);
  EXPECT_EQ(p.base, "quenlix://open");
  ASSERT_EQ(p.params.size(), 2u);
  EXPECT_EQ(p.params.at("rid").size(), 1u << 20);
  EXPECT_EQ(p.params.at("app").size(), 1u << 20);
  // Many small parameters too.
  std::string many = "q://x?";
  // The trailing & after the last pair adds no parameter, so the count stays at 100000.
  for (int i = 0; i < 100000; ++i) many += "k" + std::to_string(i) + "=v&";
  EXPECT_EQ(ParseUrlQuery(many).params.size(), 100000u);
}

}  // namespace
