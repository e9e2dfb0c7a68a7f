// report_bench [events] [collector program]
//
// Runs the SDK against the local collector (the report_collector program, by default the one of this
// build tree) in a temporary prefix and prints:
//   - the cost of one TallyoClient::Report call on the caller's thread (prepare, encode, compress,
//     encrypt, queue);
//   - the end-to-end rate: events reported until all of them were accepted by the collector;
//   - the floor: the same encoded request package through gzip and AES-128-CBC alone;
// and the ratios of the first two to the floor.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/prefix.h"
#include "report/codec/records.h"
#include "report/envelope/envelope.h"
#include "report/tallyo_client.h"
#include "report/utils/tallyoutils.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Client : TallyoClient {
  using TallyoClient::PrepareParams;
};

extern "C" char** environ;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// CPU time of the calling thread in microseconds, and the minor page faults of this thread.
double ThreadCpuMicros() {
  timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}
long ThreadMinorFaults() {
  rusage ru {};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

size_t CountLines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) n += !line.empty();
  return n;
}

// The collector program, listening on an ephemeral port that it writes to `port_file`.
struct CollectorProcess {
  pid_t pid = -1;
  int port = 0;

  bool Start(const std::string& program, const std::filesystem::path& dir) {
    std::filesystem::path port_file = dir / "collector.port";
    std::vector<std::string> args = {program, "--port-file", port_file.string(), "--events", (dir / "events.jsonl").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      std::ifstream in(port_file);
      if (in >> port && port > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~CollectorProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

// Parameters of the size of an installer event: its own keys and the common ones.
ReportParams EventParams(int i) {
  ReportParams p;
  p["n"] = std::to_string(i);
  p["stage"] = "download";
  p["component"] = "store_client";
  p["elapsed_ms"] = std::to_string(1234 + i);
  p["result"] = "0";
  p["url"] = "https://dl.example.invalid/components/store_client_5.2.1.7z?sign=abcdef0123456789";
  return p;
}

ReportParams CommonParams() {
  ReportParams c;
  for (int k = 0; k < 40; ++k) c["A" + std::to_string(k + 1)] = "value_of_common_parameter_" + std::to_string(k);
  return c;
}

// Resident memory of a process in KiB (0 when unknown).
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  std::error_code ec;
  std::string program = argc > 2 ? argv[2]
                                 : (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() /
                                    "programs" / "report_collector" / "report_collector")
                                       .string();

  std::string tmpl = (std::filesystem::temp_directory_path() / "quenlix-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  setenv("QUENLIX_PREFIX", tmpl.c_str(), 1);
  platform::ReloadPrefix();
  platform::PrefixDir();
  std::filesystem::create_directories(*platform::ToHostPath("C:\\") / "db");

  CollectorProcess collector;
  if (!collector.Start(program, tmpl)) {
    std::fprintf(stderr, "cannot start the collector %s\n", program.c_str());
    return 1;
  }

  TallyoConfig config;
  config.app_key = "BENCHAPPKEY00001";
  config.db_path = "C:\\db";
  config.collector_host = "127.0.0.1";
  config.collector_port = static_cast<uint16_t>(collector.port);
  config.stop_wait_ms = 10000;
  TallyoClient::InitSDK(config);
  TallyoClient::set_common_params(CommonParams());

  // The floor: one event's encoded request package through gzip and AES alone.
  ReportParams prepared = Client::PrepareParams("bench_event", EventParams(0), 1700000000000);
  codec::RequestPackage* package = codec::BuildRequestPackage("bench_event", prepared, config.app_key);
  codec::CodecBuffer* encoded = package ? codec::EncodeRequestPackage(package) : nullptr;
  if (!encoded) return 1;
  std::string plain(reinterpret_cast<const char*>(encoded->data), encoded->length);
  codec::FreeBuffer(encoded);
  codec::FreeRequestPackage(package);
  auto keys = envelope::GetSessionKeys();
  size_t sealed_bytes = 0;
  auto floor_start = Clock::now();
  for (int i = 0; i < events; ++i) {
    auto sealed = envelope::SealBody(plain, keys->session_key);
    sealed_bytes += sealed ? sealed->size() : 0;
  }
  double floor_us = Micros(Clock::now() - floor_start) / events;

  // The parts of a Report call: preparing the parameters, and building the framed body.
  auto prep_start = Clock::now();
  for (int i = 0; i < events; ++i) Client::PrepareParams("bench_event", EventParams(i), 1700000000000);
  double prepare_us = Micros(Clock::now() - prep_start) / events;
  auto counter_start = Clock::now();
  for (int i = 0; i < events; ++i) utils::NextLogId();
  double counter_us = Micros(Clock::now() - counter_start) / events;
  auto body_start = Clock::now();
  for (int i = 0; i < events; ++i) {
    std::string body;
    envelope::BuildRequestBody("bench_event", prepared, config.app_key, &body);
  }
  double body_us = Micros(Clock::now() - body_start) / events;

  // The caller's cost, and delivery. A first pass into a fresh process, whose heap grows with the
  // events waiting for delivery; a second one once those were delivered, as in a process that has
  // reported for a while.
  struct Pass {
    double mean = 0, median = 0, p99 = 0, cpu_us = 0, faults = 0;
  };
  auto report_pass = [&](int first) {
    std::vector<double> calls;
    calls.reserve(static_cast<size_t>(events));
    const double cpu_start = ThreadCpuMicros();
    const long faults_start = ThreadMinorFaults();
    for (int i = first; i < first + events; ++i) {
      auto t0 = Clock::now();
      TallyoClient::Report("bench_event", EventParams(i), Tallyo::kPriorityNormal);
      calls.push_back(Micros(Clock::now() - t0));
    }
    Pass pass;
    pass.cpu_us = (ThreadCpuMicros() - cpu_start) / events;
    pass.faults = static_cast<double>(ThreadMinorFaults() - faults_start) / events;
    std::sort(calls.begin(), calls.end());
    for (double c : calls) pass.mean += c;
    pass.mean /= events;
    pass.median = calls[calls.size() / 2];
    pass.p99 = calls[std::min(calls.size() - 1, calls.size() * 99 / 100)];
    return pass;
  };
  const auto events_file = std::filesystem::path(tmpl) / "events.jsonl";
  auto wait_delivered = [&](size_t count) {
    for (auto deadline = Clock::now() + std::chrono::minutes(5); Clock::now() < deadline;) {
      if (CountLines(events_file) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };
  const long collector_rss_before = ResidentKiB(collector.pid);
  auto start = Clock::now();
  const Pass cold = report_pass(0);
  auto reported = Clock::now();
  bool all = wait_delivered(static_cast<size_t>(events));
  auto delivered = Clock::now();
  const long collector_rss_after = ResidentKiB(collector.pid);
  const Pass warm = report_pass(events);
  all = wait_delivered(2 * static_cast<size_t>(events)) && all;
  TallyoClient::UninitSDK();
  double e2e_us = Micros(delivered - start) / events;

  std::printf("events: %d, encoded package %zu bytes, sealed %zu bytes\n", events, plain.size(),
              sealed_bytes / static_cast<size_t>(events));
  std::printf("gzip+AES floor:          %8.1f us/event\n", floor_us);
  std::printf("  of which parameters:    %8.1f us/event\n", prepare_us);
  std::printf("    of which counter:      %8.1f us/event\n", counter_us);
  std::printf("  of which framed body:   %8.1f us/event\n", body_us);
  for (const auto& [label, pass] : {std::pair{"Report on caller thread:", cold}, std::pair{"  again once delivered:", warm}}) {
    std::printf("%-25s%8.1f us/event mean, %8.1f median, %8.1f p99  (%.2fx floor mean, %.2fx p99)\n", label,
                pass.mean, pass.median, pass.p99, pass.mean / floor_us, pass.p99 / floor_us);
    std::printf("  caller's CPU time:      %8.1f us/event, %.2f page faults/event\n", pass.cpu_us, pass.faults);
  }
  std::printf("reporting loop:          %8.1f ms for all events\n", Micros(reported - start) / 1000);
  std::printf("end-to-end delivery:     %8.1f us/event, %8.0f events/s  (%.2fx floor)%s\n", e2e_us,
              1e6 / e2e_us, e2e_us / floor_us, all ? "" : "  [NOT ALL DELIVERED]");
  std::printf("collector memory:        %8ld KiB before, %ld KiB after (%.2f KiB per event)\n", collector_rss_before,
              collector_rss_after, static_cast<double>(collector_rss_after - collector_rss_before) / events);
  std::filesystem::remove_all(tmpl, ec);
  std::filesystem::remove_all(platform::ObjectDir(), ec);
  return all ? 0 : 1;
}
