// An installer killed mid-download: the next run resumes the archive from what the first one wrote.
#include <signal.h>

#include <random>
#include <algorithm>
#include <regex>

#include "engine_fixture.h"
#include "impl/install.h"
#include "ipc/child_util.h"
#include "standin_runner.h"

namespace engine_test {
namespace {

using nlohmann::json;

// Bytes asked for by "Range: bytes=a-b" headers of the logged GET requests, from request `from` on.
// The bytes covered by the ranges the component downloads asked for since request `from`. Ranges are
// joined before they are counted: a slice whose untouched tail was split off still names its old end in
// its request, and the tail's own request overlaps it.
uint64_t RangedBytes(const std::vector<json>& requests, size_t from) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const std::regex range(R"(bytes=(\d+)-(\d+))");
  for (size_t i = from; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.value("method", "") != "GET" || r.value("path", "").find("/files/components/") == std::string::npos) continue;
    const std::string header = r["headers"].value("range", "");
    std::smatch m;
    if (std::regex_search(header, m, range)) ranges.emplace_back(std::stoull(m[1]), std::stoull(m[2]) + 1);
  }
  std::sort(ranges.begin(), ranges.end());
  uint64_t total = 0, end = 0;
  for (const auto& [a, b] : ranges) {
    const uint64_t start = std::max(a, end);
    if (b > start) total += b - start;
    end = std::max(end, b);
  }
  return total;
}

class ResumeTest : public EngineTest {};

TEST_F(ResumeTest, KilledMidDownloadResumesInsteadOfStartingOver) {
  // A sample of 24 MiB of random bytes, so that the download has many slices.
  const fs::path samples = work_ / "samples";
  const fs::path src = work_ / "big_src";
  fs::create_directories(samples);
  fs::create_directories(src);
  {
    std::mt19937_64 rng(3);
    std::ofstream f(src / "blob.bin", std::ios::binary);
    for (int i = 0; i < (24 << 20) / 8; ++i) {
      const uint64_t v = rng();
      f.write(reinterpret_cast<const char*>(&v), 8);
    }
  }
  const std::string cmd = "cd '" + src.string() + "' && 7zz a -mx0 '" + (samples / "Big.7z").string() + "' . >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const uint64_t size = fs::file_size(samples / "Big.7z");

  StandinRunner standin(work_ / "standin", samples);
  ASSERT_TRUE(standin.ok());
  // The size probe and one slice are answered; every later one is held, so the first run stops part-way.
  json held = json::array();
  for (int i = 0; i < 64; ++i) held.push_back(i < 2 ? json::object() : json{{"stall_ms", 60000}});
  standin.Configure({{"components", json::array({{{"name", "Big"}, {"type", 1}}})}}, {{"files", held}});

  const fs::path archive = prefix_.Host(GetGConfig().component_dir) / "Big.7z";
  const fs::path index = archive.string() + ".sdlindex";
  const pid_t first = test_util::SpawnChild("engine_run_child", {});
  ASSERT_GT(first, 0);
  // Wait until some slice has been answered and recorded in the index, then kill the installer.
  ASSERT_TRUE(test_util::WaitUntil(
      [&] {
        size_t answered = 0;
        for (const auto& r : standin.Requests()) answered += r.value("path", "").find("/files/components/") != std::string::npos;
        return answered >= 2 && fs::exists(index);
      },
      std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(first, SIGKILL);
  test_util::WaitChild(first, std::chrono::seconds(10));
  // Under heavy load the downloader may fetch the file in one slice before the kill lands; then there is
  // nothing to resume and the case proves nothing.
  if (fs::exists(archive)) GTEST_SKIP() << "the first run finished its download before it was killed";
  ASSERT_TRUE(fs::exists(index));

  const size_t before = standin.Requests().size();
  standin.Configure({{"components", json::array({{{"name", "Big"}, {"type", 1}}})}});
  const pid_t second = test_util::SpawnChild("engine_run_child", {});
  EXPECT_EQ(test_util::WaitChild(second, std::chrono::seconds(120)), 0);
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(fs::file_size(archive), size);
  EXPECT_EQ(Md5OfHostFile(archive), Md5OfHostFile(samples / "Big.7z"));
  // The second run asked only for what the first one had not written.
  const uint64_t asked = RangedBytes(standin.Requests(), before);
  EXPECT_GT(asked, 0u);
  EXPECT_LT(asked, size);
}

}  // namespace
}  // namespace engine_test
