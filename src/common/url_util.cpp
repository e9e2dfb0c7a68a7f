/*
 * Two text transforms for requests and logs. One percent-encodes bytes; the other drops the user
 * information from every URL found inside a longer text and copies everything else unchanged.
 */
#include "common/url_util.h"

#include <cctype>

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string HideUrlCredentials(std::string_view text) {
  static constexpr std::string_view kSeparators[] = {"://", ":\\/\\/"};
  if (text.find('@') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t found = std::string_view::npos;
    size_t sep_len = 0;
    for (std::string_view sep : kSeparators) {
      const size_t at = text.find(sep, pos);
      if (at < found) {
        found = at;
        sep_len = sep.size();
      }
    }
    if (found == std::string_view::npos) break;
    const size_t authority = found + sep_len;
    // The authority ends at the path, query or fragment, or where the URL itself ends in the text.
    size_t end = authority;
    while (end < text.size()) {
      const char c = text[end];
      if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
          std::isspace(static_cast<unsigned char>(c))) {
        break;
      }
      ++end;
    }
    const size_t at = text.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text.substr(copied, authority - copied));
      copied = authority + at + 1;
    }
    // An empty authority (end equals authority) still moves the search past the separator, so the
    // loop cannot stall on the same match.
    pos = end > authority ? end : authority;
  }
  out.append(text.substr(copied));
  return out;
}
