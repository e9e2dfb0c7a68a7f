// Extraction of a component archive through the archive API (listing, checks, staging, move) against
// `7zz x` alone on the same archive. Prints wall times and the ratio.
//
//   archive_bench            (size: ARCHIVE_BENCH_MIB, default 200)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fixtures/temp_prefix.h"
#include "platform/archive.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Spawn(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const long mib = std::getenv("ARCHIVE_BENCH_MIB") ? std::atol(std::getenv("ARCHIVE_BENCH_MIB")) : 200;
  fixtures::TempPrefix prefix;
  const fs::path work = prefix.Host("C:\\bench");
  const fs::path src = work / "src";
  fs::create_directories(src / "bin");
  // A component's mix: half incompressible (images, libraries), half text-like, in files of 4 MiB.
  std::mt19937_64 rng(5);
  const long files = mib / 4;
  for (long i = 0; i < files; ++i) {
    std::ofstream f(src / "bin" / ("part" + std::to_string(i) + ".dat"), std::ios::binary);
    std::string block(4 << 20, '\0');
    if (i % 2 == 0) {
      for (size_t k = 0; k + 8 <= block.size(); k += 8) {
        const uint64_t v = rng();
        std::memcpy(&block[k], &v, 8);
      }
    } else {
      for (size_t k = 0; k < block.size(); ++k) block[k] = "quenlix component text\n"[(k + rng() % 3) % 23];
    }
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const fs::path archive = work / "component.7z";
  if (Spawn({"7zz", "a", "-mx3", archive.string(), "."}, src) < 0) {
    std::fprintf(stderr, "cannot make the archive\n");
    return 1;
  }
  std::printf("archive: %ld MiB unpacked, %.1f MiB packed\n", mib,
              static_cast<double>(fs::file_size(archive)) / (1 << 20));

  double best_tool = 1e9;
  double best_api = 1e9;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(work / "out_tool");
    fs::remove_all(work / "out_api");
    const double t = Spawn({"7zz", "x", "-y", "-o" + (work / "out_tool").string(), archive.string()});
    const auto t0 = Clock::now();
    const auto r = platform::ExtractArchive("C:\\bench\\component.7z", "C:\\bench\\out_api");
    const double a = std::chrono::duration<double>(Clock::now() - t0).count();
    if (t < 0 || !r.ok()) {
      std::fprintf(stderr, "extraction failed: %s\n", r.message.c_str());
      return 1;
    }
    best_tool = std::min(best_tool, t);
    best_api = std::min(best_api, a);
    std::printf("round %d: 7zz x %.3f s, archive API %.3f s\n", round + 1, t, a);
  }
  std::printf("extract %ld MiB: archive API %.3f s, 7zz x %.3f s, ratio %.2f (target <= 1.20)\n", mib, best_api,
              best_tool, best_api / best_tool);
  return 0;
}
