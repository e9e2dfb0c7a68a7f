// quenlix_append_config <installer> <output> <config.json | ->
// Copies the installer to <output> and appends the install configuration with its trailer. The JSON is
// checked to be an object and written compactly.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "config/install_config.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <installer> <output> <config.json | ->\n";
    return 2;
  }
  std::stringstream text;
  if (std::string(argv[3]) == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[3] << "\n";
      return 1;
    }
    text << in.rdbuf();
  }
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    std::cerr << "the configuration is not a JSON object\n";
    return 1;
  }
  std::error_code ec;
  std::filesystem::copy_file(argv[1], argv[2], std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::cerr << "cannot copy " << argv[1] << ": " << ec.message() << "\n";
    return 1;
  }
  if (!AppendInstallConfigTrailer(argv[2], DumpCompact(j))) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
