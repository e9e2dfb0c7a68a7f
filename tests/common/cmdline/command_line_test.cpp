/*
 * Tests the cmdline parser with five options registered as the installer registers them. The table
 * test parses each command line on a fresh parser. It checks the return value and the error texts:
 * the case's own, then a "need option" text for each option the case does not give. It also checks
 * the leftover words, and for every option whether it was given and its value read back as text.
 * The other tests cover argc/argv parsing and reparsing, registration and defaults, and short
 * names.
 */
#include "common/cmdline/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// A parser with options of every kind, registered as the installer registers its own: empty
// descriptions, no short names, empty string defaults.
void Register(cmdline::parser& p) {
  // Every option registered here is required: a command line that gives none of them gets a "need
  // option" error for all five.
  ASSERT_TRUE(p.add_option<int32_t>("install-action", ""));
  ASSERT_TRUE(p.add_option<int32_t>("mode", ""));
  ASSERT_TRUE(p.add_option<uint64_t>("force-channel", ""));
  ASSERT_TRUE(p.add_option<std::string>("app-id", "", ""));
  ASSERT_TRUE(p.add_option<std::string>("window-config", "", ""));
}

// "need option" texts of the options a case does not give, in name order.
std::vector<std::string> Missing(const std::vector<std::string>& given) {
  // The names are listed in the order in which the tests expect the parser to report missing
  // options.
  std::vector<std::string> out;
  for (const char* name : {"app-id", "force-channel", "install-action", "mode", "window-config"}) {
    if (std::find(given.begin(), given.end(), name) == given.end()) out.push_back(std::string("need option: --") + name);
  }
  return out;
}

struct Case {
  std::vector<std::string> words;            // after the program's word
  std::map<std::string, std::string> given;  // option -> value text as read back
  std::vector<std::string> errors;           // before the "need option" texts
  std::vector<std::string> rest;
};

std::string ValueText(const cmdline::parser& p, const std::string& name) {
  // get_value yields nothing for an option of another type, so each option is read back only
  // through its own type. The final dereference relies on the name being a registered string
  // option.
  if (auto v = p.get_value<int32_t>(name)) return std::to_string(*v);
  if (auto v = p.get_value<uint64_t>(name)) return std::to_string(*v);
  return *p.get_value<std::string>(name);
}

TEST(CommandLineParser, TableOfCommandLines) {
  // A word after an option that needs a value is taken as its value, even one starting with "--".
  // Integer text may have leading whitespace or a plus sign, but no trailing characters, hex
  // prefix or out-of-range value. Long names are case-sensitive, and a lone "-" is dropped
  // silently. An undefined long option takes no value, so the next word goes to the rest.
  const std::vector<Case> cases = {
      {{"--install-action=1"}, {{"install-action", "1"}}, {}, {}},
      {{"--install-action", "1"}, {{"install-action", "1"}}, {}, {}},
      {{"--install-action"}, {}, {"option needs value: --install-action"}, {}},
      {{"--mode", "--app-id"}, {}, {"option value is invalid: --mode=--app-id"}, {}},
      {{"--app-id", "--mode=1"}, {{"app-id", "--mode=1"}}, {}, {}},
      {{"--window-config=a=b"}, {{"window-config", "a=b"}}, {}, {}},
      {{"--mode="}, {}, {"option value is invalid: --mode="}, {}},
      {{"--app-id="}, {{"app-id", ""}}, {}, {}},
      {{"--mode= 12"}, {{"mode", "12"}}, {}, {}},
      {{"--mode=+12"}, {{"mode", "12"}}, {}, {}},
      {{"--mode=-2147483648"}, {{"mode", "-2147483648"}}, {}, {}},
      {{"--mode=12 "}, {}, {"option value is invalid: --mode=12 "}, {}},
      {{"--mode=12abc"}, {}, {"option value is invalid: --mode=12abc"}, {}},
      {{"--mode=0x10"}, {}, {"option value is invalid: --mode=0x10"}, {}},
      {{"--mode=99999999999"}, {}, {"option value is invalid: --mode=99999999999"}, {}},
      {{"--mode=2147483648"}, {}, {"option value is invalid: --mode=2147483648"}, {}},
      {{"--force-channel=18446744073709551615"}, {{"force-channel", "18446744073709551615"}}, {}, {}},
      {{"--force-channel=18446744073709551616"}, {}, {"option value is invalid: --force-channel=18446744073709551616"}, {}},
      {{"--force-channel=-1"}, {}, {"option value is invalid: --force-channel=-1"}, {}},
      {{"--Mode=1"}, {}, {"undefined option: --Mode"}, {}},
      {{"--=5"}, {}, {"undefined option: --"}, {}},
      {{"--"}, {}, {"undefined option: --"}, {}},
      {{"--nope", "x"}, {}, {"undefined option: --nope"}, {"x"}},
      {{"quenlix://open?rid=7"}, {}, {}, {"quenlix://open?rid=7"}},
      {{"-x"}, {}, {"undefined short option: -x"}, {}},
      {{"-xy"}, {}, {"undefined short option: -x", "undefined short option: -y"}, {}},
      {{"-"}, {}, {}, {}},
      {{"-\xC3\xA9"}, {}, {"undefined short option: -\xC3\xA9"}, {}},
      // The last valid occurrence wins; an invalid later one keeps the earlier value.
      {{"--mode=1", "--mode=2"}, {{"mode", "2"}}, {}, {}},
      {{"--mode=1", "--mode=x"}, {{"mode", "1"}}, {"option value is invalid: --mode=x"}, {}},
      {{"a", "--app-id", "b", "c"}, {{"app-id", "b"}}, {}, {"a", "c"}},
  };
  for (const auto& c : cases) {
    cmdline::parser p;
    Register(p);
    // parse expects the program's word first, so each case's words follow it.
    std::vector<std::string> words{"installer.exe"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<std::string> given_names;
    for (const auto& [name, value] : c.given) given_names.push_back(name);
    std::vector<std::string> errors = c.errors;
    // The case's errors come before the missing-option texts, which follow in name order.
    for (auto& e : Missing(given_names)) errors.push_back(e);

    const std::string label = ::testing::PrintToString(c.words);
    // parse returns true exactly when the expected error list is empty.
    EXPECT_EQ(p.parse(words), errors.empty()) << label;
    EXPECT_EQ(p.errors(), errors) << label;
    EXPECT_EQ(p.rest(), c.rest) << label;
    // Options absent from given are checked too: they must report not given.
    for (const char* name : {"app-id", "force-channel", "install-action", "mode", "window-config"}) {
      auto it = c.given.find(name);
      EXPECT_EQ(p.is_given(name), it != c.given.end()) << label << " " << name;
      if (it != c.given.end()) {
        EXPECT_EQ(ValueText(p, name), it->second) << label << " " << name;
      }
    }
  }
}

TEST(CommandLineParser, EveryOptionGivenParsesClean) {
  cmdline::parser p;
  Register(p);
  const char* argv[] = {"installer.exe", "--install-action=2", "--mode", "2", "--force-channel=900",
                        "--app-id=com.example", "--window-config={\"a\":1}"};
  // argc 7 covers all of argv; "--mode" and "2" as separate words must give the same result as the
  // "=" forms.
  EXPECT_TRUE(p.parse(7, argv));
  EXPECT_TRUE(p.errors().empty());
  EXPECT_EQ(p.get_value<int32_t>("install-action"), 2);
  EXPECT_EQ(p.get_value<uint64_t>("force-channel"), 900u);
  EXPECT_EQ(p.get_value<std::string>("window-config"), "{\"a\":1}");
  // A parse starts afresh.
  const char* again[] = {"installer.exe", "x"};
  EXPECT_TRUE(p.parse(2, again));
  EXPECT_EQ(p.rest(), std::vector<std::string>{"x"});
  // An argc of 0 fails with only its own error, without any need-option texts.
  EXPECT_FALSE(p.parse(0, argv));
  EXPECT_EQ(p.errors(), std::vector<std::string>{"argument number must be longer than 0"});
}

TEST(CommandLineParser, ValuesDefaultsAndRegistration) {
  cmdline::parser p;
  Register(p);
  // A second registration of an existing long name fails even with another type.
  EXPECT_FALSE(p.add_option<std::string>("mode", "", "other"));  // the first stays
  EXPECT_EQ(p.options().size(), 5u);
  EXPECT_EQ(p.options()[1]->long_name(), "mode");
  // The empty description gets the value type appended in parentheses.
  EXPECT_EQ(p.options()[1]->description(), " (int)");
  EXPECT_EQ(p.options()[2]->description(), " (unsigned __int64)");
  EXPECT_EQ(p.options()[3]->description(), " (string)");
  EXPECT_EQ(p.options()[3]->usage_text(), "--app-id=string");
  EXPECT_TRUE(p.options()[0]->is_required());
  EXPECT_TRUE(p.options()[0]->takes_value());

  // The result is not checked; only the values read afterwards matter.
  p.parse(std::vector<std::string>{"installer.exe"});
  EXPECT_EQ(p.get_value<int32_t>("mode"), 0);  // the default of a missing option
  EXPECT_EQ(p.get_value<std::string>("app-id"), "");
  EXPECT_FALSE(p.get_value<int32_t>("app-id"));  // another type
  EXPECT_FALSE(p.get_value<int32_t>("no-such"));
  EXPECT_FALSE(p.is_given("no-such"));

  // A string option not given reads back its registered default verbatim, here "{}".
  cmdline::parser q;
  ASSERT_TRUE(q.add_option<std::string>("from-source", "", "{}"));
  q.parse(std::vector<std::string>{"x"});
  EXPECT_EQ(q.get_value<std::string>("from-source"), "{}");
}

TEST(CommandLineParser, ShortNames) {
  cmdline::parser p;
  ASSERT_TRUE(p.add_option<int32_t>("level", 'l', ""));
  ASSERT_TRUE(p.add_option<std::string>("name", 'n', ""));
  // A short option that takes a value reads the next word.
  EXPECT_TRUE(p.parse(std::vector<std::string>{"x", "-l", "3", "-n", "a"}));
  EXPECT_EQ(p.get_value<int32_t>("level"), 3);
  EXPECT_EQ(p.get_value<std::string>("name"), "a");
  // Before the last character an option gets no value; the last takes the next word.
  EXPECT_FALSE(p.parse(std::vector<std::string>{"x", "-ln", "b"}));
  // (level keeps its value and its given flag from the parse before)
  EXPECT_EQ(p.errors(), (std::vector<std::string>{"option needs value: --level"}));
  EXPECT_EQ(p.get_value<int32_t>("level"), 3);
  EXPECT_EQ(p.get_value<std::string>("name"), "b");
  // A short option with no word left fails, and its error names the long option.
  EXPECT_FALSE(p.parse(std::vector<std::string>{"x", "-n"}));
  EXPECT_EQ(p.errors(), (std::vector<std::string>{"option needs value: --name"}));

  cmdline::parser twice;
  ASSERT_TRUE(twice.add_option<int32_t>("a", 's', ""));
  ASSERT_TRUE(twice.add_option<int32_t>("b", 's', ""));
  // Two options sharing a short name make the parse fail with one ambiguity error, though the
  // words use only long names.
  EXPECT_FALSE(twice.parse(std::vector<std::string>{"x", "--a=1", "--b=1"}));
  EXPECT_EQ(twice.errors(), std::vector<std::string>{"short option 's' is ambiguous"});
}

}  // namespace
