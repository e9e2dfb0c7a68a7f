// Writes rows into Configs.db of the prefix as another process would.
//   db_writer_child <tag> <count>   rows "<tag>.<i>"; exit code: the number of writes that failed
#include <string>

#include "common/product/multi_inst.h"
#include "tool/local_db.h"

int main(int argc, char** argv) {
  if (argc < 3) return 255;
  MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
  config_table::ConfigTable table(LocalDbPath("Configs.db"));
  const std::string tag = argv[1];
  const int count = std::stoi(argv[2]);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    if (!table.Replace({tag + "." + std::to_string(i), "v" + std::to_string(i), i % 2 == 1, "secret"})) ++failed;
  }
  return failed > 254 ? 254 : failed;
}
