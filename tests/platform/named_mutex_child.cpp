// Helper process of the named-mutex tests. Modes:
//   hold <name>        create the mutex initially owned; print the error number; stay until stdin ends
//   own <name>         create or open it, wait to own it; print "owned"; stay until stdin ends
//   count <name> <file> <n>   n times: own the mutex, add 1 to the number in <file>, release; print "done"
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/named_mutex.h"

using platform::NamedMutex;

namespace {

void StayUntilInputEnds() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string name = argv[2];
  if (mode == "hold") {
    auto r = NamedMutex::Create(name, true);
    std::cout << r.error << std::endl;
    StayUntilInputEnds();
    return 0;
  }
  if (mode == "own") {
    auto r = NamedMutex::Create(name, false);
    if (!r.mutex || r.mutex->Wait(NamedMutex::kInfinite) == NamedMutex::WaitResult::kFailed) return 3;
    std::cout << "owned" << std::endl;
    StayUntilInputEnds();
    return 0;
  }
  if (mode == "count" && argc == 5) {
    auto r = NamedMutex::Create(name, false);
    if (!r.mutex) return 3;
    const int n = std::stoi(argv[4]);
    for (int i = 0; i < n; ++i) {
      if (r.mutex->Wait(60000) != NamedMutex::WaitResult::kSignaled) return 4;
      long value = 0;
      {
        std::ifstream in(argv[3]);
        in >> value;
      }
      {
        std::ofstream out(argv[3], std::ios::trunc);
        out << value + 1;
      }
      if (!r.mutex->Release()) return 5;
    }
    std::cout << "done" << std::endl;
    return 0;
  }
  return 2;
}
