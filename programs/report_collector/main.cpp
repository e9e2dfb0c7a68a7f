// report_collector: the local stand-in of the reporting service's collector.
//
//   report_collector [--port N] [--port-file FILE] [--events FILE] [--requests FILE] [--key PEMFILE]
//                    [--mode normal|refuse|silent|hang|garbage|slow|reset|flood] [--fail-first N]
//                    [--slow-ms N]
//
// Listens on 127.0.0.1 (port 0, the default, picks a free one), prints "listening on 127.0.0.1:<port>",
// writes the port to --port-file (atomically), appends one JSON line per accepted event to --events and
// one per received event (with the "answer" it got) to --requests, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "collector.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: report_collector [--port N] [--port-file FILE] [--events FILE] [--requests FILE] [--key PEMFILE]\n"
               "       [--mode normal|refuse|silent|hang|garbage|slow|reset|flood] [--fail-first N] [--slow-ms N]\n");
}

bool WriteAtomically(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  report_collector::CollectorOptions options;
  std::filesystem::path port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) {
      Usage();
      return 2;
    }
    ++i;
    if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value));
    } else if (arg == "--port-file") {
      port_file = value;
    } else if (arg == "--events") {
      options.events_file = value;
    } else if (arg == "--requests") {
      options.requests_file = value;
    } else if (arg == "--key") {
      options.private_key_pem = report_collector::ReadFile(value);
      if (options.private_key_pem.empty()) {
        std::fprintf(stderr, "report_collector: cannot read %s\n", value);
        return 2;
      }
    } else if (arg == "--mode") {
      auto mode = report_collector::ParseMode(value);
      if (!mode) {
        Usage();
        return 2;
      }
      options.mode = *mode;
    } else if (arg == "--fail-first") {
      options.fail_first = std::atoi(value);
    } else if (arg == "--slow-ms") {
      options.slow_ms = std::atoi(value);
    } else {
      Usage();
      return 2;
    }
  }

  // Signals are taken by sigwait below; every thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  report_collector::Collector collector(options);
  std::string error;
  if (!collector.Start(&error)) {
    std::fprintf(stderr, "report_collector: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u (mode %s)\n", collector.port(), report_collector::ModeName(options.mode));
  std::fflush(stdout);
  if (!port_file.empty() && !WriteAtomically(port_file, std::to_string(collector.port()) + "\n")) {
    std::fprintf(stderr, "report_collector: cannot write %s\n", port_file.c_str());
    return 1;
  }
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  collector.Stop();
  std::printf("stopped after %zu requests\n", collector.requests());
  return 0;
}
