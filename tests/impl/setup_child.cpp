// A component's setup program for the engine tests: appends its arguments, one per line and then a
// blank line, to "setup_args.txt" beside itself, and exits with the number in "exit_code.txt" beside
// itself (0 without it).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path dir = self.parent_path();
  {
    std::ofstream out(dir / "setup_args.txt", std::ios::app);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << "\n";
  }
  int code = 0;
  std::ifstream in(dir / "exit_code.txt");
  if (in >> code) return code;
  return 0;
}
