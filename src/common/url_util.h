// URL encoding.
#pragma once

#include <string>
#include <string_view>

// Percent-encoding: ASCII letters, digits and "-._~" stay; every other byte becomes %XX (upper case).
std::string UrlEncode(std::string_view text);

// The text with the user information ("user:secret@") taken out of every URL in it ("scheme://" or, in
// escaped JSON, "scheme:\/\/"), so that a log never shows credentials. Everything else is unchanged.
std::string HideUrlCredentials(std::string_view text);
