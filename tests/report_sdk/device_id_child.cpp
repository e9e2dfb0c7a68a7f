// Prints this process's device id and whether this process made it: "id=<hex> made=<0|1>".
// "hold": keeps running until standard input closes. "wait_ms=N": bounds the wait for another maker.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/device_id.h"

int main(int argc, char** argv) {
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "hold") == 0) hold = true;
    if (std::strncmp(argv[i], "wait_ms=", 8) == 0) {
      VxMacID::GenerationWait() = std::chrono::milliseconds(std::atoi(argv[i] + 8));
    }
  }
  const std::string& id = GetSeqDeviceIdHex();
  std::printf("id=%s made=%d\n", id.c_str(), VxMacID::MadeInThisProcess() ? 1 : 0);
  std::fflush(stdout);
  if (hold) {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
  }
  return 0;
}
