// The segmented downloader against its peers, on a real web server (Debian's nginx, started here on
// 127.0.0.1) and on the test fixture's server: curl (one connection) and aria2c (8 connections),
// throttled per connection as a CDN does and unthrottled, over HTTP and HTTPS; the peak memory of each;
// the requests of a download behind three redirects; and the MD5 of a large file against md5sum.
// Every figure is the median of three runs, the programs taking turns, so that the load of a shared
// machine falls on all of them alike. Prints wall times and ratios.
//
//   slicedl_bench   (sizes: SLICEDL_BENCH_MIB, default 256; SLICEDL_BENCH_HASH_MIB, default 1024;
//                    SLICEDL_BENCH_RUNS, default 3)
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "download/slicedl/downloader.h"
#include "download/slicedl/file_hash.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_prefix.h"
#include "fixtures/test_ca.h"

// The environment passed to every spawned program, so nginx, curl, aria2c, md5sum and the child
// copy of this bench get the bench's own variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1024 * 1024;
// Rate per connection for nginx's limit_rate and the fixture server's throttle; with 8
// connections, a download can go no faster than 64 MiB/s.
constexpr int kThrottleMiBPerSecond = 8;
// Kept as a string because it goes on command lines; atoi turns it into a number where arithmetic
// needs it.
constexpr const char* kConnections = "8";
// The downloader's memory goal: its disk cache (the default 20 MiB) and 32 MiB.
constexpr long kMemoryGoalMiB = 20 + 32;

// Outcome of one spawned download; ok is set only by check, and only when the exit code is 0 and
// the output equals the source.
struct RunResult {
  double seconds = 0;
  // Stays -1 when spawning fails or when the child ends by a signal.
  int exit_code = -1;
  long max_rss_kib = 0;
  bool ok = false;
};

// posix_spawnp searches PATH for argv[0]; returns -1 when the program cannot be started.
pid_t SpawnAsync(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

RunResult Spawn(const std::vector<std::string>& args) {
  RunResult r;
  auto t0 = Clock::now();
  // Timing starts before the spawn, so process start-up is part of every figure.
  pid_t pid = SpawnAsync(args);
  if (pid < 0) return r;
  int status = 0;
  rusage ru{};
  // wait4 both reaps the child and fills ru with its resource use; the call is retried when a
  // signal interrupts it.
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The bench keeps its own memory small while peers run, so a peer's figure is its own.
  r.max_rss_kib = ru.ru_maxrss;
  return r;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
// socket is closed so nginx can listen there.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// True when a TCP connect to the loopback port succeeds, that is, once something is listening on
// it.
bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Pseudo-random bytes, written in pieces so that the bench never holds the file in memory.
void WriteData(const fs::path& file, int64_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(static_cast<size_t>(kMiB));
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t done = 0; done < size; done += kMiB) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(buf.data() + i, &x, 8);
    }
    // The last chunk is cut to what remains: 2.5 MiB is written as 1, 1 and 0.5 MiB.
    out.write(buf.data(), static_cast<std::streamsize>(std::min<int64_t>(kMiB, size - done)));
  }
}

bool SameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream ia(a, std::ios::binary), ib(b, std::ios::binary);
  if (!ia || !ib) return false;
  std::vector<char> ba(static_cast<size_t>(kMiB)), bb(static_cast<size_t>(kMiB));
  for (;;) {
    ia.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    ib.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // A length difference shows up as different gcount values, so files of unequal size compare
    // false.
    if (ia.gcount() != ib.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(ia.gcount())) != 0)
      return false;
    // Both streams ended in the same chunk, and every chunk before matched.
    if (ia.gcount() == 0) return true;
  }
}

// Peak resident memory of this process (VmHWM), in KiB.
long PeakKib() {
  // VmHWM is the peak resident set in kB as the kernel reports it; 0 is returned when the line is
  // missing.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Runs in the spawned copy of this bench, so the downloader's time and memory are measured in a
// separate process.
int ChildMain(int argc, char** argv) {
  // --slicedl-child <url> <windows target> <threads> <peak memory file>
  if (argc != 6) return 100;
  slicedl::Downloader d;
  d.set_thread_num(std::atoi(argv[4]));
  // Setting SLICEDL_BENCH_TRACE prints the downloader's verbose text to stderr, each line prefixed
  // with the seconds since the start.
  if (std::getenv("SLICEDL_BENCH_TRACE")) {
    auto t0 = Clock::now();
    d.options().verbose_functor = [t0](const std::string& text) {
      std::fprintf(stderr, "%8.3f %s", std::chrono::duration<double>(Clock::now() - t0).count(), text.c_str());
    };
  }
  auto f = d.start(argv[2], argv[3], nullptr, nullptr, nullptr);
  // Waits for the download to end; the result becomes the exit code that check compares with 0.
  int rc = static_cast<int>(f.get());
  // Written after the download, so the figure covers the whole transfer; run_slicedl reads it
  // back.
  std::ofstream(argv[5]) << PeakKib();
  return rc;
}

// nginx on two ports of 127.0.0.1 (HTTP and HTTPS) serving `www`; /throttled/ is the same folder at a
// limited rate per request; /r1 redirects three times to /pkg.bin.
class Nginx {
 public:
  // Writes a certificate from the test CA and a config, then starts nginx and waits up to 10 s for
  // both ports to accept connections.
  Nginx(const fs::path& dir, const fs::path& www) : dir_(dir) {
    fs::create_directories(dir / "tmp");
    const auto& cert = fixtures::TestCa::Get().server(fixtures::ServerCert::kGood);
    std::ofstream(dir / "cert.pem") << cert.cert_pem;
    std::ofstream(dir / "key.pem") << cert.key_pem;
    http_port_ = FreePort();
    https_port_ = FreePort();
    const std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    // daemon off keeps nginx in the foreground, so pid_ is the process the destructor stops;
    // limit_rate applies to each request under /throttled/.
    conf << "user root;\nworker_processes 2;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/error.log;\nevents { worker_connections 512; }\nhttp {\n  access_log " << d
         << "/access.log;\n  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d
         << "/tmp/proxy;\n  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d
         << "/tmp/uwsgi;\n  scgi_temp_path " << d << "/tmp/scgi;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 100000;\n  default_type application/octet-stream;\n"
         << "  ssl_certificate " << d << "/cert.pem;\n  ssl_certificate_key " << d << "/key.pem;\n"
         << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n    listen 127.0.0.1:" << https_port_
         << " ssl;\n    root " << www.string() << ";\n    location /throttled/ { alias " << www.string()
         << "/; limit_rate " << kThrottleMiBPerSecond << "m; }\n"
         << "    location = /r1 { return 302 /r2; }\n    location = /r2 { return 302 /r3; }\n"
         << "    location = /r3 { return 302 /pkg.bin; }\n  }\n}\n";
    conf.close();
    pid_ = SpawnAsync({"nginx", "-p", d, "-c", (dir / "nginx.conf").string()});
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // At the deadline the constructor returns without an error; callers check ok() afterwards.
    while (Clock::now() < deadline && !(PortOpen(http_port_) && PortOpen(https_port_)))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Nginx() {
    if (pid_ > 0) {
      // SIGQUIT asks nginx for a graceful shutdown, and waitpid reaps it before the destructor
      // returns.
      kill(pid_, SIGQUIT);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  // Only the HTTP port is probed here.
  bool ok() const { return pid_ > 0 && PortOpen(http_port_); }
  std::string Url(bool tls, const std::string& path) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? https_port_ : http_port_) +
           path;
  }
  // Counts the newlines in the access log; the counts taken before and after a download are
  // subtracted to get its requests.
  size_t AccessLogLines() const {
    std::ifstream in(dir_ / "access.log");
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }

 private:
  fs::path dir_;
  int http_port_ = 0;
  int https_port_ = 0;
  pid_t pid_ = -1;
};

// Takes a copy so that sorting leaves the caller's vector alone; an even count gives the upper
// middle, so {1, 2, 3, 4} yields 3, and an empty vector gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long MaxOf(const std::vector<long>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Results for one peer: one seconds entry and one peak entry per run, failed runs included, with
// the failures also counted separately.
struct Figures {
  std::vector<double> seconds;
  std::vector<long> peak_kib;
  int failures = 0;
  double median() const { return Median(seconds); }
};

}  // namespace

int main(int argc, char** argv) {
  // The child is dispatched before any setup, so it creates no prefix, files or servers of its
  // own.
  if (argc > 1 && std::strcmp(argv[1], "--slicedl-child") == 0) return ChildMain(argc, argv);
  // An unset variable gives the fallback; a value that is not a number gives 0.
  auto env_int = [](const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoll(v) : fallback;
  };
  const int64_t mib = env_int("SLICEDL_BENCH_MIB", 256);
  const int64_t hash_mib = env_int("SLICEDL_BENCH_HASH_MIB", 1024);
  const int runs = static_cast<int>(env_int("SLICEDL_BENCH_RUNS", 3));
  // Resolved path of this program, spawned again with --slicedl-child for each slicedl run.
  const std::string self = fs::canonical("/proc/self/exe").string();
  // A program counts as present when the shell's command -v exits with 0.
  auto have = [](const char* program) {
    return Spawn({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}).exit_code == 0;
  };
  const bool have_aria = have("aria2c");
  const bool have_nginx = have("nginx");

  fixtures::TempPrefix prefix;
  fs::path ca = fixtures::UseTestCa(prefix.dir());
  // C:\bench maps to out_dir, where the child writes s.bin and the peers write c.bin and a.bin.
  fs::path out_dir = prefix.Host("C:\\bench");
  fs::path www = prefix.dir() / "www";
  fs::create_directories(out_dir);
  fs::create_directories(www);
  const fs::path source = www / "pkg.bin";
  WriteData(source, mib * kMiB);

  // One download of each kind; the result file is compared with the source and removed.
  auto check = [&](RunResult r, const fs::path& file, const char* who) {
    r.ok = r.exit_code == 0 && SameFiles(file, source);
    std::error_code ec;
    fs::remove(file, ec);
    if (!r.ok) std::printf("  %s FAILED (exit %d)\n", who, r.exit_code);
    return r;
  };
  auto run_slicedl = [&](const std::string& url) {
    fs::path peak_file = out_dir / "peak.txt";
    // kConnections also serves as the downloader's thread count, matching aria2c's 8 connections.
    RunResult r = Spawn({self, "--slicedl-child", url, "C:\\bench\\s.bin", kConnections, peak_file.string()});
    // Overwrites the figure from wait4 with the child's own VmHWM.
    std::ifstream(peak_file) >> r.max_rss_kib;
    return check(r, out_dir / "s.bin", "slicedl");
  };
  auto run_curl = [&](const std::string& url) {
    // With the sync of its file, as the downloader syncs before its final move.
    fs::path file = out_dir / "c.bin";
    // sync runs only when curl succeeds; -f turns an HTTP error into a failing exit code, which
    // the shell returns.
    RunResult r = Spawn({"sh", "-c",
                         "curl -s -f --cacert '" + ca.string() + "' -o '" + file.string() + "' '" + url +
                             "' && sync -d '" + file.string() + "'"});
    return check(r, file, "curl");
  };
  auto run_aria = [&](const std::string& url) {
    // -x and -s allow 8 connections per server and split the file 8 ways; overwriting without
    // renaming keeps the output at a.bin.
    RunResult r = Spawn({"aria2c", "-q", "-x", kConnections, "-s", kConnections, "--allow-overwrite=true",
                         "--auto-file-renaming=false", "--ca-certificate=" + ca.string(), "-d", out_dir.string(),
                         "-o", "a.bin", url});
    return check(r, out_dir / "a.bin", "aria2c");
  };
  // Runs form the outer loop and peers the inner one, so the programs take turns; failed runs
  // still add their times to the median.
  auto measure = [&](const std::vector<std::pair<std::string, std::function<RunResult()>>>& peers) {
    std::map<std::string, Figures> figures;
    for (int i = 0; i < runs; ++i) {
      for (const auto& [name, fn] : peers) {
        RunResult r = fn();
        Figures& f = figures[name];
        if (!r.ok) ++f.failures;
        f.seconds.push_back(r.seconds);
        f.peak_kib.push_back(r.max_rss_kib);
      }
    }
    return figures;
  };
  // The peak shown is the largest over the runs, in whole MiB; the limit is printed only when it
  // is positive.
  auto print_row = [&](const char* title, std::map<std::string, Figures>& f, double limit) {
    std::printf("%s\n", title);
    for (auto& [name, fig] : f) {
      std::printf("  %-8s %7.2f s  peak %4ld MiB%s\n", name.c_str(), fig.median(), MaxOf(fig.peak_kib) / 1024,
                  fig.failures ? "  (FAILURES)" : "");
    }
    if (limit > 0) std::printf("  limit    %7.2f s\n", limit);
  };

  std::printf("file: %lld MiB on 127.0.0.1, %s connections, medians of %d runs taken in turn\n",
              static_cast<long long>(mib), kConnections, runs);
  // Fastest possible time at the throttle: 256 MiB over 8 MiB/s times 8 connections gives 4.0 s.
  const double limit = static_cast<double>(mib) / (kThrottleMiBPerSecond * std::atoi(kConnections));
  long slicedl_peak_kib = 0;

  if (have_nginx) {
    // nginx lives for this block, and its destructor stops it before the fixture server starts.
    Nginx nginx(prefix.dir() / "nginx", www);
    if (!nginx.ok()) {
      std::printf("nginx did not start (see %s)\n", (prefix.dir() / "nginx" / "error.log").c_str());
      return 1;
    }
    for (bool tls : {false, true}) {
      const std::string url = nginx.Url(tls, "/throttled/pkg.bin");
      std::vector<std::pair<std::string, std::function<RunResult()>>> peers = {
          {"slicedl", [&] { return run_slicedl(url); }}};
      if (have_aria) peers.push_back({"aria2c", [&] { return run_aria(url); }});
      auto f = measure(peers);
      std::string title = std::string("nginx, ") + std::to_string(kThrottleMiBPerSecond) +
                          " MiB/s per connection, " + (tls ? "HTTPS" : "HTTP") + ":";
      print_row(title.c_str(), f, limit);
      // The slicedl peak is taken only from the nginx sections; the fixture section below is left
      // out of it.
      slicedl_peak_kib = std::max(slicedl_peak_kib, MaxOf(f["slicedl"].peak_kib));
      std::printf("  slicedl / limit %.2fx (goal <= 1.1)", f["slicedl"].median() / limit);
      if (have_aria) std::printf(", slicedl / aria2c %.2fx (goal <= 1)", f["slicedl"].median() / f["aria2c"].median());
      std::printf("\n");
    }
    // Unthrottled, curl with sync joins as a single-connection peer.
    for (bool tls : {false, true}) {
      const std::string url = nginx.Url(tls, "/pkg.bin");
      std::vector<std::pair<std::string, std::function<RunResult()>>> peers = {
          {"slicedl", [&] { return run_slicedl(url); }}, {"curl+sync", [&] { return run_curl(url); }}};
      if (have_aria) peers.push_back({"aria2c", [&] { return run_aria(url); }});
      auto f = measure(peers);
      std::string title = std::string("nginx, unthrottled, ") + (tls ? "HTTPS" : "HTTP") + ":";
      print_row(title.c_str(), f, 0);
      slicedl_peak_kib = std::max(slicedl_peak_kib, MaxOf(f["slicedl"].peak_kib));
      std::printf("  slicedl / (curl + sync) %.2fx (goal <= 1.2)", f["slicedl"].median() / f["curl+sync"].median());
      if (have_aria) std::printf(", slicedl / aria2c %.2fx (goal < 1)", f["slicedl"].median() / f["aria2c"].median());
      std::printf("\n");
    }
    // Requests behind three redirects: each transfer asks the end of the chain.
    size_t before = nginx.AccessLogLines();
    // The access log lines added by this one download are its requests, redirects included.
    RunResult rr = run_slicedl(nginx.Url(false, "/r1"));
    std::printf("three redirects: %zu requests for the download (%s)\n", nginx.AccessLogLines() - before,
                rr.ok ? "ok" : "FAILED");
  } else {
    std::printf("nginx: not installed\n");
  }

  {
    // The test fixture's server (throttled per connection, HTTPS), which holds the file in memory:
    // measured after every peak-memory figure of the peers.
    std::ifstream in(source, std::ios::binary);
    // The whole file is read into memory for the server, after every peak figure that goes into
    // the summary has been taken.
    auto data = std::make_shared<std::string>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fixtures::HttpServer server({.tls = true});
    server.AddFile("/pkg.bin", data);
    fixtures::Faults throttle;
    throttle.method = "GET";
    // The same per-connection rate as nginx's /throttled/, in bytes per second.
    throttle.throttle_bytes_per_second = kThrottleMiBPerSecond * kMiB;
    server.SetFaults("/pkg.bin", throttle);
    const std::string url = server.Url("/pkg.bin");
    std::vector<std::pair<std::string, std::function<RunResult()>>> peers = {
        {"slicedl", [&] { return run_slicedl(url); }}};
    if (have_aria) peers.push_back({"aria2c", [&] { return run_aria(url); }});
    auto f = measure(peers);
    print_row("test fixture server, throttled, HTTPS (peak memory not comparable here):", f, limit);
  }
  // Integer division rounds the peak down to whole MiB before it is compared with the 52 MiB goal.
  std::printf("peak memory of slicedl: %ld MiB (goal <= disk cache + 32 MiB = %ld MiB)\n", slicedl_peak_kib / 1024,
              kMemoryGoalMiB);

  // MD5 of a large file, warm cache, against md5sum.
  fs::path big = out_dir / "hash.bin";
  WriteData(big, hash_mib * kMiB);
  const std::vector<std::string> md5sum = {"sh", "-c", "md5sum '" + big.string() + "' >/dev/null"};
  // This first md5sum is not timed, so both sides read the file from the page cache.
  Spawn(md5sum);  // warms the page cache
  std::vector<double> ours, theirs;
  // Printed as it stands when runs is 0 and no hash is computed.
  slicedl::Result hr = slicedl::SUCCESSED;
  for (int i = 0; i < runs; ++i) {
    std::string md5;
    auto t0 = Clock::now();
    // Our hash and md5sum alternate within each run; md5sum's time also includes starting sh and
    // md5sum.
    hr = slicedl::CalcFileMd5("C:\\bench\\hash.bin", nullptr, md5);
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    theirs.push_back(Spawn(md5sum).seconds);
  }
  std::printf("MD5 of %lld MiB: CalcFileMd5 %.2f s (%s), md5sum %.2f s, ratio %.2fx (goal <= 1.1)\n",
              static_cast<long long>(hash_mib), Median(ours), slicedl::ResultName(hr), Median(theirs),
              Median(ours) / Median(theirs));
  fs::remove(big);
  return 0;
}
