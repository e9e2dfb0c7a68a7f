// What a log line may carry of a text that came from outside the process (a bus peer's message, a
// service's reply, a parser's error about either): its first bytes only, so that a peer cannot fill the
// log. A cut text ends in a note with its full length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most bytes of an outside text that one log line carries.
inline constexpr size_t kLogExcerptBytes = 512;

// `text` itself when it is at most `limit` bytes long; otherwise its first bytes, cut before a UTF-8
// sequence rather than inside one, followed by "... (<n> bytes)".
std::string LogExcerpt(std::string_view text, size_t limit = kLogExcerptBytes);
