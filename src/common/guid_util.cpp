/*
 * Formats a fresh platform GUID as upper-case hex in 8-4-4-4-12 groups, with the last two groups
 * built byte by byte from data4.
 */
#include "common/guid_util.h"

#include <fmt/format.h>

#include "platform/guid.h"

std::string NewGuidString() {
  platform::Guid g;
  platform::NewGuid(&g);  // a failure leaves the all-zero GUID
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}
