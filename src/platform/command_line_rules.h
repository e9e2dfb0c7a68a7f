// Windows command lines: the splitting rules, the standard quoting, this process's own command line.
//
// A command line is turned into a program's argv by the Windows splitting rules (`CommandLineToArgv`),
// so that a line built with the standard quoting (`QuoteCommandLineArg`) arrives word for word.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line by the Windows rules. The first word is the program: it runs to the next
// quote when it starts with one (the quotes removed, backslashes taken literally), else to the next
// blank or tab. Every later word: blanks and tabs separate words outside quotes; 2n backslashes before
// a quote give n backslashes and the quote opens or closes quoting; 2n+1 backslashes before a quote
// give n backslashes and a literal quote; backslashes not before a quote are literal; inside quotes a
// doubled quote gives a literal quote. "" is an empty word. An empty line gives no words.
// Works on UTF-8 bytes: every byte of a multi-byte character passes unchanged.
std::vector<std::string> CommandLineToArgv(std::string_view command_line);

// One word quoted by the standard rules, always enclosed in double quotes: a quote becomes \", and only
// backslashes that precede a quote or the closing quote are doubled. CommandLineToArgv gives back the
// word exactly (for any word after the first).
template <typename Char>
std::basic_string<Char> QuoteCommandLineArg(std::basic_string_view<Char> word) {
  std::basic_string<Char> out;
  out.reserve(word.size() + 2);
  out.push_back(Char('"'));
  size_t i = 0;
  for (;;) {
    size_t backslashes = 0;
    while (i < word.size() && word[i] == Char('\\')) {
      ++i;
      ++backslashes;
    }
    if (i == word.size()) {
      out.append(backslashes * 2, Char('\\'));  // before the closing quote
      break;
    }
    if (word[i] == Char('"')) {
      out.append(backslashes * 2 + 1, Char('\\'));
    } else {
      out.append(backslashes, Char('\\'));
    }
    out.push_back(word[i]);
    ++i;
  }
  out.push_back(Char('"'));
  return out;
}
inline std::string QuoteCommandLineArg(std::string_view word) { return QuoteCommandLineArg<char>(word); }

// A command line that CommandLineToArgv splits back into `argv`: the first word in plain quotes when it
// holds a blank or tab (a program path cannot hold a quote), every other word quoted by the standard
// rules when it is empty or holds a blank, tab, line break or quote, else as it is.
std::string ArgvToCommandLine(std::span<const std::string> argv);

// This process's argv (from /proc/self/cmdline) and its command line (`ArgvToCommandLine` of it).
std::vector<std::string> CurrentProcessArgv();
std::string GetCommandLine();

}  // namespace platform
