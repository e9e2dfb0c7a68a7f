// Reads the install configuration appended to its own executable and prints the configuration text.
#include <cstdio>

#include "config/global_config.h"

int main() {
  GConfig& config = GetGConfig();
  config.ReadInstallConfig();
  std::printf("%s", config.install_json.c_str());
  return config.install_json.empty() ? 1 : 0;
}
