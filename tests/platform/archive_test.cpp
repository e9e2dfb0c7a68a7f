// The archive API against real archives made by 7zz in the test.
#include "platform/archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stop_token>

#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;
using platform::ArchiveError;

namespace {

void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell line in `dir` (test set-up only; the API never uses a shell).
void Sh(const fs::path& dir, const std::string& line) {
  const std::string cmd = "cd '" + dir.string() + "' && " + line + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = prefix_.Host("C:\\work");
    fs::create_directories(work_);
    src_ = work_ / "src";
    fs::create_directories(src_);
  }
  // Windows path of a file under C:\work.
  static std::string Win(const std::string& rel) { return "C:\\work\\" + rel; }
  fs::path Host(const std::string& rel) const { return work_ / rel; }
  // Every entry below a host folder, as relative names.
  static std::vector<std::string> Tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      out.push_back(it->path().lexically_relative(dir).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fixtures::TempPrefix prefix_;
  fs::path work_;
  fs::path src_;
};

TEST_F(ArchiveTest, ExtractsFilesFoldersAndInnerLinksAndReportsProgress) {
  WriteFile(src_ / "a.txt", "alpha");
  WriteFile(src_ / "sub" / "b.txt", "beta");
  fs::create_symlink("b.txt", src_ / "sub" / "link");
  Sh(src_, "7zz a -snl ../ok.7z .");

  std::vector<platform::ArchiveEntry> entries;
  ASSERT_TRUE(platform::ListArchive(Win("ok.7z"), entries).ok());
  bool saw_link = false;
  for (const auto& e : entries) {
    if (e.name == "sub/link") saw_link = e.is_link;
    if (e.name == "sub") { EXPECT_TRUE(e.is_dir); }
    if (e.name == "a.txt") { EXPECT_EQ(e.size, 5u); }
  }
  EXPECT_TRUE(saw_link);

  // A file of the target that the archive also holds is replaced; others stay.
  WriteFile(Host("out/a.txt"), "old");
  WriteFile(Host("out/keep.txt"), "keep");
  int last = -1;
  platform::ExtractOptions options;
  options.progress = [&](int p) {
    EXPECT_GE(p, last);
    last = p;
  };
  auto r = platform::ExtractArchive(Win("ok.7z"), Win("out"), options);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(last, 100);
  EXPECT_EQ(ReadFile(Host("out/a.txt")), "alpha");
  EXPECT_EQ(ReadFile(Host("out/keep.txt")), "keep");
  EXPECT_EQ(ReadFile(Host("out/sub/link")), "beta");
  EXPECT_TRUE(fs::is_symlink(Host("out/sub/link")));
  // No staging folder is left beside the target.
  EXPECT_EQ(Tree(work_ / "out").size(), 5u);
  for (const auto& e : fs::directory_iterator(work_)) {
    EXPECT_EQ(e.path().filename().string().find(".extract"), std::string::npos) << e.path();
  }
}

// Archives whose entries would leave the folder are refused before anything is written.
TEST_F(ArchiveTest, RefusesEntriesThatLeaveTheFolder) {
  WriteFile(src_ / "a.txt", "alpha");
  fs::create_directories(work_ / "d1" / "d2");
  WriteFile(work_ / "victim" / "note.txt", "n");
  // ".." names: 7zz keeps a relative path with -spf.
  Sh(work_ / "d1" / "d2", "7zz a -spf ../../dotdot.7z ../../src/a.txt");
  // An absolute name.
  Sh(work_, "7zz a -spf abs.7z '" + (src_ / "a.txt").string() + "'");
  // A link that points out of the folder.
  fs::create_directories(work_ / "l1");
  fs::create_symlink("../../victim", work_ / "l1" / "out");
  Sh(work_ / "l1", "7zz a -snl ../linkout.7z out");
  // A link that stays inside, with an entry written through it.
  fs::create_directories(work_ / "l2" / "real");
  fs::create_symlink("real", work_ / "l2" / "via");
  Sh(work_ / "l2", "7zz a -snl ../through.7z via real");
  fs::create_directories(work_ / "l3" / "via");
  WriteFile(work_ / "l3" / "via" / "x.txt", "x");
  Sh(work_ / "l3", "7zz a ../through.7z via/x.txt");

  for (const char* name : {"dotdot.7z", "abs.7z", "linkout.7z", "through.7z"}) {
    SCOPED_TRACE(name);
    const std::string target = std::string("t_") + name;
    auto r = platform::ExtractArchive(Win(name), Win(target));
    EXPECT_EQ(r.error, ArchiveError::kUnsafeEntry) << r.message;
    EXPECT_FALSE(fs::exists(Host(target)));
  }
  EXPECT_EQ(Tree(work_ / "victim"), std::vector<std::string>{"note.txt"});
  EXPECT_FALSE(fs::exists(work_ / "src" / "src"));
}

TEST(ArchiveNames, SafeNames) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"a.txt", true},  {"a/b/c", true},     {"a\\b", true},   {"", false},     {".", false},
      {"./a", false},   {"a/./b", false},    {"..", false},    {"a/../b", false}, {"/etc/x", false},
      {"\\x", false},   {"C:\\x", false},    {"C:x", false},   {"a//b", false}, {"a/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::IsSafeEntryName(c.name), c.safe) << c.name;
}

TEST_F(ArchiveTest, BoundsWhatAnArchiveMayWrite) {
  // 256 MiB of zeros pack into a few hundred KiB.
  Sh(src_, "truncate -s 256M zeros.bin && 7zz a -mx1 ../bomb.7z zeros.bin");
  platform::ExtractOptions options;
  options.max_total_bytes = 16u << 20;
  auto r = platform::ExtractArchive(Win("bomb.7z"), Win("out"), options);
  EXPECT_EQ(r.error, ArchiveError::kTooLarge) << r.message;
  EXPECT_FALSE(fs::exists(Host("out")));
}

TEST_F(ArchiveTest, CorruptArchiveFailsAndLeavesNothing) {
  std::mt19937_64 rng(7);
  std::string data(3 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  WriteFile(src_ / "data.bin", data);
  WriteFile(src_ / "small.txt", "small");
  Sh(src_, "7zz a -mx1 ../good.7z data.bin small.txt");
  std::string bytes = ReadFile(Host("good.7z"));
  for (size_t i = 0; i < 64; ++i) bytes[(1 << 20) + i] ^= 0x5a;
  WriteFile(Host("bad.7z"), bytes);
  WriteFile(Host("notarchive.7z"), "this is not a 7z archive");
  WriteFile(Host("out/keep.txt"), "keep");

  auto r = platform::ExtractArchive(Win("bad.7z"), Win("out"));
  EXPECT_EQ(r.error, ArchiveError::kExtractFailed);
  EXPECT_FALSE(r.message.empty());
  EXPECT_EQ(Tree(work_ / "out"), std::vector<std::string>{"keep.txt"});

  r = platform::ExtractArchive(Win("notarchive.7z"), Win("out"));
  EXPECT_EQ(r.error, ArchiveError::kCannotOpen);
  r = platform::ExtractArchive(Win("missing.7z"), Win("out"));
  EXPECT_EQ(r.error, ArchiveError::kNotFound);
  EXPECT_EQ(Tree(work_ / "out"), std::vector<std::string>{"keep.txt"});

  // An encrypted archive fails instead of asking for its password.
  Sh(src_, "7zz a -pSECRET ../enc.7z small.txt");
  r = platform::ExtractArchive(Win("enc.7z"), Win("out"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Tree(work_ / "out"), std::vector<std::string>{"keep.txt"});
}

TEST_F(ArchiveTest, CancelMidWayLeavesNothing) {
  std::mt19937_64 rng(11);
  std::string data(12 << 20, '\0');
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  WriteFile(src_ / "big.bin", data);
  Sh(src_, "7zz a -mx1 ../big.7z big.bin");
  std::stop_source stop;
  platform::ExtractOptions options;
  options.stop = stop.get_token();
  int calls = 0;
  options.progress = [&](int) {
    ++calls;
    stop.request_stop();
  };
  auto r = platform::ExtractArchive(Win("big.7z"), Win("out"), options);
  EXPECT_EQ(r.error, ArchiveError::kCancelled);
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(Tree(work_ / "out").empty());
  for (const auto& e : fs::directory_iterator(work_)) {
    EXPECT_EQ(e.path().filename().string().find(".extract"), std::string::npos) << e.path();
  }
}

TEST_F(ArchiveTest, CreatesAnArchiveThatExtractsBack) {
  WriteFile(src_ / "log.txt", "log");
  WriteFile(src_ / "facts" / "sys.json", "{}");
  WriteFile(src_ / "skip.txt", "skip");
  auto r = platform::CreateArchive(Win("pack\\diag.7z"), Win("src"), {"log.txt", "facts"});
  ASSERT_TRUE(r.ok()) << r.message;
  std::vector<platform::ArchiveEntry> entries;
  ASSERT_TRUE(platform::ListArchive(Win("pack\\diag.7z"), entries).ok());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"facts", "facts/sys.json", "log.txt"}));
  EXPECT_EQ(Tree(work_ / "pack"), std::vector<std::string>{"diag.7z"});

  // Everything in the folder when no items are named; an unsafe item is refused.
  ASSERT_TRUE(platform::CreateArchive(Win("all.7z"), Win("src")).ok());
  ASSERT_TRUE(platform::ExtractArchive(Win("all.7z"), Win("back")).ok());
  EXPECT_EQ(Tree(work_ / "back"), Tree(src_));
  EXPECT_EQ(platform::CreateArchive(Win("x.7z"), Win("src"), {"../etc"}).error, ArchiveError::kUnsafeEntry);
}

}  // namespace
