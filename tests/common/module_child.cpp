// Prints what the running executable knows of itself: its folder and its file stem, joined by "|".
#include <cstdio>

#include "common/process_util.h"
#include "common/module_version.h"

int main() {
  std::printf("%s|%s", GetCurrentModuleDirectory().c_str(), GetExeFileStem().c_str());
  return 0;
}
