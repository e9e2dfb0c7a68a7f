// URL encoding.
#pragma once

#include <string>
#include <string_view>

// Percent-encoding: ASCII letters, digits and "-._~" stay; every other byte becomes %XX (upper case).
std::string UrlEncode(std::string_view text);
