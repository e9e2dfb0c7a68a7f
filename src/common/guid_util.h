// GUID text.
#pragma once

#include <string>

// A new GUID as 36 upper-case hexadecimal characters in 8-4-4-4-12 groups, no braces; all zeros when
// the system's random source fails.
std::string NewGuidString();
