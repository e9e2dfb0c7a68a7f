// A full install (the engine's `Install` run, action 0, in a fresh prefix) of a component set served by
// the stand-in of the maker's services over HTTPS, throttled per connection, against the floor: the same
// archives downloaded by aria2c (the same number of connections, one archive after another, as the
// engine does) plus the same extraction by `7zz x`. The component set is made here: the store client
// (with its key files), the engine and the Android image, each a tree of compressible and
// incompressible files with the stand-in's sample setup program as Setup.exe, packed by 7zz. Each
// install runs in a child process of its own with a new prefix; the install and the floor take turns
// and the medians are compared. The install's time is split at the start of its install stage.
//
//   install_bench   (INSTALL_BENCH_MIB unpacked size of the set, default 300;
//                    INSTALL_BENCH_RATE_KIB rate per connection in KiB/s, default 4096;
//                    INSTALL_BENCH_RUNS, default 3; INSTALL_BENCH_LEVEL 7zz's -mx, default 5;
//                    INSTALL_BENCH_SAMPLES a folder that keeps the component set for later runs;
//                    INSTALL_BENCH_LOG a file that gets the installer's log of the last install)
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "common/log/install_logger.h"
#include "common/product/multi_inst.h"
#include "component_content.h"
#include "fixtures/temp_prefix.h"
#include "impl/install.h"
#include "impl/standin_runner.h"
#include "install_report/install_events.h"
#include "platform/prefix.h"

namespace {

using namespace bench;
using nlohmann::json;

struct ComponentSpec {
  const char* name;
  int type;
  double share;  // of the set's unpacked size
};
constexpr ComponentSpec kComponents[] = {
    {"QuenlixStore", 1, 0.15}, {"QuenlixEngine", 2, 0.35}, {"AndroidImage", 3, 0.50}};

// The front end of the child: it notes when the install stage began.
class TimingFrontEnd : public IInstallNotify {
 public:
  explicit TimingFrontEnd(Clock::time_point start) : start_(start) {}
  void PostInstallCtrl(const InstallStateCtrl& ctrl) override {
    std::lock_guard lock(mutex_);
    if (ctrl.state == static_cast<int32_t>(InstallStateCode::BeginInstall)) install_stage_ = Seconds(start_);
  }
  void PostAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(const InstallStateCtrl&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

  double install_stage() {
    std::lock_guard lock(mutex_);
    return install_stage_;
  }

 private:
  Clock::time_point start_;
  std::mutex mutex_;
  double install_stage_ = 0;  // guarded by mutex_
};

// --install-child <services url> <ca file> <result file>: one install run in a new prefix. Writes
// "<seconds> <install stage start> <result code> <files> <bytes>" (the files and bytes installed, the
// setup programs' own records left out).
int ChildMain(char** argv) {
  fixtures::TempPrefix prefix;
  platform::SetSetting("services.host", argv[2]);
  platform::SetSetting("services.test_host", argv[2]);
  platform::SetSetting("https.ca_file", argv[3]);
  // Events stay in the process: a benchmark sends nothing beyond 127.0.0.1.
  SetReportSinkForTesting([](const std::string&, const ReportParams&) {});
  MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\QuenlixInstaller.exe");
  InstallLogger::Instance().OpenOnce("QuenlixInstaller", std::ios::app);
  GConfig& g = GetGConfig();
  g.install_action = 0;
  g.full_install = true;
  g.install_dir = "C:\\Program Files\\Halvern\\Quenlix";
  g.data_dir = "C:\\Program Files\\Halvern\\QuenlixData";
  g.component_dir = "C:\\Program Files\\Halvern\\QuenlixData\\Component";
  g.SetAutoStartMarket(0u);

  const auto start = Clock::now();
  auto front = std::make_shared<TimingFrontEnd>(start);
  auto engine = std::make_shared<Install>(front);
  // On a worker that shares the engine, as the front end runs it.
  InstErrorCode result{};
  std::thread worker([engine, &result] { result = engine->Main(); });
  worker.join();
  const double seconds = Seconds(start);

  TreeStats installed;
  for (const ComponentSpec& c : kComponents) {
    const fs::path folder = prefix.Host(g.data_dir) / "Component" / c.name;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file() || it->path().filename() == "setup_calls.jsonl") continue;
      ++installed.files;
      installed.bytes += it->file_size();
    }
  }
  InstallLogger::Instance().Close();
  if (const char* keep = std::getenv("INSTALL_BENCH_LOG")) {
    std::error_code ec;
    fs::copy_file(InstallLogger::Instance().host_path(), keep, fs::copy_options::overwrite_existing, ec);
  }
  std::ofstream(argv[4]) << seconds << " " << front->install_stage() << " " << static_cast<int>(result) << " "
                         << installed.files << " " << installed.bytes << "\n";
  return 0;
}

struct InstallRun {
  double seconds = -1;
  double install_stage = 0;
  int code = -1;
  TreeStats installed;
};

InstallRun RunInstallChild(const std::string& self, const std::string& url, const fs::path& ca,
                           const fs::path& result_file) {
  InstallRun run;
  fs::remove(result_file);
  if (TimeProgram({self, "--install-child", url, ca.string(), result_file.string()}) < 0) return run;
  std::ifstream in(result_file);
  in >> run.seconds >> run.install_stage >> run.code >> run.installed.files >> run.installed.bytes;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 5 && std::string(argv[1]) == "--install-child") return ChildMain(argv);
  const long mib = EnvLong("INSTALL_BENCH_MIB", 300);
  const long rate_kib = EnvLong("INSTALL_BENCH_RATE_KIB", 4096);
  const int runs = static_cast<int>(std::max(1L, EnvLong("INSTALL_BENCH_RUNS", 3)));
  const std::string level = "-mx" + std::to_string(EnvLong("INSTALL_BENCH_LEVEL", 5));
  const std::string self = fs::canonical("/proc/self/exe").string();
  // The engine downloads with one connection per processor; aria2c takes at most 16.
  const int hw = static_cast<int>(std::thread::hardware_concurrency());
  const int connections = hw <= 0 ? 1 : hw;
  const int aria_connections = std::min(connections, 16);

  fixtures::TempPrefix prefix;
  const fs::path work = prefix.dir() / "bench";
  const char* kept = std::getenv("INSTALL_BENCH_SAMPLES");
  const fs::path samples = kept && *kept ? fs::path(kept) : work / "samples";
  fs::create_directories(samples);

  // The component set (taken as it is from a kept folder that has it).
  TreeStats made;
  uint64_t packed = 0;
  bool packed_here = false;
  auto t0 = Clock::now();
  for (const ComponentSpec& c : kComponents) {
    const fs::path archive = samples / (std::string(c.name) + ".7z");
    const fs::path stats_file = samples / (std::string(c.name) + ".stats");
    TreeStats s;
    if (!(fs::exists(archive) && std::ifstream(stats_file) >> s.files >> s.bytes)) {
      packed_here = true;
      const fs::path src = work / "src" / c.name;
      fs::create_directories(src);
      s = WriteComponentTree(src, static_cast<uint64_t>(static_cast<double>(mib) * c.share * kMiB),
                             static_cast<uint64_t>(c.type));
      fs::copy_file(BENCH_SAMPLE_SETUP, src / "Setup.exe");
      if (c.type == 1) {
        fs::copy_file(BENCH_SAMPLE_SETUP, src / "QuenlixLauncher.exe");
        fs::copy_file(BENCH_SAMPLE_SETUP, src / "Uninstall.exe");
        fs::create_directories(src / "resources" / "icon");
        std::ofstream(src / "resources" / "icon" / "apk.ico") << "icon";
      }
      fs::remove(archive);
      if (TimeProgram({"7zz", "a", "-t7z", level, archive.string(), "."}, src) < 0) {
        std::fprintf(stderr, "cannot make %s\n", archive.c_str());
        return 1;
      }
      std::ofstream(stats_file) << s.files << " " << s.bytes << "\n";
      fs::remove_all(src);
    }
    made.files += s.files;
    made.bytes += s.bytes;
    packed += fs::file_size(archive);
  }
  const std::string made_how =
      packed_here ? "7zz a " + level + ", " + std::to_string(static_cast<int>(Seconds(t0))) + " s" : "kept from an earlier run";
  std::printf("component set: 3 archives, %zu files, %.1f MiB unpacked, %.1f MiB packed (%s)\n", made.files,
              static_cast<double>(made.bytes) / kMiB, static_cast<double>(packed) / kMiB, made_how.c_str());

  engine_test::StandinRunner standin(work / "standin", samples);
  if (!standin.ok()) {
    std::fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }
  json components = json::array();
  for (const ComponentSpec& c : kComponents) components.push_back({{"name", c.name}, {"type", c.type}});
  standin.Configure({{"components", components}, {"connection_rate_limit", rate_kib * 1024}});
  const fs::path ca = standin.root() / "ca" / "ca.pem";
  std::printf("stand-in %s, %ld KiB/s per connection; install: %d connections, aria2c: %d connections\n",
              standin.base_url().c_str(), rate_kib, connections, aria_connections);

  // The floor: aria2c for the three archives one after another, then 7zz x for each.
  const fs::path floor_dir = work / "floor";
  std::vector<double> floor_download, floor_extract, floor_total;
  auto run_floor = [&]() -> bool {
    fs::remove_all(floor_dir);
    fs::create_directories(floor_dir);
    {
      std::ofstream list(floor_dir / "list.txt");
      for (const ComponentSpec& c : kComponents) {
        list << standin.base_url() << "/files/components/" << c.name << ".7z\n  out=" << c.name << ".7z\n";
      }
    }
    ::sync();
    const std::string n = std::to_string(aria_connections);
    const double d = TimeProgram({"aria2c", "-q", "-j", "1", "-x", n, "-s", n, "-k", "1M", "--allow-overwrite=true",
                                  "--auto-file-renaming=false", "--ca-certificate=" + ca.string(), "-d",
                                  floor_dir.string(), "-i", (floor_dir / "list.txt").string()});
    if (d < 0) return false;
    double x = 0;
    for (const ComponentSpec& c : kComponents) {
      const double e = TimeProgram({"7zz", "x", "-y", "-o" + (floor_dir / "out" / c.name).string(),
                                    (floor_dir / (std::string(c.name) + ".7z")).string()});
      if (e < 0) return false;
      x += e;
    }
    const TreeStats got = CountTree(floor_dir / "out");
    if (got.bytes < made.bytes) return false;
    floor_download.push_back(d);
    floor_extract.push_back(x);
    floor_total.push_back(d + x);
    fs::remove_all(floor_dir);
    return true;
  };

  std::vector<double> install_total, install_download, install_stage;
  auto run_install = [&]() -> bool {
    ::sync();
    const InstallRun r = RunInstallChild(self, standin.base_url(), ca, work / "install_result.txt");
    if (r.seconds < 0 || r.code != 0 || r.installed.bytes < made.bytes) {
      std::fprintf(stderr, "install failed: result %d, %zu files, %llu bytes installed\n", r.code, r.installed.files,
                   static_cast<unsigned long long>(r.installed.bytes));
      return false;
    }
    install_total.push_back(r.seconds);
    install_download.push_back(r.install_stage);
    install_stage.push_back(r.seconds - r.install_stage);
    return true;
  };

  if (TimeProgram({"sh", "-c", "command -v aria2c"}) < 0) {
    std::fprintf(stderr, "aria2c is not installed\n");
    return 1;
  }
  for (int round = 0; round < runs; ++round) {
    const bool ok = round % 2 == 0 ? run_floor() && run_install() : run_install() && run_floor();
    if (!ok) {
      std::fprintf(stderr, "round %d failed\n", round + 1);
      return 1;
    }
    std::printf("round %d: install %.2f s (download stage %.2f s, install stage %.2f s); floor %.2f s (aria2c %.2f s "
                "+ 7zz x %.2f s)\n",
                round + 1, install_total.back(), install_download.back(), install_stage.back(), floor_total.back(),
                floor_download.back(), floor_extract.back());
  }
  const double link = static_cast<double>(packed) / (static_cast<double>(rate_kib) * 1024 * connections);
  std::printf("full install of %.0f MiB (%.0f MiB to download), medians of %d runs: install %.2f s (download stage "
              "%.2f s, install stage %.2f s), floor %.2f s (aria2c %.2f s + 7zz x %.2f s), ratio %.2fx (goal <= "
              "1.30); the link's limit alone %.2f s\n",
              static_cast<double>(made.bytes) / kMiB, static_cast<double>(packed) / kMiB, runs, Median(install_total),
              Median(install_download), Median(install_stage), Median(floor_total), Median(floor_download),
              Median(floor_extract), Median(install_total) / Median(floor_total), link);
  return 0;
}
