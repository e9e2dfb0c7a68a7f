// The file API: whole reads, writes through a temporary name, folders, removal; Windows error numbers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/temp_prefix.h"
#include "fixtures/test_util.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;
using platform::DWORD;
using platform::FileSync;

constexpr uint64_t kBound = 1024 * 1024;  // above every file these cases write
const std::string kChild = std::string(QUENLIX_TEST_BIN_DIR) + "/file_write_child";

DWORD E(platform::LONG error) { return static_cast<DWORD>(error); }

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// Runs a shell-free command line and gives its exit status (-1 when it did not end normally).
int RunChild(const std::vector<std::string>& args, std::string* output = nullptr) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every case works in C:\Data, a folder of its own in a fresh prefix.
class FileApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::create_directory(folder_)); }

  fixtures::TempPrefix prefix_;
  const fs::path folder_ = prefix_.Host("C:\\Data");
};

TEST_F(FileApi, WritesWholeAndReadsBack) {
  std::string data;
  EXPECT_EQ(platform::WriteFileAtomic("C:\\Data\\a.txt", "first version", FileSync::kNone), 0u);
  EXPECT_EQ(platform::ReadFileToString("C:\\Data\\a.txt", &data, kBound), 0u);
  EXPECT_EQ(data, "first version");

  // Replaced whole by a shorter content, in every sync mode; no temporary file is left beside it.
  for (FileSync sync : {FileSync::kNone, FileSync::kData, FileSync::kDataAndName}) {
    const std::string text = "v" + std::to_string(static_cast<int>(sync));
    EXPECT_EQ(platform::WriteFileAtomic("c:\\data\\A.TXT", text, sync), 0u);
    EXPECT_EQ(platform::ReadFileToString("C:\\Data\\a.txt", &data, kBound), 0u);
    EXPECT_EQ(data, text);
  }
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"a.txt"});

  // Empty and binary content.
  const std::string binary("\0\xff\r\n\0", 5);
  EXPECT_EQ(platform::WriteFileAtomic("C:\\Data\\b.bin", binary, FileSync::kData), 0u);
  EXPECT_EQ(platform::ReadFileToString("C:\\Data\\b.bin", &data, kBound), 0u);
  EXPECT_EQ(data, binary);
  EXPECT_EQ(platform::WriteFileAtomic("C:\\Data\\b.bin", "", FileSync::kNone), 0u);
  EXPECT_EQ(platform::ReadFileToString("C:\\Data\\b.bin", &data, kBound), 0u);
  EXPECT_EQ(data, "");

  // The mode of a program the product starts.
  EXPECT_EQ(platform::WriteFileAtomic("C:\\Data\\run.exe", "x", FileSync::kNone,
                                      platform::FileMode::kExecutable),
            0u);
  EXPECT_EQ(fs::status(folder_ / "run.exe").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(folder_ / "a.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(FileApi, FailuresAreWindowsErrorNumbers) {
  fs::create_directories(folder_ / "folder");
  std::ofstream(folder_ / "plain") << "x";
  // A drive whose host folder refuses new files whatever the modes say (root included).
  fs::create_symlink("/sys", prefix_.dir() / "dosdevices" / "s:");

  struct Case {
    const char* what;
    DWORD got;
    platform::LONG expected;
  };
  std::string data = "left over";
  const std::vector<Case> cases = {
      {"read a missing file", platform::ReadFileToString("C:\\Data\\none", &data, kBound),
       platform::ERROR_FILE_NOT_FOUND},
      {"read below a missing folder", platform::ReadFileToString("C:\\Data\\no\\none", &data, kBound),
       platform::ERROR_PATH_NOT_FOUND},
      {"read a folder", platform::ReadFileToString("C:\\Data\\folder", &data, kBound),
       platform::ERROR_ACCESS_DENIED},
      {"read a path that maps to nothing", platform::ReadFileToString("relative\\x", &data, kBound),
       platform::ERROR_PATH_NOT_FOUND},
      {"write below a missing folder",
       platform::WriteFileAtomic("C:\\Data\\no\\x", "x", FileSync::kNone), platform::ERROR_PATH_NOT_FOUND},
      {"write below a file", platform::WriteFileAtomic("C:\\Data\\plain\\x", "x", FileSync::kNone),
       platform::ERROR_PATH_NOT_FOUND},
      {"write over a folder", platform::WriteFileAtomic("C:\\Data\\folder", "x", FileSync::kData),
       platform::ERROR_ACCESS_DENIED},
      {"write where new files are refused", platform::WriteFileAtomic("S:\\x", "x", FileSync::kNone),
       platform::ERROR_ACCESS_DENIED},
      {"write to a missing drive", platform::WriteFileAtomic("Q:\\x", "x", FileSync::kNone),
       platform::ERROR_PATH_NOT_FOUND},
      {"folders over a file", platform::CreateFolders("C:\\Data\\plain\\sub"),
       platform::ERROR_ALREADY_EXISTS},
      {"folder named as a file", platform::CreateFolders("C:\\Data\\plain"),
       platform::ERROR_ALREADY_EXISTS},
      {"remove a missing file", platform::RemoveFile("C:\\Data\\none"), platform::ERROR_FILE_NOT_FOUND},
      {"remove a folder as a file", platform::RemoveFile("C:\\Data\\folder"),
       platform::ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, E(c.expected)) << c.what;
  EXPECT_EQ(data, "") << "a failed read leaves no content behind";
  EXPECT_TRUE(fs::is_directory(folder_ / "folder"));
  EXPECT_EQ(Names(folder_ / "folder").size(), 0u);
}

TEST_F(FileApi, CreatesAndRemovesFolders) {
  EXPECT_EQ(platform::CreateFolders("C:\\Data\\a\\b\\c"), 0u);
  EXPECT_TRUE(fs::is_directory(folder_ / "a" / "b" / "c"));
  EXPECT_EQ(platform::CreateFolders("C:\\Data\\a\\b\\c"), 0u) << "an existing folder is success";
  EXPECT_EQ(platform::WriteFileAtomic("C:\\Data\\a\\b\\c\\f", "x", FileSync::kNone), 0u);

  EXPECT_EQ(platform::RemoveFile("C:\\Data\\a\\b\\c\\f"), 0u);
  EXPECT_FALSE(fs::exists(folder_ / "a" / "b" / "c" / "f"));
  EXPECT_EQ(platform::WriteFileAtomic("C:\\Data\\a\\b\\g", "x", FileSync::kNone), 0u);
  EXPECT_EQ(platform::RemoveTree("C:\\Data\\a"), 0u);
  EXPECT_FALSE(fs::exists(folder_ / "a"));
  EXPECT_EQ(platform::RemoveTree("C:\\Data\\a"), 0u) << "nothing to remove is success";
}

// A write that fails half-way (here: past the process's file size limit) leaves the old file as it
// was and no temporary file beside it.
TEST_F(FileApi, AFailedWriteLeavesTheOldFileWholeAndNoPart) {
  const std::string old(3000, 'o');
  ASSERT_EQ(platform::WriteFileAtomic("C:\\Data\\state.json", old, FileSync::kData), 0u);
  std::string out;
  EXPECT_EQ(RunChild({kChild, "C:\\Data\\state.json", "1000000", "data", "65536"}, &out), 1);
  EXPECT_EQ(out, std::to_string(platform::ERROR_FILE_TOO_LARGE) + "\n");
  std::string data;
  EXPECT_EQ(platform::ReadFileToString("C:\\Data\\state.json", &data, kBound), 0u);
  EXPECT_EQ(data, old);
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"state.json"});
  // Below the limit the same child succeeds.
  EXPECT_EQ(RunChild({kChild, "C:\\Data\\state.json", "1000", "data", "65536"}), 0);
  EXPECT_EQ(platform::ReadFileToString("C:\\Data\\state.json", &data, kBound), 0u);
  EXPECT_EQ(data, std::string(1000, 'n'));
}

// The caller's sync choice, seen from outside: the fsync calls of a child that writes one file.
TEST_F(FileApi, SyncsAsTheCallerSays) {
  const char* strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed";
  const fs::path log = prefix_.dir() / "strace.txt";
  // The leak checker cannot run under a tracer; the child's leaks are not what this test is about.
  fixtures::ScopedEnv no_leak_check("ASAN_OPTIONS", "detect_leaks=0");
  struct Case {
    const char* mode;
    int fsyncs;
  };
  for (const Case& c : {Case{"none", 0}, Case{"data", 1}, Case{"name", 2}}) {
    fs::remove(log);
    ASSERT_EQ(RunChild({strace, "-f", "-qq", "-e", "trace=fsync,fdatasync,syncfs,sync", "-o", log.string(), kChild,
                   "C:\\Data\\synced", "100", c.mode}),
              0)
        << c.mode;
    std::ifstream in(log);
    int calls = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("sync") != std::string::npos) ++calls;
    }
    EXPECT_EQ(calls, c.fsyncs) << c.mode;
  }
}

// A trusted read takes only a file that no other user can have changed: by its modes, its folder's,
// its owner, and never through a link at its name.
TEST_F(FileApi, TrustedReadsRefuseWhatOthersCanChange) {
  const struct {
    const char* what;
    std::function<void(const fs::path& file)> prepare;
    DWORD expected;
  } cases[] = {
      {"private file", [](const fs::path&) {}, 0u},
      {"group-writable file", [](const fs::path& f) { fs::permissions(f, fs::perms::group_write, fs::perm_options::add); },
       E(platform::ERROR_ACCESS_DENIED)},
      {"world-writable folder",
       [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms::others_write, fs::perm_options::add); },
       E(platform::ERROR_ACCESS_DENIED)},
      {"file of another user", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
       E(platform::ERROR_ACCESS_DENIED)},
      {"link at the name",
       [](const fs::path& f) {
         fs::rename(f, f.parent_path() / "real.bin");
         fs::create_symlink(f.parent_path() / "real.bin", f);
       },
       E(platform::ERROR_ACCESS_DENIED)},
      {"folder at the name",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       E(platform::ERROR_ACCESS_DENIED)},
      {"missing file", [](const fs::path& f) { fs::remove(f); }, E(platform::ERROR_FILE_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_ / "t");
    fs::create_directory(folder_ / "t");
    fs::permissions(folder_ / "t", fs::perms(0755));
    ASSERT_EQ(platform::WriteFileAtomic("C:\\Data\\t\\backup.bin", "library bytes", FileSync::kNone), 0u);
    c.prepare(folder_ / "t" / "backup.bin");
    std::string data = "old";
    EXPECT_EQ(platform::ReadTrustedFile("C:\\Data\\t\\backup.bin", &data, kBound), c.expected);
    EXPECT_EQ(platform::CheckTrustedFileUnopened("C:\\Data\\t\\backup.bin"), c.expected);
    EXPECT_EQ(data, c.expected == 0u ? "library bytes" : "");
  }
  std::string data;
  EXPECT_EQ(platform::ReadTrustedFile("C:\\Data\\none\\backup.bin", &data, kBound), E(platform::ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(platform::CheckTrustedFileUnopened("C:\\Data\\none\\backup.bin"), E(platform::ERROR_PATH_NOT_FOUND));
}


// A unix socket bound at `path` (its descriptor, kept open by the caller), or -1.
int BindSocketAt(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.string().size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What other than a small regular file can stand at a file's name. Every read returns at once (no
// FIFO waits for a writer), reads only a regular file within the caller's bound, and says what was
// there; a plain read follows a link to a regular file, the trusted forms never do.
TEST_F(FileApi, ReadsRefuseWhatIsNoFileAndWhatIsOverTheBound) {
  const fs::path outside = prefix_.dir() / "outside.txt";
  std::ofstream(outside) << "outside";
  constexpr uint64_t kSmall = 4096;
  const DWORD kDenied = E(platform::ERROR_ACCESS_DENIED);
  const DWORD kTooLarge = E(platform::ERROR_FILE_TOO_LARGE);
  int socket_fd = -1;
  const struct {
    const char* what;
    std::function<void(const fs::path& f)> plant;
    DWORD plain, trusted;
    const char* why;  // in the plain read's reason
  } cases[] = {
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, kDenied, kDenied, "a FIFO"},
      {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, kDenied, kDenied,
       "a character device"},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, kDenied, kDenied, "a folder"},
      {"socket", [&](const fs::path& f) { ASSERT_GE(socket_fd = BindSocketAt(f), 0); }, kDenied, kDenied,
       "a socket"},
      {"file over the bound", [](const fs::path& f) { std::ofstream(f) << std::string(kSmall + 1, 'x'); }, kTooLarge,
       kTooLarge, "more than 4096 bytes"},
      {"sparse file of 8 GiB",
       [](const fs::path& f) {
         std::ofstream(f) << "x";
         fs::resize_file(f, 8ull << 30);
       },
       kTooLarge, kTooLarge, "more than 4096 bytes"},
      {"link to a file outside", [&](const fs::path& f) { fs::create_symlink(outside, f); }, 0u, kDenied, ""},
      {"file at the bound", [](const fs::path& f) { std::ofstream(f) << std::string(kSmall, 'x'); }, 0u, 0u, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_ / "k");
    fs::create_directory(folder_ / "k");
    fs::permissions(folder_ / "k", fs::perms(0755));
    c.plant(folder_ / "k" / "f");
    const std::string name = "C:\\Data\\k\\f";
    std::string data = "old", why;
    EXPECT_EQ(platform::ReadFileToString(name, &data, kSmall, &why), c.plain);
    if (c.plain != 0u) {
      EXPECT_EQ(data, "");
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    EXPECT_EQ(platform::ReadTrustedFile(name, &data, kSmall), c.trusted);
    EXPECT_EQ(platform::ReadFileOfTrustedFolder(name, &data, kSmall), c.trusted);
    if (socket_fd >= 0) ::close(std::exchange(socket_fd, -1));
  }
  EXPECT_EQ(platform::CopyFileAtomic("C:\\Data\\k\\f", "C:\\Data\\copy", 10, FileSync::kNone), kTooLarge);
  EXPECT_FALSE(fs::exists(folder_ / "copy"));
  std::string data;
  EXPECT_EQ(platform::ReadFileToString("C:\\Data\\k\\f", &data, kSmall), 0u);
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
}

// A file that steers a later run is taken only from a real folder: a link at the folder's name is
// neither read through nor removed through, whatever it points to.
TEST_F(FileApi, FilesOfATrustedFolderNeverThroughAFolderLink) {
  const fs::path elsewhere = prefix_.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "task.json") << "planted";
  fs::create_symlink(elsewhere, folder_ / "task");
  std::string data, why;
  EXPECT_EQ(platform::ReadFileOfTrustedFolder("C:\\Data\\task\\task.json", &data, kBound, &why),
            E(platform::ERROR_ACCESS_DENIED));
  EXPECT_NE(why.find("a link"), std::string::npos) << why;
  EXPECT_EQ(platform::RemoveFileOfTrustedFolder("C:\\Data\\task\\task.json"), E(platform::ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fs::exists(elsewhere / "task.json"));

  // In the real folder: read, then removed; a link at the file's name goes itself, never its target.
  fs::remove(folder_ / "task");
  fs::create_directory(folder_ / "task");
  std::ofstream(folder_ / "task" / "task.json") << "task";
  EXPECT_EQ(platform::ReadFileOfTrustedFolder("C:\\Data\\task\\task.json", &data, kBound), 0u);
  EXPECT_EQ(data, "task");
  EXPECT_EQ(platform::RemoveFileOfTrustedFolder("C:\\Data\\task\\task.json"), 0u);
  EXPECT_FALSE(fs::exists(folder_ / "task" / "task.json"));
  EXPECT_EQ(platform::RemoveFileOfTrustedFolder("C:\\Data\\task\\task.json"), E(platform::ERROR_FILE_NOT_FOUND));
  fs::create_symlink(elsewhere / "task.json", folder_ / "task" / "task.json");
  EXPECT_EQ(platform::RemoveFileOfTrustedFolder("C:\\Data\\task\\task.json"), 0u);
  EXPECT_TRUE(fs::exists(elsewhere / "task.json"));
  EXPECT_EQ(platform::ReadFileOfTrustedFolder("C:\\Data\\none\\task.json", &data, kBound),
            E(platform::ERROR_PATH_NOT_FOUND));
}

// A log is appended to only as a regular file of its own: whatever else stands at its name is removed
// (never written through, never waited on) and the file made afresh, and the caller hears what it was.
TEST_F(FileApi, AppendingNeverGoesThroughWhatStandsAtTheName) {
  const fs::path outside = prefix_.dir() / "outside.txt";
  int socket_fd = -1;
  const struct {
    const char* what;
    std::function<void(const fs::path& f)> plant;
    const char* replaced;  // "" when the file is appended to as it is
    const char* before;    // what the file holds before the append
  } cases[] = {
      {"no file", [](const fs::path&) {}, "", ""},
      {"a regular file", [](const fs::path& f) { std::ofstream(f) << "earlier\n"; }, "", "earlier\n"},
      {"link to a file outside", [&](const fs::path& f) { fs::create_symlink(outside, f); }, "a link", ""},
      {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "a link", ""},
      {"hard link to a file outside", [&](const fs::path& f) { fs::create_hard_link(outside, f); },
       "a file with other names", ""},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, "a FIFO", ""},
      {"socket", [&](const fs::path& f) { ASSERT_GE(socket_fd = BindSocketAt(f), 0); }, "a socket", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_ / "logs");
    fs::create_directory(folder_ / "logs");
    std::ofstream(outside, std::ios::trunc) << "outside";
    const fs::path log = folder_ / "logs" / "a.log";
    c.plant(log);
    platform::AppendFile file;
    std::string replaced;
    ASSERT_EQ(file.Open("C:\\Data\\logs\\a.log", false, &replaced), 0u);
    EXPECT_EQ(file.Append("line\n"), 0u);
    file.Close();
    EXPECT_NE(replaced.find(c.replaced), std::string::npos) << replaced;
    if (!*c.replaced) {
      EXPECT_EQ(replaced, "");
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
    std::ifstream in(log), out(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(c.before) + "line\n");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "outside");
    if (socket_fd >= 0) ::close(std::exchange(socket_fd, -1));
  }
  // Emptied first on request, the file itself only; a folder at the name is refused and kept.
  platform::AppendFile file;
  ASSERT_EQ(file.Open("C:\\Data\\logs\\a.log", true), 0u);
  EXPECT_EQ(file.Size(), 0u);
  fs::create_directory(folder_ / "logs" / "dir.log");
  EXPECT_EQ(file.Open("C:\\Data\\logs\\dir.log", false), E(platform::ERROR_ACCESS_DENIED));
  EXPECT_FALSE(file.is_open());
  EXPECT_TRUE(fs::is_directory(folder_ / "logs" / "dir.log"));
}

// A private folder is one that no other user can change. What stands at its name otherwise (a link, a
// file, a folder another user owns or may write) is removed, never followed, and the folder made anew;
// a folder that is already private keeps what it holds.
TEST_F(FileApi, PrivateFoldersReplaceWhatOthersCouldChange) {
  const fs::path elsewhere = folder_ / "elsewhere";
  const struct {
    const char* what;
    std::function<void(const fs::path& folder)> prepare;
    bool content_kept;
  } cases[] = {
      {"missing", [](const fs::path&) {}, false},
      {"private folder", [](const fs::path& f) { fs::create_directory(f); }, true},
      {"folder readable by others", [](const fs::path& f) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms(0755));
       }, true},
      {"world-writable folder", [](const fs::path& f) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms(0777));
       }, false},
      {"group-writable folder", [](const fs::path& f) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms(0770));
       }, false},
      {"folder of another user", [](const fs::path& f) {
         fs::create_directory(f);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       }, false},
      {"link to a folder", [&](const fs::path& f) { fs::create_directory_symlink(elsewhere, f); }, false},
      {"file", [](const fs::path& f) { std::ofstream(f) << "planted"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_ / "p");
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "keep.txt") << "not ours to remove";
    c.prepare(folder_ / "p");
    if (fs::is_directory(fs::symlink_status(folder_ / "p"))) std::ofstream(folder_ / "p" / "old.bin") << "old";
    ASSERT_EQ(platform::CreatePrivateFolder("C:\\Data\\p"), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat((folder_ / "p").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::exists(folder_ / "p" / "old.bin"), c.content_kept);
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));  // a link is removed, never what it points to
  }
  EXPECT_EQ(platform::CreatePrivateFolder("C:\\Data\\none\\p"), E(platform::ERROR_PATH_NOT_FOUND));
}

// A copy lands whole under its name, with the mode asked for.
// A trusted folder is one that no other user can change or redirect. Missing folders are made only
// below one that is; nothing is made below a link or a folder others can write.
TEST_F(FileApi, TrustedFoldersAreMadeOnlyBelowTrustedOnes) {
  const fs::path elsewhere = folder_ / "elsewhere";
  const struct {
    const char* what;
    std::function<void(const fs::path& top)> prepare;
    DWORD check;   // of C:\Data\top\a\b, without making it
    DWORD create;  // with making what is missing
  } cases[] = {
      {"private folders", [](const fs::path& t) { fs::create_directories(t / "a" / "b"); }, 0u, 0u},
      {"missing below a private folder", [](const fs::path&) {}, E(platform::ERROR_PATH_NOT_FOUND), 0u},
      {"missing below a world-writable folder", [](const fs::path& t) { fs::permissions(t, fs::perms(0777)); },
       E(platform::ERROR_PATH_NOT_FOUND), E(platform::ERROR_ACCESS_DENIED)},
      {"missing below a folder of another user", [](const fs::path& t) { ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0); },
       E(platform::ERROR_PATH_NOT_FOUND), E(platform::ERROR_ACCESS_DENIED)},
      {"missing below a link", [&](const fs::path& t) { fs::create_directory_symlink(elsewhere, t / "a"); },
       E(platform::ERROR_PATH_NOT_FOUND), E(platform::ERROR_ACCESS_DENIED)},
      {"a link at the name", [&](const fs::path& t) {
         fs::create_directory(t / "a");
         fs::create_directory_symlink(elsewhere, t / "a" / "b");
       }, E(platform::ERROR_ACCESS_DENIED), E(platform::ERROR_ACCESS_DENIED)},
      {"group-writable at the name", [](const fs::path& t) {
         fs::create_directories(t / "a" / "b");
         fs::permissions(t / "a" / "b", fs::perms(0775));
       }, E(platform::ERROR_ACCESS_DENIED), E(platform::ERROR_ACCESS_DENIED)},
      {"a file at the name", [](const fs::path& t) {
         fs::create_directory(t / "a");
         std::ofstream(t / "a" / "b") << "planted";
       }, E(platform::ERROR_ACCESS_DENIED), E(platform::ERROR_ACCESS_DENIED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path top = folder_ / "top";
    fs::remove_all(top);
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    fs::create_directory(top);
    fs::permissions(top, fs::perms(0755));
    c.prepare(top);
    std::string why;
    EXPECT_EQ(platform::CheckTrustedFolder("C:\\Data\\top\\a\\b", false, &why), c.check) << why;
    EXPECT_EQ(platform::CheckTrustedFolder("C:\\Data\\top\\a\\b\\", true, &why), c.create) << why;
    EXPECT_TRUE(fs::is_empty(elsewhere));  // nothing made where a link points
    if (c.create == 0u) {
      struct stat st {};
      ASSERT_EQ(::lstat((top / "a" / "b").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 022, 0u);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST_F(FileApi, CopiesWholeThroughATemporaryName) {
  ASSERT_EQ(platform::WriteFileAtomic("C:\\Data\\src.bin", std::string(100000, 'x'), FileSync::kNone), 0u);
  ASSERT_EQ(platform::CopyFileAtomic("C:\\Data\\src.bin", "C:\\Data\\dst.exe", kBound, FileSync::kData,
                                     platform::FileMode::kExecutable),
            0u);
  std::string data;
  ASSERT_EQ(platform::ReadFileToString("C:\\Data\\dst.exe", &data, kBound), 0u);
  EXPECT_EQ(data, std::string(100000, 'x'));
  EXPECT_EQ(fs::status(folder_ / "dst.exe").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(platform::CopyFileAtomic("C:\\Data\\none.bin", "C:\\Data\\dst.exe", kBound, FileSync::kNone),
            E(platform::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Names(folder_).size(), 2u);  // no temporary file left
}

}  // namespace
