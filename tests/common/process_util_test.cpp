#include "common/process_util.h"
#include "common/module_version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../platform/layer_log_capture.h"
#include "fixtures/prefix_processes.h"
#include "fixtures/test_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"
#include "platform/process_list.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using fixtures::ScopedEnv;

const fs::path kChild = fs::path(QUENLIX_TEST_BIN_DIR) / "report_child";


struct Report {
  uid_t uid = 0;
  std::vector<std::string> argv;
};

std::optional<Report> ReadReport(const fs::path& file) {
  std::ifstream f(file);
  if (!f) return std::nullopt;
  Report r;
  std::string key, value;
  while (f >> key) {
    std::getline(f, value);
    if (!value.empty()) value.erase(0, 1);
    if (key == "uid") r.uid = static_cast<uid_t>(std::stoul(value));
    if (key == "arg") {
      std::string bytes;
      for (size_t i = 0; i + 1 < value.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16)));
      r.argv.push_back(bytes);
    }
  }
  return r;
}

// A file name of this test process's own, so that tests running at the same time never see each
// other's children: "launcher.exe" -> "launcher-<pid>.exe".
std::string Own(const std::string& name) {
  const auto dot = name.rfind('.');
  return name.substr(0, dot) + "-" + std::to_string(getpid()) + name.substr(dot);
}

bool HasZombieChildren() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    in >> state >> ppid;
    if (state == "Z" && ppid == getpid()) return true;
  }
  return false;
}

class ProcessUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(prefix_.dir(), fs::perms(0755));
    out_ = prefix_.dir() / "out";
    fs::create_directories(out_);
    fs::permissions(out_, fs::perms(0777));
  }

  std::string InstallChild(const std::string& windows_path) {
    fs::path host = prefix_.Host(windows_path);
    fs::create_directories(host.parent_path());
    fs::copy_file(kChild, host, fs::copy_options::overwrite_existing);
    fs::permissions(host, fs::perms(0755));
    return windows_path;
  }

  fixtures::TempPrefix prefix_;
  fs::path out_;
};

TEST(CompareVersion, ComparesUpToTheLongerVersion) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"3.0.10.0", "3.0.9.0", 1},
      {"1.2", "1.10", -1},
      {"1.a", "1.0", -1},
      {"1.0", "1.a", 1},
      {"1.a", "1.b", 0},
      {"12rc.1", "12.1", 0},
      {" 7", "7", 0},
      {"3.0.91.5", "3.0.91", 1},
      // The second version's extra parts count, missing parts being 0.
      {"3.0", "3.0.87.0", -1},
      {"3.0.91", "3.0.91.5", -1},
      {"3.0.87.0", "3.0", 1},
      {"3.0.0.0", "3.0", 0},
      {"", "1", -1},
      {"", "1.0", -1},
      {"1", "", 1},
      {"", "", 0},
      {"", "0.0", 0},
      {"18446744073709551615", "18446744073709551614", 1},
      {"18446744073709551616", "1", -1},  // too large: no number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.result) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(CompareVersion(c.b, c.a), -c.result) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

TEST(SplitString, KeepsEmptyPieces) {
  EXPECT_EQ(SplitString("1.2.", "."), (std::vector<std::string>{"1", "2", ""}));
  EXPECT_EQ(SplitString(".5", "."), (std::vector<std::string>{"", "5"}));
  EXPECT_EQ(SplitString("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitString("", ".").empty());
  EXPECT_EQ(SplitString(u"x|y", u"|"), (std::vector<std::u16string>{u"x", u"y"}));
}

TEST(RetryUntil, CallsUpToCountAndWaitsAfterEveryFailure) {
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RetryUntil([&] { return ++calls, false; }, 3, 50));
  EXPECT_EQ(calls, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  calls = 0;
  EXPECT_TRUE(RetryUntil([&] { return ++calls == 2; }, 5, 1));
  EXPECT_EQ(calls, 2);

  calls = 0;
  EXPECT_FALSE(RetryUntil([&] { return ++calls, true; }, 0, 1));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(RetryUntil({}, 3, 1));
}

TEST(ExeFileStem, DropsFolderAndExtension) {
  fixtures::TempPrefix prefix;
  EXPECT_EQ(ExeFileStemOf("C:\\a.b\\Setup.tool.exe"), "Setup.tool");
  EXPECT_EQ(ExeFileStemOf("/usr/bin/quenlix"), "quenlix");
  EXPECT_EQ(ExeFileStemOf("Setup"), "Setup");
  EXPECT_EQ(GetExeFileStem(), "common_process_util_test");
  EXPECT_EQ(platform::ToHostPath(GetCurrentModuleDirectory()), std::optional<fs::path>(QUENLIX_TEST_BIN_DIR));
}

TEST_F(ProcessUtilTest, AnExecutableInThePrefixKnowsItsWindowsFolder) {
  const fs::path host = prefix_.Host("C:\\Program Files\\Quenlix\\Setup.tool.exe");
  fs::create_directories(host.parent_path());
  fs::copy_file(fs::path(QUENLIX_TEST_BIN_DIR) / "module_child", host);
  EXPECT_EQ(RunCommandCapture("\"C:\\Program Files\\Quenlix\\Setup.tool.exe\""), "C:\\Program Files\\Quenlix|Setup.tool");
}

TEST_F(ProcessUtilTest, ProcessesFoundByNameWithoutCase) {
  const std::string program = InstallChild("C:\\Program Files\\Quenlix\\" + Own("QUENLIXINSTALLER.EXE"));
  const std::string name = Own("QuenlixInstaller.exe");
  EXPECT_EQ(FindProcessIdByName(name), 0u);
  EXPECT_TRUE(OpenProcessesByName(name).empty());
  ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "600000");
  auto a = StartProcess(program, "--x \"1\"");
  auto b = StartProcess(program, "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(FindProcessIdByName(name), std::min(a->id(), b->id()));
  auto handles = OpenProcessesByName(Own("quenlixinstaller.EXE"));
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_TRUE(OpenProcessesByName("").empty());
  for (auto& h : handles) EXPECT_TRUE(h.Terminate(1));
  EXPECT_EQ(a->Wait(60s), platform::kWaitObject0);
  EXPECT_EQ(b->Wait(60s), platform::kWaitObject0);
  EXPECT_EQ(FindProcessIdByName(name), 0u);
  EXPECT_FALSE(StartProcess("C:\\Program Files\\Quenlix\\missing.exe", ""));
}

TEST_F(ProcessUtilTest, ShellExecuteWaitsForTheExitCode) {
  const std::string program = InstallChild("C:\\Program Files\\Quenlix\\setup.exe");
  const fs::path out = out_ / "setup";
  ScopedEnv out_env("QUENLIX_CHILD_OUT", out.string());
  ScopedEnv code("QUENLIX_CHILD_EXIT", "5");
  EXPECT_EQ(ShellExecuteAndWait(program, "--install \"1\" ", true, "", platform::kSwShowNormal, kInfiniteWait), 5u);
  auto report = ReadReport(out);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->argv, (std::vector<std::string>{program, "--install", "1"}));
  EXPECT_EQ(ShellExecuteShowAndWait(program, "", ""), 5u);
  // Without waiting the answer is 0 whatever the program's later exit code.
  EXPECT_EQ(ShellExecuteAndWait(program, "", false, "", platform::kSwHide, 0), 0u);
  EXPECT_EQ(ShellExecuteAndWait("C:\\missing.exe", "", true, "", platform::kSwHide, 1000), platform::kErrorFileNotFound);
}

TEST_F(ProcessUtilTest, ATimedWaitLeavesTheProgramAnUnlimitedOneEndsIt) {
  const std::string program = InstallChild("C:\\Program Files\\Quenlix\\" + Own("slow-setup.exe"));
  ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "600000");
  EXPECT_EQ(ShellExecuteAndWait(program, "", true, "", platform::kSwHide, 100), platform::kStillActive);
  const uint32_t left = FindProcessIdByName(Own("slow-setup.exe"));
  ASSERT_NE(left, 0u);  // still running, as the caller asked
  auto handle = platform::Process::Open(left);
  ASSERT_TRUE(handle);
  handle->Terminate(1);
  ASSERT_EQ(handle->Wait(60s), platform::kWaitObject0);

  ASSERT_TRUE(platform::SetSetting("process.unlimited_wait_ms", "300"));
  EXPECT_EQ(UnlimitedWaitLimit(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ShellExecuteAndWait(program, "", true, "", platform::kSwHide, kInfiniteWait), platform::kStillActive);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(FindProcessIdByName(Own("slow-setup.exe")), 0u);
  EXPECT_FALSE(HasZombieChildren());

  // The registration tool and a command's capture end at the same limit.
  InstallChild("C:\\Windows\\System32\\regsvr32.exe");
  EXPECT_EQ(RunRegsvr32("C:\\ext.dll"), static_cast<int>(platform::kStillActive));
  EXPECT_FALSE(fixtures::RunsFromPrefix("regsvr32.exe"));
  // What the command printed before it was ended is kept. On a loaded machine it may not even have
  // printed within a short limit, so the limit grows until the child says it has.
  ScopedEnv print("QUENLIX_CHILD_PRINT", "Manufacturer");
  const fs::path printed_file = out_ / "printed";
  ScopedEnv ready("QUENLIX_CHILD_READY", printed_file.string());
  bool printed = false;
  for (int limit_ms = 300; !printed && limit_ms <= 20000; limit_ms *= 4) {
    ASSERT_TRUE(platform::SetSetting("process.unlimited_wait_ms", std::to_string(limit_ms)));
    fs::remove(printed_file);
    const std::string output = RunCommandCapture("\"" + program + "\" baseboard get Manufacturer");
    printed = fs::exists(printed_file);
    if (printed) {
      EXPECT_EQ(output, "Manufacturer" "err:Manufacturer");
    }
    EXPECT_EQ(FindProcessIdByName(Own("slow-setup.exe")), 0u);
    EXPECT_FALSE(HasZombieChildren());
  }
  EXPECT_TRUE(printed);
}

// A slow setup program is waited for until it ends: a wait without limit has no end unless the setting
// gives one.
TEST_F(ProcessUtilTest, AnUnlimitedWaitEndsOnlyWithTheProgramUnlessTheSettingGivesALimit) {
  EXPECT_EQ(UnlimitedWaitLimit(), std::nullopt);
  // No limit for 0, for a value past any deadline the clock can hold, and for a value that is not a
  // number of milliseconds; only the last kind is a mistake worth a log line.
  struct Case {
    const char* setting;
    bool logged;
  } cases[] = {
      {"0", false},
      {"9223372036854775807", false},
      {"99999999999999999999", false},
      {"-5", true},
      {"soon", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_TRUE(platform::SetSetting("process.unlimited_wait_ms", c.setting));
    LayerLogCapture log;
    EXPECT_EQ(UnlimitedWaitLimit(), std::nullopt);
    EXPECT_EQ(log.Count({"process.unlimited_wait_ms"}), c.logged ? 1u : 0u);
  }
  const std::string program = InstallChild("C:\\Program Files\\Quenlix\\" + Own("slow-setup.exe"));
  InstallChild("C:\\Windows\\System32\\regsvr32.exe");
  ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "1500");
  ScopedEnv code("QUENLIX_CHILD_EXIT", "7");
  EXPECT_EQ(ShellExecuteAndWait(program, "", true, "", platform::kSwHide, kInfiniteWait), 7u);
  EXPECT_EQ(RunRegsvr32("C:\\ext.dll"), 7);
}

TEST_F(ProcessUtilTest, RegistrationToolGetsTheQuotedLibrary) {
  EXPECT_EQ(RunRegsvr32("C:\\Program Files\\Quenlix\\ext.dll"), -1);  // no tool
  InstallChild("C:\\Windows\\System32\\regsvr32.exe");
  const fs::path out = out_ / "regsvr32";
  ScopedEnv out_env("QUENLIX_CHILD_OUT", out.string());
  ScopedEnv code("QUENLIX_CHILD_EXIT", "4");
  EXPECT_EQ(RunRegsvr32("C:\\Program Files\\Quenlix\\ext.dll"), 4);
  auto report = ReadReport(out);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->argv, (std::vector<std::string>{"regsvr32", "/s", "C:\\Program Files\\Quenlix\\ext.dll"}));
}

TEST_F(ProcessUtilTest, CaptureOfACommand) {
  const std::string program = InstallChild("C:\\Windows\\System32\\wbem\\tool.exe");
  ScopedEnv print("QUENLIX_CHILD_PRINT", "Vendor Inc.\r\n");
  EXPECT_EQ(RunCommandCapture("\"" + program + "\""), "Vendor Inc.\r\nerr:Vendor Inc.\r\n");
  EXPECT_EQ(RunCommandCapture("C:\\missing.exe x"), "");
}

TEST_F(ProcessUtilTest, StandardUserRuns) {
  EXPECT_EQ(RunAsStandardUser("C:\\Program Files\\Quenlix\\missing.exe", ""), platform::kErrorFileNotFound);
  const std::string program = InstallChild("C:\\Program Files\\Quenlix\\" + Own("launcher.exe"));
  const fs::path out = out_ / "launcher";
  ScopedEnv out_env("QUENLIX_CHILD_OUT", out.string());
  ScopedEnv code("QUENLIX_CHILD_EXIT", "9");
  ScopedEnv elevated("QUENLIX_ELEVATED", "1");
  ASSERT_TRUE(platform::SetSetting("process.desktop_user", getuid() == 0 ? "nobody" : std::to_string(getuid())));
  uint32_t exit_code = 0;
  EXPECT_EQ(RunAsStandardUser(program, "--from \"1\" ", &exit_code), 0u);
  EXPECT_EQ(exit_code, 9u);
  auto report = ReadReport(out);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->argv, (std::vector<std::string>{program, "--from", "1"}));
  if (getuid() == 0) {
    EXPECT_EQ(report->uid, 65534u);
    ASSERT_TRUE(platform::SetSetting("process.desktop_user", "no-such-user-quenlix"));
    EXPECT_EQ(RunAsStandardUser(program, ""), platform::kErrorNoSuchUser);
  }
  {
    ScopedEnv sleep("QUENLIX_CHILD_SLEEP_MS", "600000");
    ScopedEnv not_elevated("QUENLIX_ELEVATED", "0");
    EXPECT_EQ(RunAsStandardUser(program, "", &exit_code), 0u);
    EXPECT_EQ(exit_code, platform::kStillActive);
    auto left = OpenProcessesByName(Own("launcher.exe"));
    ASSERT_EQ(left.size(), 1u);
    left[0].Terminate(1);
    EXPECT_EQ(left[0].Wait(60s), platform::kWaitObject0);
  }
}

TEST(CpuUsageSampler, SamplesAtMostEvery250Ms) {
  std::atomic<uint64_t> now{1000};
  CpuUsageSampler sampler(platform::CurrentProcessId(), [&] { return now.load(); });
  EXPECT_EQ(sampler.Sample(), -1);  // the first only records
  now += 100;
  EXPECT_EQ(sampler.Sample(), -1);  // too soon
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  std::this_thread::sleep_for(100ms);
  now += 200;
  const int32_t usage = sampler.Sample();
  stop = true;
  busy.join();
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
  now += 100;
  EXPECT_EQ(sampler.Sample(), usage);  // within 250 ms of the last sample
  // A caller that finds another one sampling gets the last value without waiting.
  std::atomic<bool> inside{false}, release{false};
  CpuUsageSampler blocked(platform::CurrentProcessId(), [&] {
    inside = true;
    while (!release) std::this_thread::yield();
    return uint64_t{5000};
  });
  std::thread first([&] { blocked.Sample(); });
  while (!inside) std::this_thread::yield();
  EXPECT_EQ(blocked.Sample(), -1);
  release = true;
  first.join();
  CpuUsageSampler gone(0);
  EXPECT_EQ(gone.Sample(), -1);
  EXPECT_EQ(gone.Sample(), -1);
}

TEST_F(ProcessUtilTest, LocaleNames) {
  struct Case {
    const char* locale;
    const char* name;
    const char* country;
  };
  const Case cases[] = {
      {"zh_CN.UTF-8", "zh-CN", "CN"},
      {"en-us", "en-US", "US"},
      {"de_DE@euro", "de-DE", "DE"},
      {"fr", "fr-DEFAULT_VALUE", "DEFAULT_VALUE"},
      {"C", "DEFAULT_VALUE-DEFAULT_VALUE", "DEFAULT_VALUE"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::SetSetting("system.locale", c.locale));
    EXPECT_EQ(GetLocaleName(), c.name) << c.locale;
    EXPECT_EQ(GetLocaleCountryName(), c.country) << c.locale;
  }
  ASSERT_TRUE(platform::SetSetting("system.locale", ""));
  ScopedEnv all("LC_ALL", "pt_BR.UTF-8");
  EXPECT_EQ(GetLocaleName(), "pt-BR");
}

}  // namespace
