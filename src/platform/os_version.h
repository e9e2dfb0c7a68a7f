// The Windows version that this machine reports. There is no Windows here: as in Wine, the version is
// a setting of the prefix, "windows.version" ("major.minor.build", for example "6.1.7601" for
// Windows 7); without it, a current Windows 10 build.
#pragma once

#include <cstdint>

namespace platform {

struct NtVersion {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 19045;
};

// Read on every call (tests switch it); a malformed setting gives the default.
NtVersion GetNtVersionNumbers();

}  // namespace platform
