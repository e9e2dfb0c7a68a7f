// The archive API against real archives made by 7zz in the test.
#include "platform/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stop_token>
#include <thread>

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

  // A member of a crafted archive.
  struct Member {
    std::string name;
    std::string link_target;  // empty: a regular file
    std::string content;
  };
  // Makes the tar archive `tar` in the work folder with `members` in that order. Tar holds names as they
  // are: duplicates, and "\\" as a character of a name.
  void MakeTar(const std::string& tar, const std::vector<Member>& members) {
    const fs::path build = work_ / (tar + "_members");
    int n = 0;
    for (const Member& m : members) {
      const fs::path dir = build / std::to_string(n++);
      fs::create_directories(dir / fs::path(m.name).parent_path());
      if (m.link_target.empty()) {
        WriteFile(dir / m.name, m.content);
      } else {
        fs::create_symlink(m.link_target, dir / m.name);
      }
      Sh(work_, "tar --no-unquote -" + std::string(n == 1 ? "c" : "r") + "f " + tar + " -C '" + dir.string() +
                    "' '" + m.name + "'");
    }
  }
  // A member of a tar written byte by byte: tar keeps a hard link's name of the entry it shares as it is
  // given, "../" included, which the tar program would strip when making one.
  struct TarMember {
    std::string name;
    char type = '0';       // '0' file, '1' hard link, '2' symbolic link
    std::string link;      // the entry a hard link shares, or a symbolic link's target
    std::string content;   // a file's data
  };
  void WriteTar(const std::string& tar, const std::vector<TarMember>& members) {
    std::string out;
    for (const TarMember& m : members) {
      std::string header(512, '\0');
      const auto put = [&header](size_t at, const std::string& text) { header.replace(at, text.size(), text); };
      const auto octal = [](uint64_t value, int digits) {
        std::string text(static_cast<size_t>(digits), '0');
        for (int i = digits - 1; i >= 0; --i, value /= 8) {
          text[static_cast<size_t>(i)] = static_cast<char>('0' + value % 8);
        }
        return text;
      };
      put(0, m.name);
      put(100, octal(m.type == '2' ? 0777 : 0644, 7));
      put(108, octal(0, 7));
      put(116, octal(0, 7));
      put(124, octal(m.type == '0' ? m.content.size() : 0, 11));
      put(136, octal(1700000000, 11));
      put(148, std::string(8, ' '));
      header[156] = m.type;
      put(157, m.link);
      put(257, std::string("ustar\0" "00", 8));
      unsigned sum = 0;
      for (char c : header) sum += static_cast<unsigned char>(c);
      put(148, octal(sum, 6) + std::string("\0 ", 2));
      out += header;
      if (m.type == '0') {
        out += m.content;
        out.append((512 - m.content.size() % 512) % 512, '\0');
      }
    }
    out.append(1024, '\0');
    WriteFile(work_ / tar, out);
  }
  // Makes `archive.program` a shell script that runs each of 7zz's commands as given ("l", "e" and "x":
  // a shell line that gets 7zz's arguments; empty: the real 7zz).
  void UseTool(const std::string& list, const std::string& read, const std::string& extract) {
    const fs::path tool = work_ / "tool-7zz";
    const auto branch = [](const std::string& line) { return line.empty() ? "/usr/bin/7zz \"$@\"" : line; };
    WriteFile(tool, "#!/bin/sh\ncase \"$1\" in\n  l) " + branch(list) + " ;;\n  e) " + branch(read) +
                        " ;;\n  x) " + branch(extract) + " ;;\n  *) /usr/bin/7zz \"$@\" ;;\nesac\n");
    fs::permissions(tool, fs::perms::owner_all);
    ASSERT_TRUE(platform::SetSetting("archive.program", tool.string()));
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

// Work files that a killed run left (the staging folders of an extraction beside its target, the new
// archive of a creation under its temporary name) go before the next run on that target; those of
// processes that still run, and those of other targets, stay.
TEST_F(ArchiveTest, WorkFilesOfGoneProcessesAreRemoved) {
  WriteFile(src_ / "a.txt", "alpha");
  Sh(src_, "7zz a ../ok.7z a.txt");
  // A process id that is gone: a child that has ended and been reaped.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // One that runs: a child held until the end.
  const pid_t alive = ::fork();
  ASSERT_GE(alive, 0);
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto staging = [&](const std::string& target, pid_t pid, int n) {
    return "." + target + ".extract-" + std::to_string(pid) + "-" + std::to_string(n);
  };
  const auto packing = [&](const std::string& archive, pid_t pid, int n) {
    return "pack/" + archive + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n) + ".7z";
  };
  const std::vector<std::string> left_folders = {staging("out", gone, 0), staging("out", gone, 7)};
  const std::vector<std::string> kept_folders = {staging("out", alive, 0), staging("out", ::getpid(), 99),
                                                 staging("other", gone, 0), ".out.extract-x-0"};
  const std::string left_file = packing("diag.7z", gone, 3);
  const std::vector<std::string> kept_files = {packing("diag.7z", alive, 0), packing("other.7z", gone, 0)};
  for (const auto& name : left_folders) WriteFile(work_ / name / "deep" / "file.bin", std::string(4096, 'x'));
  for (const auto& name : kept_folders) WriteFile(work_ / name / "file.bin", "x");
  WriteFile(work_ / left_file, "half an archive");
  for (const auto& name : kept_files) WriteFile(work_ / name, "x");

  auto extracted = platform::ExtractArchive(Win("ok.7z"), Win("out"));
  auto created = platform::CreateArchive(Win("pack\\diag.7z"), Win("src"), {"a.txt"});
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
  ASSERT_TRUE(extracted.ok()) << extracted.message;
  ASSERT_TRUE(created.ok()) << created.message;
  EXPECT_EQ(ReadFile(Host("out/a.txt")), "alpha");
  for (const auto& name : left_folders) EXPECT_FALSE(fs::exists(work_ / name)) << name;
  for (const auto& name : kept_folders) EXPECT_TRUE(fs::exists(work_ / name / "file.bin")) << name;
  EXPECT_FALSE(fs::exists(work_ / left_file));
  for (const auto& name : kept_files) EXPECT_TRUE(fs::exists(work_ / name)) << name;
}

// A stop reaches an extraction while 7zz still lists the archive (a listing of a large archive takes
// seconds). The program stands in for a 7zz whose listing does not end by itself.
TEST_F(ArchiveTest, CancelReachesTheListing) {
  WriteFile(src_ / "a.txt", "alpha");
  Sh(src_, "7zz a ../ok.7z a.txt");
  const fs::path tool = work_ / "slow-7zz";
  WriteFile(tool, "#!/bin/sh\nexec sleep 90\n");
  fs::permissions(tool, fs::perms::owner_all);
  ASSERT_TRUE(platform::SetSetting("archive.program", tool.string()));

  for (const bool extract : {false, true}) {
    SCOPED_TRACE(extract ? "extract" : "list");
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    platform::ArchiveResult r;
    if (extract) {
      platform::ExtractOptions options;
      options.stop = stop.get_token();
      r = platform::ExtractArchive(Win("ok.7z"), Win("out"), options);
    } else {
      std::vector<platform::ArchiveEntry> entries;
      r = platform::ListArchive(Win("ok.7z"), entries, stop.get_token());
      EXPECT_TRUE(entries.empty());
    }
    stopper.join();
    EXPECT_EQ(r.error, ArchiveError::kCancelled) << r.message;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(45));
    EXPECT_FALSE(fs::exists(Host("out")));
  }
}

// The free space that bounds an archive is the drive's, as the installer's drive facts tell it.
TEST_F(ArchiveTest, FreeSpaceIsTheDrivesAsTheInstallerSeesIt) {
  Sh(src_, "truncate -s 8M zeros.bin && 7zz a -mx1 ../zeros.7z zeros.bin");
  ASSERT_TRUE(platform::SetSetting("drives.c.free", std::to_string(4u << 20)));
  auto r = platform::ExtractArchive(Win("zeros.7z"), Win("out"));
  EXPECT_EQ(r.error, ArchiveError::kNoSpace) << r.message;
  EXPECT_FALSE(fs::exists(Host("out")));

  ASSERT_TRUE(platform::SetSetting("drives.c.free", std::to_string(64u << 20)));
  r = platform::ExtractArchive(Win("zeros.7z"), Win("out"));
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(fs::file_size(Host("out/zeros.bin")), 8u << 20);
}

// Crafted archives (tar, which holds duplicate and backslashed names as they are) against the link
// checks: each link is checked against its own target, and a link's name is split the way every entry
// name is.
TEST_F(ArchiveTest, LinkChecksReadEachEntryAndSplitNamesAlike) {
  struct Case {
    const char* name;
    std::vector<Member> members;  // in archive order
    ArchiveError error;
    std::string message;  // part of the refusal
  } cases[] = {
      // Two links of one name: the second leaves the folder, though both targets read as one text stay
      // inside ("a/b/c/../../x").
      {"second_of_a_name_leaves", {{"l", "a/b/c/", ""}, {"l", "../../x", ""}}, ArchiveError::kUnsafeEntry,
       "l -> ../../x"},
      // A link named with "\" over a folder of the same components.
      {"backslash_link_over_folder", {{"a\\l", "x", ""}, {"a/l/f.txt", "", "f"}}, ArchiveError::kUnsafeEntry,
       "entry below a link: a/l/f.txt"},
      // A file and then a link of one name, inside: accepted (each entry's data is its own), the link wins.
      {"file_then_link", {{"l", "", "a file"}, {"l", "f", ""}, {"f", "", "file"}}, ArchiveError::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tar = std::string(c.name) + ".tar";
    MakeTar(tar, c.members);
    const std::string target = std::string("t_") + c.name;
    auto r = platform::ExtractArchive(Win(tar), Win(target));
    EXPECT_EQ(r.error, c.error) << r.message;
    if (c.error == ArchiveError::kOk) {
      EXPECT_EQ(fs::read_symlink(Host(target + "/l")).string(), c.members[1].link_target);
    } else {
      EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
      EXPECT_FALSE(fs::exists(Host(target)));
    }
  }
}

// The API's own link checks hold by themselves, also with a tool that writes every link as the archive
// holds it (tar, standing in for 7zz's extraction). 7zz on this host writes "a\b\up" as one name at the
// top, and a link's path is what the host resolves, through the archive's other links.
TEST_F(ArchiveTest, LinkChecksHoldWhenTheToolWritesLinksAsTheyAre) {
  WriteFile(work_ / "outside" / "note.txt", "n");
  struct Case {
    const char* name;
    std::vector<Member> members;
    bool refused;
    bool before_extraction;  // refused by the listing's check, before 7zz writes anything
  } cases[] = {
      // Counted as "a", "b", "up", the target climbs back to the top; written as one name, it leaves.
      {"backslash_name", {{"a\\b\\up", "../../outside", ""}}, true, true},
      // "x/s" is the top folder itself, so "l" names a file beside the folder, though each reads as inside.
      {"through_a_link", {{"x/s", "..", ""}, {"l", "x/s/../outside", ""}}, true, false},
      // Links that go round in a circle name no path.
      {"circle", {{"a", "b", ""}, {"b", "a", ""}}, true, false},
      // Links that stay inside, also through another link and with "\" in a name.
      {"inside", {{"f", "", "file"}, {"x/s", "..", ""}, {"l", "x/s/f", ""}, {"a\\b", "f", ""}}, false, false},
  };
  const std::string tar_extract =
      "for a; do case \"$a\" in -o*) out=\"${a#-o}\" ;; esac; last=\"$a\"; done; exec tar -xf \"$last\" -C \"$out\"";
  for (const bool real_tool : {false, true}) {
    for (const Case& c : cases) {
      if (real_tool && !c.before_extraction) continue;  // 7zz refuses these links itself
      SCOPED_TRACE(std::string(c.name) + (real_tool ? " with 7zz" : " with tar"));
      const std::string tar = std::string(c.name) + (real_tool ? "_7zz" : "_tar") + ".tar";
      MakeTar(tar, c.members);
      if (real_tool) {
        ASSERT_TRUE(platform::SetSetting("archive.program", "/usr/bin/7zz"));
      } else {
        UseTool("", "", tar_extract);
      }
      const std::string target = "deep\\t_" + tar;
      auto r = platform::ExtractArchive(Win(tar), Win(target));
      if (c.refused) {
        EXPECT_EQ(r.error, ArchiveError::kUnsafeEntry) << r.message;
        EXPECT_EQ(r.message.find("link leaves the folder") == 0, c.before_extraction) << r.message;
        EXPECT_FALSE(fs::exists(Host("deep/t_" + tar)));
      } else {
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(ReadFile(Host("deep/t_" + tar + "/l")), "file");
        EXPECT_EQ(ReadFile(Host("deep/t_" + tar + "/a\\b")), "file");
      }
    }
  }
  EXPECT_EQ(Tree(work_ / "outside"), std::vector<std::string>{"note.txt"});
}

// Hard links (tar names the entry whose file a hard link shares, from the archive's top) pass the same
// checks, also with a tool that writes them as they are (tar with its own rule switched off): a hard link
// out of the folder would let the component's file be the file beside it, and a write to one the other.
// A tool that lists no hard links at all is caught by the check of the result.
TEST_F(ArchiveTest, HardLinksOutOfTheFolderAreRefused) {
  WriteFile(work_ / "outside" / "note.txt", "n");
  WriteFile(work_ / "deep" / "outside-file.txt", "o");
  const std::string absolute = (work_ / "outside" / "note.txt").string();
  struct Case {
    const char* name;
    std::vector<TarMember> members;
    bool hide_hard_links;  // the tool's listing leaves the hard links out
    ArchiveError error;
    const char* message;  // the start of the refusal
  } cases[] = {
      {"beside_the_folder", {{"h", '1', "../outside-file.txt", ""}}, false, ArchiveError::kUnsafeEntry,
       "link leaves the folder: h => ../outside-file.txt"},
      {"two_levels_up", {{"a/b/c/h", '1', "../../outside/note.txt", ""}}, false, ArchiveError::kUnsafeEntry,
       "link leaves the folder: a/b/c/h"},
      {"absolute", {{"h", '1', absolute, ""}}, false, ArchiveError::kUnsafeEntry,
       "link leaves the folder: h"},
      // "x/s" is the top folder itself, so "l/note.txt" is a file two levels up, though both links read as
      // inside.
      {"through_symbolic_links",
       {{"x/s", '2', "..", ""}, {"l", '2', "x/s/../../outside", ""}, {"h", '1', "l/note.txt", ""}}, false,
       ArchiveError::kUnsafeEntry, "hard link through a link: h => l/note.txt"},
      {"unlisted", {{"h", '1', "../outside-file.txt", ""}}, true, ArchiveError::kUnsafeEntry,
       "a link leaves the folder"},
      {"inside", {{"f", '0', "", "file"}, {"sub/h", '1', "f", ""}, {"h2", '1', "sub/h", ""}}, false,
       ArchiveError::kOk, ""},
  };
  const std::string tar_extract = "for a; do case \"$a\" in -o*) out=\"${a#-o}\" ;; esac; last=\"$a\"; done; "
                                  "exec tar -xPf \"$last\" -C \"$out\"";
  for (const bool real_tool : {false, true}) {
    for (const Case& c : cases) {
      if (real_tool && c.hide_hard_links) continue;  // 7zz lists what it writes
      SCOPED_TRACE(std::string(c.name) + (real_tool ? " with 7zz" : " with tar"));
      const std::string tar = std::string(c.name) + (real_tool ? "_7zz" : "_tar") + ".tar";
      WriteTar(tar, c.members);
      if (real_tool) {
        ASSERT_TRUE(platform::SetSetting("archive.program", "/usr/bin/7zz"));
      } else {
        UseTool(c.hide_hard_links ? "/usr/bin/7zz \"$@\" | grep -v '^Hard Link = '" : "", "", tar_extract);
      }
      const fs::path host_target = Host("deep/t_" + tar);
      auto r = platform::ExtractArchive(Win(tar), Win("deep\\t_" + tar));
      EXPECT_EQ(r.error, c.error) << r.message;
      if (c.error == ArchiveError::kOk) {
        EXPECT_EQ(ReadFile(host_target / "sub" / "h"), "file");
        EXPECT_EQ(fs::hard_link_count(host_target / "f"), 3u);
      } else {
        EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
        EXPECT_FALSE(fs::exists(host_target));
      }
    }
  }
  // The files beside the folder have their one name and their content.
  EXPECT_EQ(fs::hard_link_count(work_ / "outside" / "note.txt"), 1u);
  EXPECT_EQ(fs::hard_link_count(work_ / "deep" / "outside-file.txt"), 1u);
  EXPECT_EQ(ReadFile(work_ / "deep" / "outside-file.txt"), "o");
  EXPECT_EQ(Tree(work_ / "outside"), std::vector<std::string>{"note.txt"});
}

// The targets of links are read before extracting, and no further than the listed sizes of the entries
// of their name: here the data of the link's name runs on, as a huge file of the same name would give.
TEST_F(ArchiveTest, ReadingLinkTargetsStopsAtTheListedSizes) {
  MakeTar("links.tar", {{"l", "f", ""}, {"f", "", "file"}});
  const fs::path read_all = work_ / "read-to-the-end";
  UseTool("", "/usr/bin/7zz \"$@\"; head -c 64M /dev/zero; touch '" + read_all.string() + "'", "");
  auto r = platform::ExtractArchive(Win("links.tar"), Win("out"));
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(fs::read_symlink(Host("out/l")), fs::path("f"));
  EXPECT_FALSE(fs::exists(read_all));
}

// A drive's root is a target like any folder, also on a file system other than the prefix's: the
// extraction stages inside the drive's own folder.
TEST_F(ArchiveTest, ExtractsIntoTheRootOfADriveOnAnotherFileSystem) {
  std::string pattern = "/dev/shm/archive-test-drive-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path drive = pattern;
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{drive};
  struct stat drive_stat {};
  struct stat prefix_stat {};
  ASSERT_EQ(::stat(drive.c_str(), &drive_stat), 0);
  ASSERT_EQ(::stat(prefix_.dir().c_str(), &prefix_stat), 0);
  if (drive_stat.st_dev == prefix_stat.st_dev) GTEST_SKIP() << "the prefix lies on /dev/shm's file system";
  fs::create_directory_symlink(drive, prefix_.dir() / "dosdevices" / "d:");

  WriteFile(src_ / "a.txt", "alpha");
  WriteFile(src_ / "sub" / "b.txt", "beta");
  Sh(src_, "7zz a ../ok.7z a.txt sub");
  WriteFile(drive / "keep.txt", "keep");
  for (const char* target : {"D:\\", "D:\\Games"}) {
    SCOPED_TRACE(target);
    auto r = platform::ExtractArchive(Win("ok.7z"), target);
    ASSERT_TRUE(r.ok()) << r.message;
  }
  // An archive that fails mid-way leaves the drive's root as it was.
  std::mt19937_64 rng(5);
  std::string data(1 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  WriteFile(src_ / "random.bin", data);
  Sh(src_, "7zz a -mx1 ../random.7z random.bin");
  std::string bytes = ReadFile(Host("random.7z"));
  for (size_t i = 0; i < 64; ++i) bytes[(1 << 19) + i] ^= 0x5a;
  WriteFile(Host("bad.7z"), bytes);
  EXPECT_EQ(platform::ExtractArchive(Win("bad.7z"), "D:\\").error, ArchiveError::kExtractFailed);

  EXPECT_EQ(Tree(drive), (std::vector<std::string>{"Games", "Games/a.txt", "Games/sub", "Games/sub/b.txt", "a.txt",
                                                   "keep.txt", "sub", "sub/b.txt"}));
  EXPECT_EQ(ReadFile(drive / "sub" / "b.txt"), "beta");
  for (const auto& e : fs::directory_iterator(prefix_.dir() / "dosdevices")) {
    EXPECT_EQ(e.path().filename().string().find(".extract"), std::string::npos) << e.path();
  }
}

}  // namespace
