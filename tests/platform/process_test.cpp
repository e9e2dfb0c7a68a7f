/*
 * Tests the command-line rules and the process layer against a real child program. The fixture
 * makes a prefix whose folders and out folder other users may use, and copies proc_child into it
 * under a Windows name. The child is steered by QUENLIX_CHILD_* variables set through ScopedEnv
 * and writes a report that ReadReport parses back. Tests start it through StartProgram,
 * StartHostProgram, RunAndCapture or ShellOpen and compare argv, exit codes, waits, the current
 * folder, the user and name lookups. ZombieChildren reads /proc to check that ended children are
 * reaped.
 */
#include "platform/command_line_rules.h"
#include "platform/process_list.h"
#include "platform/process_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "fixtures/test_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using fixtures::ScopedEnv;

// The built child program, which InstallChild copies into each prefix.
const fs::path kChild = fs::path(QUENLIX_TEST_BIN_DIR) / "proc_child";


std::string Unhex(const std::string& hex) {
  std::string out;
  // Two hex digits make one byte, matching the child's Hex; a lone trailing digit is dropped by
  // the i + 1 bound.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One report as the child writes it; fields missing from the file keep their defaults.
struct Report {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string cwd, home, prefix;
  std::vector<std::string> argv;
};

std::optional<Report> ReadReport(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return std::nullopt;
  Report r;
  std::string line;
  while (std::getline(f, line)) {
    // The key is the text before the first space, and a line with no space has an empty value.
    // Each arg line appends one word in order.
    const auto blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "uid") r.uid = static_cast<uid_t>(std::stoul(value));
    if (key == "gid") r.gid = static_cast<gid_t>(std::stoul(value));
    if (key == "cwd") r.cwd = value;
    if (key == "home") r.home = value;
    if (key == "prefix") r.prefix = value;
    if (key == "arg") r.argv.push_back(Unhex(value));
  }
  return r;
}

// Waits for a file that another process writes, up to a generous deadline.
std::optional<Report> AwaitReport(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // The child writes to a .tmp name and then renames it, so the file is complete once it exists.
    if (fs::exists(file, ec)) return ReadReport(file);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Children of this process that have ended and not been reaped.
std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> out;
  // Each numeric entry in /proc is a process. Its stat line gives the state and the parent pid
  // after the last closing parenthesis, found from the end because the command name inside may
  // itself hold parentheses or spaces.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    in >> state >> ppid;
    // Only zombies whose parent is this test process are counted.
    if (state == "Z" && ppid == getpid()) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefix and the folders below it may be used by the desktop user too.
    fs::permissions(prefix_.dir(), fs::perms(0755));
    out_dir_ = prefix_.dir() / "out";
    fs::create_directories(out_dir_);
    // The out folder is world-writable, so a child running as another user can still write its
    // report there.
    fs::permissions(out_dir_, fs::perms(0777));
    fs::create_directories(prefix_.Host("C:\\Program Files\\Test"));
  }

  // Copies the child program into the prefix as `windows_path` and returns that path.
  std::string InstallChild(const std::string& windows_path) {
    fs::path host = prefix_.Host(windows_path);
    fs::create_directories(host.parent_path());
    // Overwriting lets a test install the child more than once under the same name.
    fs::copy_file(kChild, host, fs::copy_options::overwrite_existing);
    fs::permissions(host, fs::perms(0755));
    return windows_path;
  }

  fs::path OutFile(const std::string& name) { return out_dir_ / name; }

  fixtures::TempPrefix prefix_;
  fs::path out_dir_;
};

// ---- Splitting ---------------------------------------------------------------------------------------------

TEST(CommandLineToArgv, SplitsByTheWindowsRules) {
  struct Case {
    std::string line;
    std::vector<std::string> argv;
  };
  // Each line is split by the Windows rules. Backslashes count only before a quote: an even run is
  // halved and the quote toggles quoting, while an odd run leaves a literal quote.
  const std::vector<Case> cases = {
      {"", {}},
      {"p", {"p"}},
      {"p a b", {"p", "a", "b"}},
      {"p  \t a\t\tb  ", {"p", "a", "b"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p \"\"", {"p", ""}},
      {"p \"\" \"\"", {"p", "", ""}},
      {R"(p a\"b)", {"p", "a\"b"}},
      {R"(p a\\"b c" d)", {"p", R"(a\b c)", "d"}},
      {R"(p a\\\"b c)", {"p", R"(a\"b)", "c"}},
      {R"(p a\\\\"b c" d)", {"p", R"(a\\b c)", "d"}},
      {R"(p a\\b c\)", {"p", R"(a\\b)", R"(c\)"}},
      {R"(p "C:\dir\\")", {"p", R"(C:\dir\)"}},
      // A doubled quote inside quotes is a literal quote and ends the quoting.
      {R"(p "a""b")", {"p", "a\"b"}},
      {R"(p "a""b" c)", {"p", "a\"b c"}},
      {R"(p a"b"c)", {"p", "abc"}},
      {R"(p "unterminated x)", {"p", "unterminated x"}},
      // The program's word: quotes end it, backslashes are literal.
      {R"("C:\Program Files\x.exe" --a "1")", {R"(C:\Program Files\x.exe)", "--a", "1"}},
      {R"("C:\a\"b c)", {R"(C:\a\)", "b", "c"}},
      {R"(C:\a\"b c)", {R"(C:\a\"b)", "c"}},
      {R"("a"b c)", {"a", "b", "c"}},
      {" a", {"", "a"}},
      {"p \xE4\xB8\xAD \"\xE6\x96\x87 x\"", {"p", "\xE4\xB8\xAD", "\xE6\x96\x87 x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::CommandLineToArgv(c.line), c.argv) << "line: " << c.line;
  }
}

TEST(CommandLineToArgv, QuotedWordsComeBackExactly) {
  // A fixed seed makes the 3000 random rounds the same on every run.
  std::mt19937 rng(12345);
  const std::string alphabet = "ab \t\\\"\n{}:=";
  for (int round = 0; round < 3000; ++round) {
    // Odd rounds use a program path with a space, which must be quoted, so the program-word rules
    // are exercised too.
    std::vector<std::string> argv{round % 2 ? "C:\\Program Files\\p.exe" : "p"};
    const int words = static_cast<int>(rng() % 5);
    for (int w = 0; w < words; ++w) {
      std::string word;
      const int len = static_cast<int>(rng() % 12);
      for (int k = 0; k < len; ++k) {
        // Mostly the characters that matter to the rules, sometimes any byte at all.
        word.push_back(rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256));
      }
      argv.push_back(word);
    }
    // Joining argv into one line and splitting it again must give back every word, empty words and
    // arbitrary bytes included.
    EXPECT_EQ(platform::CommandLineToArgv(platform::ArgvToCommandLine(argv)), argv);
    // Always quoted, each word on its own.
    for (size_t w = 1; w < argv.size(); ++w) {
      auto split = platform::CommandLineToArgv("p " + platform::QuoteCommandLineArg(std::string_view(argv[w])));
      ASSERT_EQ(split.size(), 2u);
      EXPECT_EQ(split[1], argv[w]);
    }
  }
}

TEST(CommandLineToArgv, QuotingDoublesOnlyBackslashesBeforeAQuote) {
  EXPECT_EQ(platform::QuoteCommandLineArg(std::string_view(R"(C:\a b)")), R"("C:\a b")");
  // The trailing backslash is doubled because the closing quote follows it; the backslash inside
  // the path stays single.
  EXPECT_EQ(platform::QuoteCommandLineArg(std::string_view(R"(C:\dir\)")), R"("C:\dir\\")");
  // Each quote gets an escaping backslash, and a backslash that already stood before a quote
  // becomes three.
  EXPECT_EQ(platform::QuoteCommandLineArg(std::string_view(R"({"k":"v\"w"})")), R"("{\"k\":\"v\\\"w\"}")");
  // An empty word is still written as a pair of quotes, so splitting keeps it as an empty word.
  EXPECT_EQ(platform::QuoteCommandLineArg(std::string_view("")), "\"\"");
}

// ---- Children ------------------------------------------------------------------------------------------------

TEST_F(ProcessTest, ArgvArrivesWordForWordInARealChild) {
  const std::string program = InstallChild("C:\\Program Files\\Test\\echo.exe");
  // Hand-picked words with spaces, quotes, trailing backslashes, tabs, JSON and non-ASCII bytes.
  std::vector<std::string> argv{program, "", "a b", "C:\\dir\\", "\\\\server\\share\\", "say \"hi\"",
                                R"({"path":"C:\\x\\","n":1})", "tab\there", "--opt=1", "\\\"", "\xE4\xB8\xAD\xE6\x96\x87"};
  std::mt19937 rng(99);
  for (int w = 0; w < 20; ++w) {
    std::string word;
    // Random bytes from 1 to 255, never zero, since a NUL cannot travel through argv.
    for (int k = static_cast<int>(rng() % 16); k > 0; --k) word.push_back(static_cast<char>(1 + rng() % 255));
    argv.push_back(word);
  }
  ScopedEnv out("QUENLIX_CHILD_OUT", OutFile("argv").string());
  auto started = platform::StartProgram(program, platform::ArgvToCommandLine(argv));
  ASSERT_EQ(started.error, platform::kErrorSuccess);
  ASSERT_EQ(started.process.Wait(60s), platform::kWaitObject0);
  EXPECT_EQ(started.process.ExitCode(), 0u);
  auto report = ReadReport(OutFile("argv"));
  ASSERT_TRUE(report);
  // The child hex-encodes each argv word, so the comparison is exact even for control bytes.
  EXPECT_EQ(report->argv, argv);
}

TEST_F(ProcessTest, ExitCodesWaitsAndTermination) {
  const std::string program = InstallChild("C:\\Program Files\\Test\\exit.exe");
  {
    ScopedEnv code("QUENLIX_CHILD_EXIT", "7");
    auto started = platform::StartProgram(program, "");
    ASSERT_EQ(started.error, platform::kErrorSuccess);
    EXPECT_TRUE(started.process.is_child());
    EXPECT_EQ(started.process.Wait(60s), platform::kWaitObject0);
    EXPECT_TRUE(started.process.HasEnded());
    EXPECT_EQ(started.process.ExitCode(), 7u);
    EXPECT_EQ(started.process.ExitCode(), 7u);  // asked again after reaping
  }
  {
    ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "600000");
    auto started = platform::StartProgram(program, "");
    ASSERT_EQ(started.error, platform::kErrorSuccess);
    platform::Process& p = started.process;
    const auto before = std::chrono::steady_clock::now();
    // A 100 ms wait on a sleeping child times out no earlier than 100 ms, and its exit code still
    // reads as active.
    EXPECT_EQ(p.Wait(100ms), platform::kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
    EXPECT_EQ(p.ExitCode(), platform::kStillActive);
    // The value given to Terminate becomes the exit code that the wait then reports.
    EXPECT_TRUE(p.Terminate(42));
    EXPECT_EQ(p.Wait(60s), platform::kWaitObject0);
    EXPECT_EQ(p.ExitCode(), 42u);
  }
  {
    ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "600000");
    auto started = platform::StartProgram(program, "");
    ASSERT_EQ(started.error, platform::kErrorSuccess);
    ASSERT_EQ(kill(static_cast<pid_t>(started.process.id()), SIGTERM), 0);
    EXPECT_EQ(started.process.Wait(60s), platform::kWaitObject0);
    // A child ended by a signal reports 128 plus the signal number.
    EXPECT_EQ(started.process.ExitCode(), 128u + SIGTERM);
  }
  // A default Process has no child: a wait fails and there is no exit code.
  platform::Process invalid;
  EXPECT_EQ(invalid.Wait(0ms), platform::kWaitFailed);
  EXPECT_FALSE(invalid.ExitCode());
}

// Time-outs come from settings ("no end" is a huge value): beyond the clock's range a wait has no
// end instead of overflowing into an immediate time-out; a negative one ends at once.
TEST_F(ProcessTest, WaitsSurviveTimeOutsBeyondTheClock) {
  const std::string program = InstallChild("C:\\Program Files\\Test\\wait.exe");
  // The three waits are the largest millisecond count, a count whose microsecond value still fits
  // in int64, and about 300 years. Each must last until the child exits after 300 ms instead of
  // overflowing into a time-out.
  const std::chrono::milliseconds huge[] = {std::chrono::milliseconds::max(),
                                            std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 1000),
                                            std::chrono::hours(24 * 365 * 300)};
  ScopedEnv code("QUENLIX_CHILD_EXIT", "7");
  ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "300");
  for (const auto timeout : huge) {
    SCOPED_TRACE(timeout.count());
    auto started = platform::StartProgram(program, "");
    ASSERT_EQ(started.error, platform::kErrorSuccess);
    EXPECT_EQ(started.process.Wait(timeout), platform::kWaitObject0);
    EXPECT_EQ(started.process.ExitCode(), 7u);

    ScopedEnv print("QUENLIX_CHILD_PRINT", "done");
    // RunAndCapture gets the same time-out and must still see the exit code and the printed text.
    auto r = platform::RunAndCapture("\"" + program + "\"", timeout);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 7u);
    EXPECT_NE(r.output.find("done"), std::string::npos);
  }
  ScopedEnv longer("QUENLIX_CHILD_SLEEP_MS", "600000");
  auto started = platform::StartProgram(program, "");
  ASSERT_EQ(started.error, platform::kErrorSuccess);
  // The smallest count and a small negative wait both time out at once.
  EXPECT_EQ(started.process.Wait(std::chrono::milliseconds::min()), platform::kWaitTimeout);
  EXPECT_EQ(started.process.Wait(-5ms), platform::kWaitTimeout);
  EXPECT_TRUE(started.process.Terminate(1));
  EXPECT_EQ(started.process.Wait(60s), platform::kWaitObject0);
}

TEST_F(ProcessTest, StartFailuresGiveWindowsErrorNumbers) {
  const std::string program = InstallChild("C:\\Program Files\\Test\\ok.exe");
  fs::create_directories(prefix_.Host("C:\\Program Files\\Test\\folder.exe"));
  {
    std::ofstream f(prefix_.Host("C:\\Program Files\\Test\\text.exe"));
    f << "no program here\n";
  }
  fs::permissions(prefix_.Host("C:\\Program Files\\Test\\text.exe"), fs::perms(0755));
  {
    std::ofstream f(prefix_.Host("C:\\Program Files\\Test\\file"));
  }
  struct Case {
    std::string program;
    std::string directory;
    uint32_t error;
  };
  // A missing program or a relative path gives file not found, a folder gives access denied, and a
  // text file gives bad format. A path that passes through a regular file gives path not found,
  // and a missing or non-folder current directory gives a directory error.
  const std::vector<Case> cases = {
      {"C:\\Program Files\\Test\\missing.exe", "", platform::kErrorFileNotFound},
      {"relative\\p.exe", "", platform::kErrorFileNotFound},
      {"C:\\Program Files\\Test\\folder.exe", "", platform::kErrorAccessDenied},
      {"C:\\Program Files\\Test\\text.exe", "", platform::kErrorBadExeFormat},
      {"C:\\Program Files\\Test\\file\\p.exe", "", platform::kErrorPathNotFound},
      {program, "C:\\no\\such\\folder", platform::kErrorDirectory},
      {program, "C:\\Program Files\\Test\\file", platform::kErrorDirectory},
  };
  for (const auto& c : cases) {
    platform::StartOptions options;
    options.current_directory = c.directory;
    auto r = platform::StartProgram(c.program, "\"" + c.program + "\"", options);
    EXPECT_EQ(r.error, c.error) << c.program << " in " << c.directory;
    // None of these failures leaves a process behind.
    EXPECT_FALSE(r.process.valid());
  }
}

TEST_F(ProcessTest, CurrentFolderIsMapped) {
  const std::string program = InstallChild("C:\\Program Files\\Test\\cwd.exe");
  ScopedEnv out("QUENLIX_CHILD_OUT", OutFile("cwd").string());
  platform::StartOptions options;
  // A lower-case Windows path with forward slashes is still mapped through the prefix, and
  // canonical() resolves the dosdevices links before the comparison.
  options.current_directory = "c:/windows/system32";
  auto r = platform::StartProgram(program, "", options);
  ASSERT_EQ(r.error, platform::kErrorSuccess);
  ASSERT_EQ(r.process.Wait(60s), platform::kWaitObject0);
  auto report = ReadReport(OutFile("cwd"));
  ASSERT_TRUE(report);
  EXPECT_EQ(fs::canonical(report->cwd), fs::canonical(prefix_.Host("C:\\Windows\\System32")));
  EXPECT_EQ(report->argv, std::vector<std::string>{program});  // an empty line gives the program's word
}

TEST_F(ProcessTest, ProcessesAreFoundByNameWithoutCase) {
  // Names of this test process's own, so that tests running at the same time do not meet.
  const std::string pid = std::to_string(getpid());
  const std::string program = InstallChild("C:\\Program Files\\Test\\QUENLIXSTORE-" + pid + ".EXE");
  const std::string name = "QuenlixStore-" + pid + ".exe";
  // Before the start, nothing of this name is running.
  EXPECT_TRUE(platform::FindProcessesByName(name).empty());
  ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "600000");
  auto a = platform::StartProgram(program, "");
  auto b = platform::StartProgram(program, "");
  ASSERT_EQ(a.error, platform::kErrorSuccess);
  ASSERT_EQ(b.error, platform::kErrorSuccess);
  auto found = platform::FindProcessesByName(name);
  // Lookups return ids in ascending order, so the expected ids are sorted.
  std::vector<uint32_t> expected{a.process.id(), b.process.id()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  // An empty name, or the name without its .exe, finds nothing.
  EXPECT_TRUE(platform::FindProcessesByName("").empty());
  EXPECT_TRUE(platform::FindProcessesByName("QuenlixStore-" + pid).empty());

  // Open gives a handle that is not the parent's child, yet it can read the exit code and
  // terminate the process; the original child handle's wait then sees the end.
  auto opened = platform::Process::Open(a.process.id());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->is_child());
  EXPECT_EQ(opened->ExitCode(), platform::kStillActive);
  EXPECT_TRUE(opened->Terminate(1));
  EXPECT_EQ(a.process.Wait(60s), platform::kWaitObject0);
  EXPECT_EQ(b.process.Terminate(1), true);
  EXPECT_EQ(b.process.Wait(60s), platform::kWaitObject0);
  // Once both children have ended and been waited on, the name finds nothing.
  EXPECT_TRUE(platform::FindProcessesByName(name).empty());
}

// The store's name, as other tests and programs on this host run it in their own prefixes at the same
// time: a lookup sees only the processes of this prefix's machine.
TEST_F(ProcessTest, LookupsByNameSeeOnlyTheProcessesOfThisPrefix) {
  // Host folders outside this prefix: one that this prefix links as its drive D: and that holds another
  // prefix, and one that is no drive of it. The host's root is linked as Z:, as a user may do.
  struct TempDir {
    fs::path dir;
    // mkdtemp fills in the XXXXXX in place; on failure dir stays empty, and the asserts below stop
    // the test.
    TempDir() {
      std::string tmpl = (fs::temp_directory_path() / "quenlix-host-XXXXXX").string();
      if (mkdtemp(tmpl.data())) dir = tmpl;
    }
    ~TempDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } drive_d, loose;
  ASSERT_FALSE(drive_d.dir.empty());
  ASSERT_FALSE(loose.dir.empty());
  fs::create_directory_symlink(drive_d.dir, prefix_.dir() / "dosdevices" / "d:");
  fs::create_directory_symlink("/", prefix_.dir() / "dosdevices" / "z:");
  // Two other prefixes: one inside drive D's folder and one nested in this prefix's own folder.
  ASSERT_TRUE(platform::EnsurePrefixLayout(drive_d.dir / "other"));
  ASSERT_TRUE(platform::EnsurePrefixLayout(prefix_.dir() / "work" / "inner"));

  // An image counts as this prefix's when it lies on drive C or in a linked drive folder. It does
  // not count inside another prefix, even one on drive D or nested in this prefix. Nor does it
  // count in a loose host folder, although Z: links the host root that contains it.
  const struct {
    fs::path image;
    bool seen;
  } cases[] = {
      {prefix_.Host("C:\\Program Files\\Quenlix\\QuenlixStore.exe"), true},
      {prefix_.Host("C:\\store_bin\\quenlixstore.EXE"), true},
      {drive_d.dir / "Apps" / "QUENLIXSTORE.exe", true},
      {drive_d.dir / "other" / "drive_c" / "Program Files" / "QuenlixStore.exe", false},
      {prefix_.dir() / "work" / "inner" / "drive_c" / "QuenlixStore.exe", false},
      {loose.dir / "QuenlixStore.exe", false},
  };
  ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "600000");
  std::vector<platform::Process> running;
  std::vector<uint32_t> expected;
  for (const auto& c : cases) {
    fs::create_directories(c.image.parent_path());
    fs::copy_file(kChild, c.image);
    fs::permissions(c.image, fs::perms(0755));
    const std::vector<std::string> argv{c.image.string()};
    // StartHostProgram takes the host image path and the argv words as they are.
    auto r = platform::StartHostProgram(c.image, argv);
    ASSERT_EQ(r.error, platform::kErrorSuccess) << c.image;
    if (c.seen) expected.push_back(r.process.id());
    // The processes are kept, so they are still running during the lookup and can be terminated at
    // the end.
    running.push_back(std::move(r.process));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(platform::FindProcessesByName("QuenlixStore.exe"), expected);
  // ImageOnThisMachine gives each image the same verdict that the name lookup implies.
  for (const auto& c : cases) EXPECT_EQ(platform::ImageOnThisMachine(c.image), c.seen) << c.image;

  for (auto& p : running) {
    EXPECT_TRUE(p.Terminate(1));
    EXPECT_EQ(p.Wait(60s), platform::kWaitObject0);
  }
}

TEST_F(ProcessTest, ClosedHandlesOfRunningChildrenLeaveNoZombies) {
  const std::string program = InstallChild("C:\\Program Files\\Test\\short.exe");
  uint32_t pid = 0;
  {
    // The 200 ms sleep keeps the child running past the closing of its handle at the end of this
    // block.
    ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "200");
    auto r = platform::StartProgram(program, "");
    ASSERT_EQ(r.error, platform::kErrorSuccess);
    pid = r.process.id();
  }  // closed while it runs
  // Await its end, then any later start or close reaps it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls for up to 60 s until the child shows up as an unreaped zombie of this process.
  while (std::chrono::steady_clock::now() < deadline &&
         std::find(ZombieChildren().begin(), ZombieChildren().end(), static_cast<pid_t>(pid)) == ZombieChildren().end()) {
    std::this_thread::sleep_for(10ms);
  }
  // Starting another child and closing it after its wait must reap the earlier zombie as well as
  // this child.
  auto r = platform::StartProgram(program, "");
  ASSERT_EQ(r.error, platform::kErrorSuccess);
  ASSERT_EQ(r.process.Wait(60s), platform::kWaitObject0);
  r.process.Close();
  EXPECT_TRUE(ZombieChildren().empty());
}

TEST_F(ProcessTest, CaptureCollectsOutputAndEndsAChildThatOverstays) {
  // The pid keeps the name unique, so the name lookup below meets no process from a test running
  // at the same time.
  const std::string capture_name = "capture-" + std::to_string(getpid()) + ".exe";
  const std::string program = InstallChild("C:\\Program Files\\Test\\" + capture_name);
  {
    ScopedEnv print("QUENLIX_CHILD_PRINT", "board vendor");
    ScopedEnv code("QUENLIX_CHILD_EXIT", "3");
    auto r = platform::RunAndCapture("\"" + program + "\" x", 60s);
    EXPECT_EQ(r.error, platform::kErrorSuccess);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3u);
    EXPECT_NE(r.output.find("board vendor"), std::string::npos);
    // The output holds both streams, and the error stream's text carries its err: mark.
    EXPECT_NE(r.output.find("err:board vendor"), std::string::npos);
  }
  {
    // What the child printed before it was ended is kept. On a loaded machine it may not even have
    // printed within a short limit, so the limit grows until the child says it has.
    ScopedEnv print("QUENLIX_CHILD_PRINT", "partial");
    ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "600000");
    const fs::path printed_file = prefix_.dir() / ("printed-" + std::to_string(getpid()));
    ScopedEnv ready("QUENLIX_CHILD_READY", printed_file.string());
    bool printed = false;
    // The limit runs 300 ms, 1.2 s, 4.8 s and 19.2 s, then exceeds 20 s and the loop stops, so
    // there are at most four attempts.
    for (auto limit = 300ms; !printed && limit <= 20s; limit *= 4) {
      fs::remove(printed_file);
      const auto before = std::chrono::steady_clock::now();
      auto r = platform::RunAndCapture("\"" + program + "\"", limit);
      // Ending an overstaying child must not take much longer than its limit.
      EXPECT_LT(std::chrono::steady_clock::now() - before, limit + 60s);
      printed = fs::exists(printed_file);
      EXPECT_TRUE(r.timed_out);
      // A timed-out run has no exit code.
      EXPECT_FALSE(r.exit_code);
      if (printed) {
        EXPECT_NE(r.output.find("err:partial"), std::string::npos) << r.output;
      }
      // After the time-out, no process of this name runs and no zombie is left.
      EXPECT_TRUE(platform::FindProcessesByName(capture_name).empty());
      EXPECT_TRUE(ZombieChildren().empty());
    }
    EXPECT_TRUE(printed);
  }
  EXPECT_EQ(platform::RunAndCapture("\"C:\\missing.exe\"", 1s).error, platform::kErrorFileNotFound);
  // An empty command line names no program and reports file not found.
  EXPECT_EQ(platform::RunAndCapture("", 1s).error, platform::kErrorFileNotFound);
}

// ---- Shell "open" and the desktop user ------------------------------------------------------------------------

TEST_F(ProcessTest, ShellOpenStartsProgramsAndHandsTheRestToTheOpener) {
  const std::string program = InstallChild("C:\\Program Files\\Test\\setup.exe");
  const fs::path opener = prefix_.Host(InstallChild("C:\\opener\\xdg-open"));
  // The opener is another copy of the child, so its report shows exactly what it was given.
  ASSERT_TRUE(platform::SetSetting("process.xdg_open", opener.string()));
  // The desktop user is the test's own uid, or a fixed non-root uid when the test runs as root.
  ASSERT_TRUE(platform::SetSetting("process.desktop_user", std::to_string(getuid() == 0 ? 65534 : getuid())));
  {
    ScopedEnv out("QUENLIX_CHILD_OUT", OutFile("program").string());
    // An executable starts directly, with its parameters split by the Windows rules and its
    // current folder mapped from C:\Windows.
    auto r = platform::ShellOpen(program, "--install \"1\" ", "C:\\Windows");
    ASSERT_EQ(r.error, platform::kErrorSuccess);
    ASSERT_TRUE(r.process.valid());
    ASSERT_EQ(r.process.Wait(60s), platform::kWaitObject0);
    auto report = ReadReport(OutFile("program"));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->argv, (std::vector<std::string>{program, "--install", "1"}));
    EXPECT_EQ(report->uid, getuid());
    EXPECT_EQ(fs::canonical(report->cwd), fs::canonical(prefix_.Host("C:\\Windows")));
  }
  {
    ScopedEnv out("QUENLIX_CHILD_OUT", OutFile("url").string());
    auto r = platform::ShellOpen("https://example.invalid/terms?a=1&b=2", "", "");
    ASSERT_EQ(r.error, platform::kErrorSuccess);
    // A URL is handed to the opener, and no process comes back for it, so the report is awaited
    // instead.
    EXPECT_FALSE(r.process.valid());
    auto report = AwaitReport(OutFile("url"));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->argv, (std::vector<std::string>{opener.string(), "https://example.invalid/terms?a=1&b=2"}));
    EXPECT_EQ(report->uid, getuid() == 0 ? 65534u : getuid());  // never root
  }
  {
    std::ofstream(prefix_.Host("C:\\Users\\Public\\Desktop\\read me.txt")) << "text";
    ScopedEnv out("QUENLIX_CHILD_OUT", OutFile("doc").string());
    auto r = platform::ShellOpen("C:\\Users\\Public\\Desktop\\read me.txt", "", "");
    ASSERT_EQ(r.error, platform::kErrorSuccess);
    auto report = AwaitReport(OutFile("doc"));
    ASSERT_TRUE(report);
    ASSERT_EQ(report->argv.size(), 2u);
    // A document is handed over as its host path, with the space in its name kept inside one word.
    EXPECT_EQ(fs::path(report->argv[1]), prefix_.Host("C:\\Users\\Public\\Desktop\\read me.txt"));
  }
  EXPECT_EQ(platform::ShellOpen("C:\\missing.txt", "", "").error, platform::kErrorFileNotFound);
  EXPECT_EQ(platform::ShellOpen("", "", "").error, platform::kErrorFileNotFound);
  EXPECT_EQ(platform::ShellOpen(program, "", "C:\\missing").error, platform::kErrorDirectory);
  ASSERT_TRUE(platform::SetSetting("process.xdg_open", (prefix_.dir() / "no-opener").string()));
  // With no opener at the configured path, a URL reports no association.
  EXPECT_EQ(platform::ShellOpen("https://example.invalid/", "", "").error, platform::kErrorNoAssociation);
  // The executable's path still starts without the opener.
  EXPECT_EQ(platform::ShellOpen(program, "", "").error, platform::kErrorSuccess);
}

TEST_F(ProcessTest, RootNeverOpensDocumentsWithoutADesktopUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path opener = prefix_.Host(InstallChild("C:\\opener\\xdg-open"));
  ASSERT_TRUE(platform::SetSetting("process.xdg_open", opener.string()));
  // An unknown name, root by name and uid 0 are each refused as the desktop user, and opening a
  // URL then reports no such user.
  for (const char* user : {"no-such-user-quenlix", "root", "0"}) {
    ASSERT_TRUE(platform::SetSetting("process.desktop_user", user));
    EXPECT_FALSE(platform::FindDesktopUser()) << user;
    EXPECT_EQ(platform::ShellOpen("https://example.invalid/", "", "").error, platform::kErrorNoSuchUser) << user;
  }
}

TEST_F(ProcessTest, DroppingElevationRunsAsTheDesktopUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string program = InstallChild("C:\\Program Files\\Test\\user.exe");
  ASSERT_TRUE(platform::SetSetting("process.desktop_user", "nobody"));
  auto nobody = platform::FindDesktopUser();
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->name, "nobody");

  platform::StartOptions options;
  options.drop_elevation = true;
  options.current_directory = "C:\\";
  struct Case {
    const char* elevated;
    uid_t uid;
  };
  // With elevation on, drop_elevation makes the child run as nobody; with it off, the child stays
  // root.
  for (const Case& c : {Case{"1", nobody->uid}, Case{"0", 0}}) {
    ScopedEnv elevated("QUENLIX_ELEVATED", c.elevated);
    const fs::path out = OutFile(std::string("user") + c.elevated);
    ScopedEnv out_env("QUENLIX_CHILD_OUT", out.string());
    auto r = platform::StartProgram(program, "\"" + program + "\" a", options);
    ASSERT_EQ(r.error, platform::kErrorSuccess);
    ASSERT_EQ(r.process.Wait(60s), platform::kWaitObject0);
    EXPECT_EQ(r.process.ExitCode(), 0u);
    auto report = ReadReport(out);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->uid, c.uid);
    EXPECT_EQ(report->argv, (std::vector<std::string>{program, "a"}));
    // The child still sees the same prefix after the user switch.
    EXPECT_EQ(fs::path(report->prefix), platform::PrefixDir());
    if (c.uid != 0) {
      EXPECT_EQ(report->gid, nobody->gid);
      // After a real drop, the group and HOME come from that user's entry.
      EXPECT_EQ(report->home, nobody->home);
    }
  }
  {
    ScopedEnv elevated("QUENLIX_ELEVATED", "1");
    // A folder the user may not enter, and a missing program, fail as such after the switch.
    fs::create_directories(prefix_.Host("C:\\private"));
    fs::permissions(prefix_.Host("C:\\private"), fs::perms(0700));
    options.current_directory = "C:\\private";
    // The folder is 0700 and was made by this root process, so entering it fails only for the
    // switched user.
    EXPECT_EQ(platform::StartProgram(program, "", options).error, platform::kErrorDirectory);
    options.current_directory.clear();
    EXPECT_EQ(platform::StartProgram("C:\\missing.exe", "", options).error, platform::kErrorFileNotFound);
    ASSERT_TRUE(platform::SetSetting("process.desktop_user", "no-such-user-quenlix"));
    // An unknown desktop user makes the start report no such user.
    EXPECT_EQ(platform::StartProgram(program, "", options).error, platform::kErrorNoSuchUser);
  }
}

TEST(ProcessTimes, MachineAndProcessTimesAdvance) {
  auto machine = platform::GetMachineTimes();
  ASSERT_TRUE(machine);
  EXPECT_GT(machine->kernel, 0u);
  auto self = platform::GetProcessTimes(platform::CurrentProcessId());
  ASSERT_TRUE(self);
  // The volatile counter keeps the 50 ms busy loop from being optimised away, so CPU time is
  // really spent.
  volatile uint64_t x = 0;
  const auto until = std::chrono::steady_clock::now() + 50ms;
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  auto later = platform::GetProcessTimes(platform::CurrentProcessId());
  ASSERT_TRUE(later);
  EXPECT_GE(later->kernel + later->user, self->kernel + self->user);
  // Process id 0 gives no times.
  EXPECT_FALSE(platform::GetProcessTimes(0));
}

TEST(CurrentProcess, CommandLineAndImage) {
  auto argv = platform::CurrentProcessArgv();
  ASSERT_FALSE(argv.empty());
  // Splitting the process's own command line gives back its argv.
  EXPECT_EQ(platform::CommandLineToArgv(platform::GetCommandLine()), argv);
  auto image = platform::ProcessImagePath(platform::CurrentProcessId());
  ASSERT_TRUE(image);
  // The image path is that of this test binary.
  EXPECT_EQ(image->filename(), "platform_process_test");
}

}  // namespace
