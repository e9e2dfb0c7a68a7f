// Helper process of the named-mutex tests. Modes:
//   hold <name>        create the mutex initially owned; print the error number; stay until stdin ends
//   own <name>         create or open it, wait to own it; print "owned"; stay until stdin ends
//   wait <name>        as own, printing "opened" once it has a handle
//   count <name> <file> <n>   n times: own the mutex, add 1 to the number in <file>, release; print "done"
//   busy <name> <shm>  with three more threads running, own the mutex through its mapping and map the
//                      shared memory <shm>; print "busy"; stay until killed
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/shm/named_objects.h"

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
  if (mode == "own" || mode == "wait") {
    auto r = NamedMutex::Create(name, false);
    if (mode == "wait") std::cout << (r.mutex ? "opened" : "failed") << std::endl;
    if (!r.mutex || r.mutex->Wait(NamedMutex::kInfinite) == NamedMutex::WaitResult::kFailed) return 3;
    std::cout << "owned" << std::endl;
    StayUntilInputEnds();
    return 0;
  }
  if (mode == "busy" && argc == 4) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
    auto r = NamedMutex::Create(name, false);
    if (!r.mutex || r.mutex->Wait(NamedMutex::kInfinite) != NamedMutex::WaitResult::kSignaled) return 3;
    platform::SharedObjectFile shm;
    if (shm.Open(argv[3], 4096, platform::SharedObjectFile::Mode::kCreateOrOpen) !=
        platform::SharedObjectFile::Status::kOk) {
      return 4;
    }
    static_cast<char*>(shm.data())[0] = 'x';
    std::cout << "busy" << std::endl;
    StayUntilInputEnds();
    std::_Exit(0);  // the sleeping threads are not joined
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
