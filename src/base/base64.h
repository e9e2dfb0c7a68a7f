// Base64 of RFC 4648 (the standard alphabet with "+" and "/", "=" padding, no line breaks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);

// Strict: the length is a multiple of four, only the alphabet appears, and "=" only as the padding of the
// last group (one or two of them, at its end). Anything else gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
