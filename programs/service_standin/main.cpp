// service_standin --root DIR [--port N] [--port-file F] [--samples DIR]
// Serves the maker's services on https://127.0.0.1:<port> until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "standin.h"

namespace {
std::atomic<bool> g_stop{false};
}  // namespace

int main(int argc, char** argv) {
  standin::Options options;
  options.samples = STANDIN_SAMPLES_DIR;
  options.sevenzip = STANDIN_SEVENZIP;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--root" && has_value) {
      options.root = argv[++i];
    } else if (arg == "--port" && has_value) {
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
  // SIGINT and SIGTERM are taken by one waiting thread only, so that no server thread sees EINTR.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    const timespec slice{0, 100 * 1000 * 1000};
    while (!done) {
      if (sigtimedwait(&stop_signals, nullptr, &slice) > 0) g_stop = true;
    }
  });
  const int rc = standin::Run(options, g_stop);
  done = true;
  waiter.join();
  return rc;
}
