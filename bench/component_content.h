// What the archive and install benchmarks share: a component-like folder tree made at run time, child
// processes timed on the steady clock, and medians.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;

struct TreeStats {
  size_t files = 0;
  uint64_t bytes = 0;
};

// Writes a tree of about `total` bytes below `root` that looks like a product component: several hundred
// files from 1 KiB to 4 MiB (sizes spread evenly on a log scale) in a few levels of folders. About 40 %
// of the bytes are incompressible (pictures, packed libraries, media), about 45 % text and code that
// compresses a few times, and the rest tables of records that compress well.
inline TreeStats WriteComponentTree(const fs::path& root, uint64_t total, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 2048; ++i) {
    std::string w;
    const int len = 2 + static_cast<int>(rng() % 9);
    for (int k = 0; k < len; ++k) w += static_cast<char>('a' + rng() % 26);
    words.push_back(w);
  }
  const char* folders[] = {"bin", "lib", "lib/x64", "resources", "resources/images", "resources/i18n",
                           "data", "data/tables", "plugins", "plugins/media", "docs", "runtime/modules"};
  for (const char* f : folders) fs::create_directories(root / f);
  TreeStats stats;
  std::string block;
  while (stats.bytes < total) {
    const double log_size = std::log(1024.0) + (std::log(4.0 * kMiB) - std::log(1024.0)) *
                                                   static_cast<double>(rng() % 100000) / 100000.0;
    uint64_t size = static_cast<uint64_t>(std::exp(log_size));
    size = std::min(size, total - stats.bytes);
    const unsigned kind = static_cast<unsigned>(rng() % 100);
    block.assign(size, '\0');
    const char* ext;
    if (kind < 40) {
      ext = kind < 20 ? ".png" : ".dll";
      for (size_t k = 0; k + 8 <= block.size(); k += 8) {
        const uint64_t v = rng();
        std::memcpy(&block[k], &v, 8);
      }
    } else if (kind < 85) {
      ext = kind < 60 ? ".js" : ".xml";
      size_t k = 0;
      int on_line = 0;
      while (k < block.size()) {
        const std::string& w = words[rng() % words.size()];
        const size_t n = std::min(w.size(), block.size() - k);
        std::memcpy(&block[k], w.data(), n);
        k += n;
        if (k < block.size()) block[k++] = ++on_line % 12 == 0 ? '\n' : ' ';
      }
    } else {
      ext = ".dat";
      // Records of 32 bytes: a counter, a few small fields, some padding.
      uint32_t id = static_cast<uint32_t>(rng());
      for (size_t k = 0; k + 32 <= block.size(); k += 32) {
        const uint64_t v = rng();
        const uint32_t fields[4] = {id++, static_cast<uint32_t>(v & 0xff), static_cast<uint32_t>((v >> 8) & 0xfff),
                                    0x51454e58};
        std::memcpy(&block[k], fields, sizeof fields);
      }
    }
    const fs::path file = root / folders[rng() % std::size(folders)] /
                          ("item" + std::to_string(stats.files) + ext);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    ++stats.files;
    stats.bytes += size;
  }
  return stats;
}

// Files and bytes below a folder.
inline TreeStats CountTree(const fs::path& root) {
  TreeStats stats;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      ++stats.files;
      stats.bytes += it->file_size(ec);
    }
  }
  return stats;
}

// Runs a program (argv, no shell) with its standard output on /dev/null; its wall time in seconds, or
// -1 when it could not start or did not exit with 0.
inline double TimeProgram(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

}  // namespace bench
