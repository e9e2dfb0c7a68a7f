// Text helpers for command lines and links: the option text given to the programs the installer
// starts, substring replacement, prefix tests, and the query of a link of the product's URL scheme.
//
// Option text: for each option in name order, two dashes, the name, a blank, the value quoted by the
// standard Windows rules (always in double quotes) and a blank:
//   BuildCommandLine({{"install", "1"}, {"path", "C:\\a b\\"}}) == "--install \"1\" --path \"C:\\a b\\\\\" "
// The program that receives it and splits it by the Windows rules gets every value back unchanged.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

// One value in double quotes followed by a blank: a double quote becomes \", backslashes are doubled
// only before a double quote or before the closing quote. An empty value gives "\"\" ".
std::string QuoteArgument(std::string_view value);
std::u16string QuoteArgumentW(std::u16string_view value);

// "--name \"value\" " for each option in name order; empty for no options.
std::string BuildCommandLine(const std::map<std::string, std::string>& options);
std::u16string BuildCommandLineW(const std::map<std::u16string, std::u16string>& options);

// A copy of `text` with each occurrence of `what` replaced by `by`, searching on after each inserted
// text. An empty `what` replaces nothing.
std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view by);
std::u16string ReplaceAllW(std::u16string_view text, std::u16string_view what, std::u16string_view by);

// Whether `text` begins with `prefix` (compared exactly).
bool StartsWith(std::u16string_view text, std::u16string_view prefix);
bool StartsWith(std::string_view text, std::string_view prefix);

// A link split into its base and its query parameters.
struct ParsedUrl {
  std::string base;  // empty when the link has no query
  std::unordered_map<std::string, std::string> params;
};
// The base is the text before the last "?" of the first line (a line ends at a line feed or carriage
// return) that has a "?" with at least one character before it; without such a line it is empty.
// Parameters: the link is cut at every "?" and "&"; each piece that holds a "=" after its first
// character gives a parameter whose key runs to the piece's last "=" and whose value is the rest; a
// later key replaces an earlier one. Nothing is decoded or trimmed. Runs in linear time and constant
// stack depth, whatever the length of the link.
ParsedUrl ParseUrlQuery(std::string_view link);
