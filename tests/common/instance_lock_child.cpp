// Helper process of the instance-lock and Win32-helper tests. Modes:
//   acquire <name> <global>   read one line (the start signal), acquire the lock, print
//                             "held_by_other=<0|1>"; then each input line "release" releases it and
//                             prints "released=<0|1>"; ends when stdin ends
//   installer <channel> <action> <elevated>   as acquire, with the single-instance lock
//   version                   print the installer version and the executable's Windows path
#include <functional>
#include <iostream>
#include <string>

#include "common/instance_lock.h"
#include "common/module_version.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "version") {
    std::cout << GetInstallerVersion() << "\n" << GetExecutablePath() << "\n" << GetExecutableName() << std::endl;
    return 0;
  }
  std::string line;
  bool held = false;
  std::function<bool()> release;
  if (mode == "acquire" && argc == 4) {
    const std::string name = argv[2];
    const bool global = std::string(argv[3]) == "1";
    if (!std::getline(std::cin, line)) return 3;
    held = AcquireNamedMutex(name, global);
    release = [=] { return ReleaseNamedMutex(name, global); };
  } else if (mode == "installer" && argc == 5) {
    const uint64_t channel = std::stoull(argv[2]);
    const int action = std::stoi(argv[3]);
    const bool elevated = std::string(argv[4]) == "1";
    if (!std::getline(std::cin, line)) return 3;
    held = AcquireInstallerMutex(channel, action, elevated);
    release = [=] { return ReleaseInstallerMutex(channel, action, elevated); };
  } else {
    return 2;
  }
  std::cout << "held_by_other=" << (held ? 1 : 0) << std::endl;
  while (std::getline(std::cin, line)) {
    if (line == "release") std::cout << "released=" << (release() ? 1 : 0) << std::endl;
  }
  return 0;
}
