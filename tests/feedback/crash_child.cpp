// A child that crashes on purpose: it starts the event reports (the parent's collector is in the
// prefix's settings), installs the crash report, says "ready", and crashes as its argument says
// ("segv": a write to a page without access; "abort"; "overflow": a second thread that overflows its
// stack). Its wait after the reports lasts until the
// parent writes a line (or closes its input), so that the test decides when it may die.
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/product/multi_inst.h"
#include "feedback/crash_report.h"
#include "install_report/report_system.h"

[[gnu::noinline]] void WriteWhereNothingMayBeWritten(volatile int* target) { *target = 1; }

// Deeper and deeper until the thread's stack is gone (the bound is never reached).
[[gnu::noinline]] int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 1 << 30) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Users\\Public\\Downloads\\QuenlixInstaller.exe");
  InitReportSystem();
  feedback::CrashReportOptions options;
  options.wait_after_report = [] {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    poll(&p, 1, 120000);
  };
  options.report_limit = std::chrono::milliseconds(180000);
  if (!feedback::InstallCrashReport(std::move(options))) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  if (std::strcmp(argv[1], "segv") == 0) {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    WriteWhereNothingMayBeWritten(static_cast<volatile int*>(page));
  } else if (std::strcmp(argv[1], "overflow") == 0) {
    std::thread([] { Recurse(0); }).join();
  } else {
    std::abort();
  }
  return 0;
}
