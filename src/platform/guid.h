// GUIDs from the system's random source.
#pragma once

#include <array>
#include <cstdint>

namespace platform {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
};

// A new random (version 4) GUID from getrandom. False, with the GUID left all zero, when the random
// source fails.
bool NewGuid(Guid* guid);

}  // namespace platform
