/*
 * The first non-empty value among QUENLIX_ELEVATED, the prefix setting and the effective uid
 * decides; anything but "0" counts as elevated.
 */
#include "platform/elevation.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/prefix.h"

namespace platform {

bool IsElevated() {
  if (const char* e = std::getenv("QUENLIX_ELEVATED"); e && *e) return std::string(e) != "0";
  if (auto s = GetSetting("process.elevated"); s && !s->empty()) return *s != "0";
  return ::geteuid() == 0;
}

}  // namespace platform
