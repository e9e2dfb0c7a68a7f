// The store client as the installer window's tests meet it. Started by the hand-over, it appends one
// JSON line {"uid": ..., "args": [...]} to the file that STORE_OUT names and ends. Started with
// "--stay" by a test, it says "ready" and runs until its input closes (a store that is open).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--stay") {
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  const char* out = std::getenv("STORE_OUT");
  if (!out) return 1;
  nlohmann::json record = {{"uid", ::getuid()}, {"args", nlohmann::json::array()}};
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  std::ofstream(out, std::ios::app) << record.dump() << "\n";
  return 0;
}
