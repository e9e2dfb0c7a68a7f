// Cost of the parameters every event carries: evaluating the 40 volatile getters (what the SDK does for
// each event) against one registry read, their peer, since most getters are registry reads; and
// building the static parameters once.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "install_report/static_params.h"
#include "install_report/volatile_params.h"
#include "install_report/tavik_sdk.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int main(int argc, char** argv) {
  // Event count from the first argument, 300 when it is absent.
  const int events = argc > 1 ? std::atoi(argv[1]) : 300;
  std::string tmpl = (fs::temp_directory_path() / "quenlix-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  setenv("QUENLIX_PREFIX", tmpl.c_str(), 1);
  platform::ReloadPrefix();
  // MultiInst is set up before GetRegistryKey and GetEnvKey are asked for keys below.
  MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Users\\Public\\Downloads\\QuenlixInstaller.exe");
  const std::string base = MultiInst::Instance().GetRegistryKey(kModuleData);
  WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().GetEnvKey(), "OpenglDemoResult", 1);
  // HyperVState is seeded with 0 under base, and the read loop below measures reads of this value,
  // so each of those reads adds 0 to bytes.
  WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, base, "HyperVState", 0);
  // Points the folder at a path under the temporary directory that is never created.
  SetTavikExecutableFolderForTesting(fs::path(tmpl) / "none");

  ParamGetterMap getters;
  param::InitVolatileParams(getters);
  size_t bytes = 0;
  // bytes sums the size of every returned string and is printed as the checksum, so the results of
  // the timed calls are used.
  for (auto& [k, g] : getters) bytes += g().size();  // warm the once-only values

  auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    for (auto& [k, g] : getters) bytes += g().size();
  }
  // Mean time of one pass over all getters, which is one event's worth.
  const double per_event = Seconds(start) / events;

  // Ten reads per event: 300 events give 3000 timed reads.
  const int reads = events * 10;
  start = Clock::now();
  for (int i = 0; i < reads; ++i) {
    bytes += static_cast<size_t>(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, base, "HyperVState", 0));
  }
  const double per_read = Seconds(start) / reads;

  start = Clock::now();
  ReportParams statics;
  // Built and timed once, not per event.
  InitStaticParams(statics);
  const double static_once = Seconds(start);

  std::printf("volatile getters per event: %.3f ms (%zu getters)\n", per_event * 1e3, getters.size());
  std::printf("one registry read:          %.3f ms\n", per_read * 1e3);
  // How many single registry reads one event's getters cost: 0.2 ms per event over 0.01 ms per
  // read prints 20.0.
  std::printf("ratio event / registry read: %.1f\n", per_event / per_read);
  std::printf("static parameters once:     %.3f ms (%zu keys)\n", static_once * 1e3, statics.size());
  std::printf("(checksum %zu)\n", bytes);
  fs::remove_all(tmpl);
  return 0;
}
