// The segmented downloader against curl (one connection) and aria2c (8 connections) on the local HTTPS
// server, throttled per connection as a CDN does and unthrottled; the downloader's peak memory; and the
// MD5 of a large file against md5sum. Prints wall times and ratios.
//
//   slicedl_bench            (sizes: SLICEDL_BENCH_MIB, default 256; SLICEDL_BENCH_HASH_MIB, default 1024)
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/slicedl/file_hash.h"
#include "download/slicedl/downloader.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_prefix.h"
#include "fixtures/test_ca.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1024 * 1024;

struct RunResult {
  double seconds = 0;
  int exit_code = -1;
  long max_rss_kib = 0;
};

RunResult Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  RunResult r;
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.max_rss_kib = ru.ru_maxrss;
  return r;
}

std::shared_ptr<const std::string> MakeData(size_t n) {
  auto s = std::make_shared<std::string>(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s->data() + i, &x, 8);
  }
  return s;
}

bool SameAs(const fs::path& file, const std::string& data) {
  std::ifstream in(file, std::ios::binary);
  std::string buf(1 << 20, '\0');
  size_t off = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_t n = static_cast<size_t>(in.gcount());
    if (off + n > data.size() || std::memcmp(buf.data(), data.data() + off, n) != 0) return false;
    off += n;
  }
  return off == data.size();
}

// Peak resident memory of this process (VmHWM), in KiB. A spawned child's own figure: the rusage of a
// child started by posix_spawn also counts the parent's memory from before the exec.
long PeakKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int ChildMain(int argc, char** argv) {
  // --slicedl-child <url> <windows target> <threads> <peak memory file>
  if (argc != 6) return 100;
  slicedl::Downloader d;
  d.set_thread_num(std::atoi(argv[4]));
  if (std::getenv("SLICEDL_BENCH_TRACE")) {
    auto t0 = Clock::now();
    d.options().verbose_functor = [t0](const std::string& text) {
      std::fprintf(stderr, "%8.3f %s", std::chrono::duration<double>(Clock::now() - t0).count(), text.c_str());
    };
  }
  auto f = d.start(argv[2], argv[3], nullptr, nullptr, nullptr);
  int rc = static_cast<int>(f.get());
  std::ofstream(argv[5]) << PeakKib();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--slicedl-child") == 0) return ChildMain(argc, argv);
  const int64_t mib = std::getenv("SLICEDL_BENCH_MIB") ? std::atoll(std::getenv("SLICEDL_BENCH_MIB")) : 256;
  const int64_t hash_mib =
      std::getenv("SLICEDL_BENCH_HASH_MIB") ? std::atoll(std::getenv("SLICEDL_BENCH_HASH_MIB")) : 1024;
  const std::string self = fs::canonical("/proc/self/exe").string();

  fixtures::TempPrefix prefix;
  fs::path ca = fixtures::UseTestCa(prefix.dir());
  fixtures::HttpServer server({.tls = true});
  auto data = MakeData(static_cast<size_t>(mib * kMiB));
  server.AddFile("/pkg.7z", data);
  const std::string url = server.Url("/pkg.7z");
  fs::path out_dir = prefix.Host("C:\\bench");
  fs::create_directories(out_dir);
  const bool have_aria = Spawn({"sh", "-c", "command -v aria2c >/dev/null"}).exit_code == 0;

  auto run_slicedl = [&](const char* name, const char* threads = "8") {
    fs::path peak_file = out_dir / "peak.txt";
    RunResult r = Spawn({self, "--slicedl-child", url, std::string("C:\\bench\\") + name, threads, peak_file.string()});
    std::ifstream(peak_file) >> r.max_rss_kib;
    bool ok = r.exit_code == 0 && SameAs(out_dir / name, *data);
    fs::remove(out_dir / name);
    if (!ok) std::printf("  slicedl FAILED (exit %d)\n", r.exit_code);
    return r;
  };
  auto run_curl = [&](const char* name) {
    RunResult r = Spawn({"curl", "-s", "-f", "--cacert", ca.string(), "-o", (out_dir / name).string(), url});
    bool ok = r.exit_code == 0 && SameAs(out_dir / name, *data);
    fs::remove(out_dir / name);
    if (!ok) std::printf("  curl FAILED (exit %d)\n", r.exit_code);
    return r;
  };
  auto run_aria = [&](const char* name) {
    RunResult r = Spawn({"aria2c", "-q", "-x", "8", "-s", "8", "--allow-overwrite=true", "--auto-file-renaming=false",
                         "--ca-certificate=" + ca.string(), "-d", out_dir.string(), "-o", name, url});
    bool ok = r.exit_code == 0 && SameAs(out_dir / name, *data);
    fs::remove(out_dir / name);
    if (!ok) std::printf("  aria2c FAILED (exit %d)\n", r.exit_code);
    return r;
  };

  std::printf("file: %lld MiB over HTTPS on 127.0.0.1\n", static_cast<long long>(mib));

  fixtures::Faults throttle;
  throttle.method = "GET";
  throttle.throttle_bytes_per_second = 8 * kMiB;
  server.SetFaults("/pkg.7z", throttle);
  std::printf("throttled, 8 MiB/s per connection:\n");
  RunResult ts = run_slicedl("t_slicedl");
  std::printf("  slicedl (8 threads): %7.2f s, peak memory %ld MiB\n", ts.seconds, ts.max_rss_kib / 1024);
  RunResult tc = run_curl("t_curl");
  std::printf("  curl (1 connection): %7.2f s\n", tc.seconds);
  RunResult ta;
  if (have_aria) {
    ta = run_aria("t_aria");
    std::printf("  aria2c -x 8 -s 8:    %7.2f s\n", ta.seconds);
  } else {
    std::printf("  aria2c: not installed\n");
  }

  server.ClearFaults("/pkg.7z");
  std::printf("unthrottled:\n");
  // Short runs on a shared machine: the best of three of each.
  RunResult us, us1, uc;
  for (int i = 0; i < 3; ++i) {
    RunResult a = run_slicedl("u_slicedl");
    RunResult a1 = run_slicedl("u_slicedl1", "1");
    RunResult b = run_curl("u_curl");
    if (i == 0 || a.seconds < us.seconds) us = a;
    if (i == 0 || a1.seconds < us1.seconds) us1 = a1;
    if (i == 0 || b.seconds < uc.seconds) uc = b;
  }
  std::printf("  slicedl (1 thread):  %7.2f s (best of 3)\n", us1.seconds);
  std::printf("  slicedl (8 threads): %7.2f s, peak memory %ld MiB (best of 3)\n", us.seconds, us.max_rss_kib / 1024);
  std::printf("  curl (1 connection): %7.2f s (best of 3)\n", uc.seconds);

  std::printf("ratios:\n");
  std::printf("  throttled curl / slicedl:    %5.2fx  (target >= 6)\n", tc.seconds / ts.seconds);
  if (have_aria) std::printf("  throttled slicedl / aria2c:  %5.2fx  (target <= 1)\n", ts.seconds / ta.seconds);
  std::printf("  unthrottled slicedl / curl:  %5.2fx  (target <= 1.2)\n", us.seconds / uc.seconds);
  long peak = std::max(ts.max_rss_kib, us.max_rss_kib) / 1024;
  std::printf("  peak memory %ld MiB vs disk cache + 32 MiB = %d MiB\n", peak, 20 + 32);

  // MD5 of a large file, warm cache, against md5sum.
  data.reset();
  server.Stop();
  fs::path big = out_dir / "hash.bin";
  {
    std::ofstream out(big, std::ios::binary);
    auto chunk = MakeData(static_cast<size_t>(64 * kMiB));
    for (int64_t i = 0; i < hash_mib / 64; ++i) out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
  }
  Spawn({"md5sum", big.string()});  // warms the page cache
  std::string md5;
  auto t0 = Clock::now();
  slicedl::Result hr = slicedl::CalcFileMd5("C:\\bench\\hash.bin", nullptr, md5);
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  RunResult m = Spawn({"sh", "-c", "md5sum '" + big.string() + "' >/dev/null"});
  std::printf("MD5 of %lld MiB: CalcFileMd5 %.2f s (%s), md5sum %.2f s, ratio %.2fx (target <= 1.1)\n",
              static_cast<long long>(hash_mib), ours, slicedl::ResultName(hr), m.seconds, ours / m.seconds);
  fs::remove(big);
  return 0;
}
