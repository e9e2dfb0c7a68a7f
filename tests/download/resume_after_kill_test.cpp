// A downloading process killed with SIGKILL at a random point: the next run asks only for the ranges
// that the index file says are missing, and the file comes out byte-exact. In the last scenario the
// slices are larger than the connections need, so free connections split tails off running slices and
// the kills come while slices are split.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "slicedl_test_util.h"

extern char** environ;

namespace {

using namespace slicedl_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Child {
 public:
  Child(const std::string& url, const std::string& target, int threads, int64_t slice) {
    std::string exe = std::string(QUENLIX_TEST_BIN_DIR) + "/slicedl_download_child";
    std::string t = std::to_string(threads), s = std::to_string(slice);
    std::vector<char*> argv = {exe.data(), const_cast<char*>(url.c_str()), const_cast<char*>(target.c_str()),
                               t.data(), s.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  bool ok() const { return pid_ > 0; }
  void Kill() { kill(pid_, SIGKILL); }
  // Exit code, or -signal.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

class ResumeAfterKill : public DownloadTest {};

// "bytes=<first>-<last>" of every slice that the index says is not complete.
std::set<std::string> MissingRanges(const std::string& index_text) {
  std::set<std::string> out;
  auto j = nlohmann::json::parse(index_text.substr(29));
  for (const auto& s : j["slices"]) {
    int64_t b = s["begin"], e = s["end"], c = s["capacity"];
    if (b + c <= e) out.insert("bytes=" + std::to_string(b + c) + "-" + std::to_string(e));
  }
  return out;
}

TEST_F(ResumeAfterKill, OnlyMissingRangesAreFetchedAgain) {
  constexpr int64_t kSize = 6 * kMiB;
  constexpr int kThreads = 4;
  auto data = MakeData(kSize, 7);
  server_.AddFile("/pkg", data);
  server_.SetValidators("/pkg", "\"v1\"");  // a resume needs it (or an expected digest)
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  for (int scenario = 0; scenario < 3; ++scenario) {
    const int64_t slice = scenario == 2 ? 3 * kMiB : 1 * kMiB;
    std::string target = Target("pkg" + std::to_string(scenario) + ".7z");
    std::filesystem::path index = Host(target + ".sdlindex");
    std::set<std::string> missing;  // from the index the last killed run left
    bool have_index = false;
    // Two runs killed at random points, then one that finishes.
    for (int round = 0; round < 3; ++round) {
      bool last = round == 2;
      server_.ClearRequests();
      if (last) {
        server_.ClearFaults("/pkg");
      } else {
        server_.SetFaults("/pkg", {.method = "GET", .throttle_bytes_per_second = 384 * 1024});
      }
      int64_t sent_before = server_.bytes_sent();
      Child child(server_.Url("/pkg"), target, kThreads, slice);
      ASSERT_TRUE(child.ok());
      if (!last) {
        // Kill once a random share of what is still missing has been sent.
        int64_t remaining = kSize;
        if (have_index) {
          remaining = 0;
          for (const auto& r : missing) {
            long long a = 0, b = 0;
            std::sscanf(r.c_str(), "bytes=%lld-%lld", &a, &b);
            remaining += b - a + 1;
          }
        }
        int64_t at = std::uniform_int_distribution<int64_t>(remaining / 5, remaining * 3 / 4)(rng);
        auto deadline = std::chrono::steady_clock::now() + seconds(60);
        while (server_.bytes_sent() - sent_before < at && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(milliseconds(5));
        child.Kill();
        EXPECT_EQ(child.Wait(), -SIGKILL);
      } else {
        EXPECT_EQ(child.Wait(), 0);
      }
      // What this run asked for: only what the previous index said was missing. A tail split off a
      // running slice asks for a part of that slice's range.
      std::vector<std::string> asked = GetRanges("/pkg");
      if (have_index) {
        for (const auto& r : asked) {
          int64_t a = 0, b = 0;
          ASSERT_TRUE(ParseRange(r, a, b)) << r;
          bool inside = false;
          for (const auto& m : missing) {
            int64_t c = 0, d = 0;
            ParseRange(m, c, d);
            inside = inside || (c <= a && b <= d);
          }
          EXPECT_TRUE(inside) << "scenario " << scenario << " round " << round << " asked " << r;
        }
        if (last) {
          auto cut = WithoutSplitTails(asked);
          EXPECT_EQ(std::set<std::string>(cut.begin(), cut.end()), missing) << "scenario " << scenario;
        }
      }
      if (!last) {
        ASSERT_TRUE(std::filesystem::exists(index)) << "scenario " << scenario << " round " << round;
        missing = MissingRanges(ReadFile(index));
        have_index = true;
      }
    }
    EXPECT_TRUE(ReadFile(Host(target)) == *data) << "scenario " << scenario;
    EXPECT_FALSE(std::filesystem::exists(index));
    EXPECT_FALSE(std::filesystem::exists(Host(target + ".slicedl")));
  }
}

}  // namespace
