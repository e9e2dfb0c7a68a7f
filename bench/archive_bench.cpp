// Extraction of a component archive through the archive API (listing and checks, staging folder,
// progress, the move into place) against `7zz x` alone on the same archive, in one run. The archive is
// made here from a component-like tree (several hundred files, compressible and incompressible). The
// two take turns, the disk is synced before each extraction, and the medians are compared. The API's
// listing is also timed alone, to show where its extra time goes.
//
//   archive_bench      (ARCHIVE_BENCH_MIB unpacked size, default 200; ARCHIVE_BENCH_RUNS, default 5)
#include <unistd.h>

#include <cstdio>

#include "component_content.h"
#include "fixtures/temp_prefix.h"
#include "platform/archive.h"

int main() {
  using namespace bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long mib = EnvLong("ARCHIVE_BENCH_MIB", 200);
  const int runs = static_cast<int>(std::max(3L, EnvLong("ARCHIVE_BENCH_RUNS", 5)));
  fixtures::TempPrefix prefix;
  const fs::path work = prefix.Host("C:\\bench");
  const fs::path src = work / "src";
  fs::create_directories(src);
  const TreeStats made = WriteComponentTree(src, static_cast<uint64_t>(mib) * kMiB, 7);
  const fs::path archive = work / "component.7z";
  auto t0 = Clock::now();
  if (TimeProgram({"7zz", "a", "-t7z", "-mx5", archive.string(), "."}, src) < 0) {
    std::fprintf(stderr, "cannot make the archive\n");
    return 1;
  }
  std::printf("archive: %zu files, %.1f MiB unpacked, %.1f MiB packed (7zz a -mx5 in %.1f s)\n", made.files,
              static_cast<double>(made.bytes) / kMiB, static_cast<double>(fs::file_size(archive)) / kMiB,
              Seconds(t0));
  fs::remove_all(src);

  const fs::path out_tool = work / "out_tool";
  const fs::path out_api = work / "out_api";
  std::vector<double> tool, api, listing;
  int progress_calls = 0;
  for (int round = 0; round < runs; ++round) {
    double t = -1;
    double a = -1;
    std::string failure;
    auto run_tool = [&] {
      fs::remove_all(out_tool);
      ::sync();
      t = TimeProgram({"7zz", "x", "-y", "-o" + out_tool.string(), archive.string()});
    };
    auto run_api = [&] {
      fs::remove_all(out_api);
      ::sync();
      platform::ExtractOptions options;
      options.max_total_bytes = 64ull << 30;
      options.progress = [&](int) { ++progress_calls; };
      const auto s = Clock::now();
      const auto r = platform::ExtractArchive("C:\\bench\\component.7z", "C:\\bench\\out_api", options);
      a = Seconds(s);
      if (!r.ok()) failure = r.message;
    };
    if (round % 2 == 0) {
      run_tool();
      run_api();
    } else {
      run_api();
      run_tool();
    }
    if (t < 0 || !failure.empty()) {
      std::fprintf(stderr, "extraction failed: %s\n", t < 0 ? "7zz x" : failure.c_str());
      return 1;
    }
    const TreeStats got_tool = CountTree(out_tool);
    const TreeStats got_api = CountTree(out_api);
    if (got_tool.files != made.files || got_api.files != made.files || got_api.bytes != made.bytes) {
      std::fprintf(stderr, "extracted trees differ: 7zz %zu files, API %zu files %llu bytes\n", got_tool.files,
                   got_api.files, static_cast<unsigned long long>(got_api.bytes));
      return 1;
    }
    std::vector<platform::ArchiveEntry> entries;
    const auto s = Clock::now();
    platform::ListArchive("C:\\bench\\component.7z", entries);
    listing.push_back(Seconds(s));
    tool.push_back(t);
    api.push_back(a);
    std::printf("round %d: 7zz x %.3f s, archive API %.3f s, listing %.3f s\n", round + 1, t, a, listing.back());
  }
  std::printf("extract %.0f MiB in %zu files, medians of %d runs: archive API %.3f s, 7zz x %.3f s, "
              "ratio %.2fx (goal <= 1.20); listing %.3f s of it; %d progress calls\n",
              static_cast<double>(made.bytes) / kMiB, made.files, runs, Median(api), Median(tool),
              Median(api) / Median(tool), Median(listing), progress_calls);
  return 0;
}
