// A component's setup program for the engine tests (and a registration program of the repair tests):
// appends its arguments, one per line and then a blank line, to "setup_args.txt" beside itself, sleeps
// the milliseconds in "sleep_ms.txt" beside itself (none without it), and exits with the number in
// "exit_code.txt" beside itself (0 without it). Its working folder goes to "setup_cwd.txt" beside itself.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path dir = self.parent_path();
  std::ofstream(dir / "setup_cwd.txt") << std::filesystem::current_path().string();
  {
    std::ofstream out(dir / "setup_args.txt", std::ios::app);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << "\n";
  }
  if (std::ifstream sleep(dir / "sleep_ms.txt"); sleep) {
    int ms = 0;
    if (sleep >> ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  int code = 0;
  std::ifstream in(dir / "exit_code.txt");
  if (in >> code) return code;
  return 0;
}
