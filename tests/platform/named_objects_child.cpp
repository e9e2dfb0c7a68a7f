// Helper of the named-object tests: holds an object, a mutex or a spin lock as a test asks, then
// exits without letting go or waits to be killed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/shm/named_objects.h"

namespace {

void SetFlag(platform::SharedObjectFile& flags, size_t offset) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<char*>(flags.data()) + offset)).store(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  platform::SharedObjectFile flags;
  if (flags.Open(argv[2], 4096, platform::SharedObjectFile::Mode::kCreateOrOpen) !=
      platform::SharedObjectFile::Status::kOk) {
    return 3;
  }
  if (mode == "mutex" && argc >= 4) {
    platform::SharedMutex m;
    if (!m.Create(argv[3])) return 4;
    if (m.Lock() != platform::SharedMutex::LockResult::kLocked) return 5;
    SetFlag(flags, 8);
    ::_exit(0);  // ends holding the mutex
  }
  if (mode == "spin") {
    platform::SpinLockAcquire(static_cast<uint32_t*>(flags.data()));
    SetFlag(flags, 8);
  } else if (mode == "hold") {
    SetFlag(flags, 8);
  } else {
    return 6;
  }
  std::this_thread::sleep_for(std::chrono::seconds(120));  // until killed
  return 0;
}
