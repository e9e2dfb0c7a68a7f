// Another installer process for the self-update hand-shake: installer_child <window handle> <message>
// prints "ready", then posts the message to the window for every line "post" on its standard input
// and answers "posted 1" or "posted 0"; it ends at the end of its input.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "ui/window_handle.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto handle = static_cast<ui::WindowHandle>(std::strtoul(argv[1], nullptr, 10));
  const auto id = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "post") continue;
    std::printf("posted %d\n", ui::PostMessage(handle, id) ? 1 : 0);
    std::fflush(stdout);
  }
  return 0;
}
