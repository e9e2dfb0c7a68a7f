/*
 * Parses the "windows.version" setting, read on each call, into an NtVersion; anything but two or
 * three whole dotted numbers keeps the defaults.
 */
#include "platform/os_version.h"

#include <cstdio>
#include <string>

#include "platform/prefix.h"

namespace platform {

NtVersion GetNtVersionNumbers() {
  NtVersion v;
  auto s = GetSetting("windows.version");
  if (!s) return v;
  unsigned a = 0, b = 0, c = 0;
  char extra = 0;
  int n = std::sscanf(s->c_str(), "%u.%u.%u%c", &a, &b, &c, &extra);
  if (n == 3) return NtVersion{a, b, c};
  if (n == 2 && std::sscanf(s->c_str(), "%u.%u%c", &a, &b, &extra) == 2) return NtVersion{a, b, 0};
  return v;
}

}  // namespace platform
