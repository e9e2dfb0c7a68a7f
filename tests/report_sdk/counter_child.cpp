// A process that counts through the SDK's shared event counter, for the counter tests.
//   counter_child <ini file> <section>
// Reads a number per line from its standard input, takes that many values of the counter "logid"
// in the ini file's section, prints each as it gets it and then "ok". Exits normally at the end of
// its input (letting go of the counter as every reporting process does).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "report/utils/tallyoutils.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string file = argv[1], section = argv[2];
  std::string line;
  while (std::getline(std::cin, line)) {
    const long n = std::strtol(line.c_str(), nullptr, 10);
    for (long i = 0; i < n; ++i) {
      std::printf("%s\n", utils::IniStore::Instance().Increment(file, section, "logid").c_str());
      std::fflush(stdout);
    }
    std::printf("ok\n");
    std::fflush(stdout);
  }
  return 0;
}
