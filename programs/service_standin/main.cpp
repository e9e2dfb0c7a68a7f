// service_standin --root DIR [--port N] [--port-file F] [--samples DIR]
// Serves the maker's services on https://127.0.0.1:<port> until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "standin.h"

namespace {
// Set by OnSignal and polled by standin::Run, which leaves its serving loop once it is true. It is
// atomic so that the handler's store is seen by the thread running that loop.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
  standin::Options options;
  options.samples = STANDIN_SAMPLES_DIR;
  options.sevenzip = STANDIN_SEVENZIP;
  // Each option takes a value. A flag given last without one, or any unknown flag, prints the
  // usage and exits with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--root" && has_value) {
      options.root = argv[++i];
    } else if (arg == "--port" && has_value) {
      // atoi gives 0 for text that is not a number, and Run binds any free port when the port is
      // 0.
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--port-file" && has_value) {
      options.port_file = argv[++i];
    } else if (arg == "--samples" && has_value) {
      options.samples = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --root DIR [--port N] [--port-file F] [--samples DIR]\n", argv[0]);
      return 2;
    }
  }
  if (options.root.empty()) {
    std::fprintf(stderr, "--root is required\n");
    return 2;
  }
  // The handler only sets the flag. The stopping itself happens in Run.
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, a write to a connection the client already closed fails with an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return standin::Run(options, g_stop);
}
