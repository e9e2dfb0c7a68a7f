// The device identifier: 16 bytes, shown as 32 lower-case hexadecimal characters, made from the
// machine's fingerprint, kept in a profile file of the user's roaming application data so that later
// runs keep it while the machine changes only a little, and made at most once per group of running
// processes of one executable, which share it through a small named shared-memory section.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace VxMacID {

// Layout of the shared section (32 bytes).
struct SharedSection {
  int32_t state;  // 0 free, 255 busy (a process is making the id), 1 done
  uint8_t reserved[12];
  uint8_t id[16];
};
static_assert(sizeof(SharedSection) == 32);

constexpr int32_t kStateFree = 0;
constexpr int32_t kStateDone = 1;
constexpr int32_t kStateBusy = 255;

class CSeqIDGenerator {
 public:
  // Writes the identifier into `id` (16 bytes).
  explicit CSeqIDGenerator(uint8_t* id) : id_(id) {}
  virtual ~CSeqIDGenerator() = default;
  bool GenerateId();

  // Windows path of the profile file.
  static std::string ProfilePath();

 private:
  uint8_t* id_;
};

// Named shared-memory file of this executable's section.
std::string SectionObjectName();

// How long a process waits for another process of its executable to finish the id before it makes
// the id itself (the other one may have died while making it).
inline std::chrono::milliseconds& GenerationWait() {
  static std::chrono::milliseconds wait{10000};
  return wait;
}

}  // namespace VxMacID

// The process's device id, made on the first call.
const std::string& GetSeqDeviceIdHex();
