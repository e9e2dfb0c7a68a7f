// The README's first command, scripts/run.sh, on the programs of this build: it installs, repairs on the
// second run, shows what happened, and leaves no process of its own behind, also when interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/piped_child.h"
#include "fixtures/service_standin.h"
#include "fixtures/temp_prefix.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Processes whose command line names `text` (`program_only`: as the program itself, argv[0]).
std::vector<int> ProcessesNaming(const std::string& text, bool program_only = false) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string cmdline = s.str();
    const bool named = program_only ? cmdline.substr(0, cmdline.find('\0')) == text : cmdline.find(text) != std::string::npos;
    if (named) found.push_back(std::stoi(name));
  }
  return found;
}

class MainJobTest : public ::testing::Test {
 protected:
  // Runs scripts/run.sh with its output on a pipe; the run's files go to a folder of the test's prefix.
  std::unique_ptr<fixtures::PipedChild> StartRun(const std::string& service_host = "", const std::string& ca_file = "",
                                                 const std::vector<std::string>& options = {}) {
    if (!service_host.empty()) {
      ::setenv("QUENLIX_SERVICE_HOST", service_host.c_str(), 1);
      ::setenv("QUENLIX_CA_FILE", ca_file.c_str(), 1);
    }
    ::setenv("SKIP_BUILD", "1", 1);
    ::setenv("BUILD_DIR", PROJECT_BINARY_DIR, 1);
    ::setenv("QUENLIX_RUN_DIR", run_dir_.c_str(), 1);
    ::setenv("QUENLIX_RUN_LIMIT", "120", 1);
    // Whatever display the test runner has, the script decides on its own (and starts Xvfb when windowed).
    const char* display = ::getenv("DISPLAY");
    const std::string saved_display = display ? display : "";
    ::unsetenv("DISPLAY");
    std::vector<std::string> argv{"/bin/bash", std::string(PROJECT_SOURCE_DIR) + "/scripts/run.sh"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto child = std::make_unique<fixtures::PipedChild>(argv);
    if (display) ::setenv("DISPLAY", saved_display.c_str(), 1);
    ::unsetenv("SKIP_BUILD");
    ::unsetenv("BUILD_DIR");
    ::unsetenv("QUENLIX_RUN_DIR");
    ::unsetenv("QUENLIX_RUN_LIMIT");
    ::unsetenv("QUENLIX_SERVICE_HOST");
    ::unsetenv("QUENLIX_CA_FILE");
    return child;
  }
  static std::string ReadAll(fixtures::PipedChild& child, const std::string& stop_at = "") {
    std::string out;
    while (auto line = child.ReadLine(180s)) {
      out += *line + "\n";
      if (!stop_at.empty() && line->find(stop_at) != std::string::npos) break;
    }
    return out;
  }
  bool NoneLeft() const {
    for (int i = 0; i < 100; ++i) {
      if (ProcessesNaming(run_dir_.string()).empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  fixtures::TempPrefix prefix_;
  fs::path run_dir_ = prefix_.dir() / "run";
};

TEST_F(MainJobTest, InstallsThenRepairsAndShowsWhatHappened) {
  auto run = StartRun();
  const std::string out = ReadAll(*run);
  const auto status = run->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
  for (const char* expected : {
           "== first run: install into",
           "result code: 0",
           "QuenlixData/Component/QuenlixStore/Setup.exe",  // an installed file
           "ChannelId    REG_QWORD    0x7d0",                 // a registry entry written by the run
           "Desktop/",                                         // the shortcuts, read back by lnkinfo
           "Start Menu/Programs/",
           "Local path",
           "QuenlixLauncher.exe",
           "installer_stage",  // events the collector received
           "common_action",
           "cgi_monitor",
           "== second run on the same prefix: the repair path",
           "store UI library restored",
           "done: first run 0, second run 0",
       }) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  // The progress is one bar redrawn in place, not a scroll of lines.
  EXPECT_NE(out.find("\r  ["), std::string::npos);
  EXPECT_NE(out.find("100%"), std::string::npos);
  EXPECT_TRUE(NoneLeft());
}

// A service host the user names is used instead of the stand-in the script would start: here a stand-in
// the test runs itself, as another machine would serve it, with its own authority.
TEST_F(MainJobTest, UsesTheServiceHostTheUserNames) {
  fixtures::ServiceStandin host(prefix_.dir() / "named-host");
  auto run = StartRun(host.BaseUrl(), host.CaFile().string());
  const std::string out = ReadAll(*run);
  const auto status = run->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
  EXPECT_NE(out.find("done: first run 0, second run 0"), std::string::npos) << out;
  EXPECT_FALSE(host.Requests("/v3/pcpmo_client_update").empty());
  EXPECT_FALSE(fs::exists(run_dir_ / "standin"));  // no stand-in of its own
  EXPECT_TRUE(NoneLeft());
}

TEST_F(MainJobTest, InterruptStopsEverythingItStarted) {
  // The first installer is held at its component list, so the interrupt lands in the middle of the run.
  fs::create_directories(run_dir_ / "standin");
  std::ofstream(run_dir_ / "standin" / "standin.json")
      << R"({"config": {}, "script": {"client_update": [{"stall_ms": -1}]}})";
  auto run = StartRun();
  const std::string head = ReadAll(*run, "== first run");
  ASSERT_NE(head.find("== first run"), std::string::npos) << head;
  // Wait until the installer is running, then interrupt as Ctrl-C does.
  bool installer = false;
  for (int i = 0; i < 600 && !installer; ++i) {
    installer = !ProcessesNaming((run_dir_ / "QuenlixInstaller.exe").string(), true).empty();
    if (!installer) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(installer);
  run->Kill(SIGINT);
  const std::string rest = ReadAll(*run);
  const auto status = run->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 130) << "status " << *status << "\n" << head << rest;
  EXPECT_NE(rest.find("interrupted"), std::string::npos) << rest;
  EXPECT_TRUE(NoneLeft());
}

// The windowed mode without a display: the script runs its own Xvfb, plays the user in the installer
// window of both runs (the agreement, then the install button), writes screenshots beside the summary
// and stops the X server with everything else.
TEST_F(MainJobTest, WindowedModeUnderXvfbClicksThroughAndWritesScreenshots) {
  auto run = StartRun("", "", {"--window"});
  const std::string out = ReadAll(*run);
  const auto status = run->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
  for (const char* expected : {
           "== Xvfb (process ",
           "result code: 0",
           "QuenlixData/Component/QuenlixStore/Setup.exe",
           "== screenshots of the window",
           "-first-start-card.png",
           "-first-agreed.png",
           "-second-start-card.png",
           "store UI library restored",
           "done: first run 0, second run 0",
       }) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  // Every screenshot listed is a PNG picture in the run's folder.
  int pictures = 0;
  for (const auto& entry : fs::directory_iterator(run_dir_ / "screenshots")) {
    std::ifstream in(entry.path(), std::ios::binary);
    char signature[8] = {};
    in.read(signature, sizeof signature);
    EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << entry.path();
    EXPECT_NE(out.find(entry.path().string()), std::string::npos) << entry.path();
    ++pictures;
  }
  EXPECT_GE(pictures, 4);
  // The X server the script started is gone with the rest.
  const auto at = out.find("== Xvfb (process ");
  ASSERT_NE(at, std::string::npos);
  const int xvfb = std::stoi(out.substr(at + std::string("== Xvfb (process ").size()));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(xvfb, 0) != 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(NoneLeft());
}

}  // namespace
