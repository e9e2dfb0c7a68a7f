/*
 * Builds option text for child programs, replaces substrings, tests prefixes and splits a link
 * into a base and query parameters. Each string routine is a template over the character type,
 * with thin narrow and UTF-16 wrappers. All value quoting goes through
 * platform::QuoteCommandLineArg, so BuildCommandLine and QuoteArgument share one quoting rule.
 */
#include "common/cmdline_util.h"

#include "platform/command_line_rules.h"

namespace {

template <typename Char>
std::basic_string<Char> ReplaceAllT(std::basic_string_view<Char> text, std::basic_string_view<Char> what,
                                    std::basic_string_view<Char> by) {
  std::basic_string<Char> out(text);
  // An empty pattern would be found at every position without advancing, so the copy is returned
  // unchanged.
  if (what.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(what, pos)) != std::basic_string<Char>::npos) {
    out.replace(pos, what.size(), by);
    // Searching resumes after the inserted text, so a replacement that contains the pattern is
    // never matched again: ReplaceAll("aa", "a", "aa") gives "aaaa" and stops.
    pos += by.size();
  }
  return out;
}

template <typename Char>
std::basic_string<Char> BuildCommandLineT(const std::map<std::basic_string<Char>, std::basic_string<Char>>& options) {
  std::basic_string<Char> out;
  // The map is ordered, so options come out sorted by name. Every option is followed by a blank,
  // the last one too.
  for (const auto& [name, value] : options) {
    out.push_back(Char('-'));
    out.push_back(Char('-'));
    out += name;
    out.push_back(Char(' '));
    out += platform::QuoteCommandLineArg(std::basic_string_view<Char>(value));
    out.push_back(Char(' '));
  }
  return out;
}

}  // namespace

std::string QuoteArgument(std::string_view value) { return platform::QuoteCommandLineArg(value) + " "; }

std::u16string QuoteArgumentW(std::u16string_view value) {
  return platform::QuoteCommandLineArg(value) + u" ";
}

std::string BuildCommandLine(const std::map<std::string, std::string>& options) {
  return BuildCommandLineT(options);
}

std::u16string BuildCommandLineW(const std::map<std::u16string, std::u16string>& options) {
  return BuildCommandLineT(options);
}

std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view by) {
  return ReplaceAllT(text, what, by);
}

std::u16string ReplaceAllW(std::u16string_view text, std::u16string_view what, std::u16string_view by) {
  return ReplaceAllT(text, what, by);
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

ParsedUrl ParseUrlQuery(std::string_view link) {
  ParsedUrl out;
  // Base: the first line with a "?" after its first character; up to that line's last "?".
  for (size_t start = 0; start <= link.size();) {
    size_t end = link.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = link.size();
    const std::string_view line = link.substr(start, end - start);
    const size_t q = line.rfind('?');
    if (q != std::string_view::npos && q >= 1) {
      out.base = std::string(line.substr(0, q));
      break;
    }
    // The last line has been tried; without this break, start would step past the end of the link.
    if (end == link.size()) break;
    start = end + 1;
  }
  // Parameters: each piece between "?" and "&" separators.
  for (size_t start = 0; start < link.size();) {
    size_t end = link.find_first_of("?&", start);
    if (end == std::string_view::npos) end = link.size();
    const std::string_view piece = link.substr(start, end - start);
    const size_t eq = piece.rfind('=');
    if (eq != std::string_view::npos && eq >= 1) {
      out.params[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    // After the last piece, end is link.size(), so start becomes one past the end and the loop
    // ends.
    start = end + 1;
  }
  return out;
}
