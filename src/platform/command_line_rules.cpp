/*
 * Splits and builds Windows command lines, and reads this process's own argv. The split treats the
 * program word on its own. Later words track a quote count and the run of backslashes just copied,
 * trimming that run when a quote follows it. The join quotes words only where needed, and
 * GetCommandLine joins the NUL-separated words of /proc/self/cmdline.
 */
#include "platform/command_line_rules.h"

#include <fstream>
#include <sstream>

namespace platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> CommandLineToArgv(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  const size_t n = s.size();
  size_t i = 0;
  std::string word;
  // The program's word ends at the next quote when it starts with one, else at the next blank.
  if (s[0] == '"') {
    ++i;
    while (i < n && s[i] != '"') word.push_back(s[i++]);
    // Skips the closing quote; without one, the program word runs to the end of the line.
    if (i < n) ++i;
  } else {
    while (i < n && !IsBlank(s[i])) word.push_back(s[i++]);
  }
  out.push_back(std::move(word));
  while (i < n && IsBlank(s[i])) ++i;

  while (i < n) {
    word.clear();
    int quotes = 0;           // odd: inside quotes
    size_t backslashes = 0;   // backslashes just copied
    while (i < n) {
      const char c = s[i];
      if (IsBlank(c) && quotes == 0) break;
      if (c == '\\') {
        word.push_back(c);
        ++backslashes;
        ++i;
        continue;
      }
      if (c == '"') {
        if (backslashes % 2 == 0) {
          // The backslashes were copied as read, so half of them are dropped: two backslashes and
          // a quote give one backslash, and quoting toggles.
          word.resize(word.size() - backslashes / 2);
          ++quotes;
        } else {
          // An odd run keeps half and drops the escaping one: three backslashes and a quote give
          // one backslash and a literal quote.
          word.resize(word.size() - backslashes / 2 - 1);
          word.push_back('"');
        }
        ++i;
        backslashes = 0;
        while (i < n && s[i] == '"') {
          // A third quote in a row, counted with the quote just handled, adds a literal quote and
          // resets the count to 0.
          if (++quotes == 3) {
            word.push_back('"');
            quotes = 0;
          }
          ++i;
        }
        // A count of 2 has the same parity as 0 (outside quotes), so it is reset.
        if (quotes == 2) quotes = 0;
        continue;
      }
      word.push_back(c);
      backslashes = 0;
      ++i;
    }
    out.push_back(word);
    while (i < n && IsBlank(s[i])) ++i;
  }
  return out;
}

std::string ArgvToCommandLine(std::span<const std::string> argv) {
  std::string out;
  for (size_t k = 0; k < argv.size(); ++k) {
    const std::string& w = argv[k];
    if (k > 0) out.push_back(' ');
    if (k == 0) {
      // The program word is split literally up to its next quote, so plain quotes suffice for it.
      if (w.empty() || w.find_first_of(" \t") != std::string::npos) {
        out += '"' + w + '"';
      } else {
        out += w;
      }
    } else if (w.empty() || w.find_first_of(" \t\n\v\"") != std::string::npos) {
      out += QuoteCommandLineArg(std::string_view(w));
    } else {
      out += w;
    }
  }
  return out;
}

std::vector<std::string> CurrentProcessArgv() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    // A trailing NUL ends the last word without adding an empty word.
    start = end + 1;
  }
  return out;
}

std::string GetCommandLine() {
  const auto argv = CurrentProcessArgv();
  return ArgvToCommandLine(argv);
}

}  // namespace platform
