// A child program for the process tests. What it does is steered by its environment, so that its argv
// stays exactly what the parent passed:
//   QUENLIX_CHILD_OUT    file to write a report to: uid, gid, current folder, HOME, QUENLIX_PREFIX and
//                        every argv word in hexadecimal (written to a temporary name, then renamed)
//   QUENLIX_CHILD_PRINT  text written to the standard output and, with "err:" before it, to the error
//   QUENLIX_CHILD_READY  file created once that text is written (so a test knows it was printed)
//   QUENLIX_CHILD_SLEEP_MS  time to sleep before exiting
//   QUENLIX_CHILD_EXIT   exit status
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* out = std::getenv("QUENLIX_CHILD_OUT"); out && *out) {
    const std::string tmp = std::string(out) + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << "uid " << getuid() << "\n";
      f << "gid " << getgid() << "\n";
      std::error_code ec;
      f << "cwd " << std::filesystem::current_path(ec).string() << "\n";
      f << "home " << Env("HOME") << "\n";
      f << "prefix " << Env("QUENLIX_PREFIX") << "\n";
      f << "argc " << argc << "\n";
      for (int i = 0; i < argc; ++i) f << "arg " << Hex(argv[i]) << "\n";
    }
    std::rename(tmp.c_str(), out);
  }
  if (const char* text = std::getenv("QUENLIX_CHILD_PRINT"); text && *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    std::fputs("err:", stderr);
    std::fputs(text, stderr);
    std::fflush(stderr);
    if (const char* ready = std::getenv("QUENLIX_CHILD_READY"); ready && *ready) std::ofstream(ready) << "printed";
  }
  if (const char* ms = std::getenv("QUENLIX_CHILD_SLEEP_MS"); ms && *ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
  }
  return std::atoi(Env("QUENLIX_CHILD_EXIT"));
}
