// The qreg tool against the registry of a test prefix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"

// Passed to posix_spawn so that qreg runs with the same environment as the test.
extern char** environ;

namespace {

using namespace platform;

// Each case gets a fresh TempPrefix. Values that qreg writes are read back by the in-process
// registry helpers and the reverse, so both must act on the registry of this one prefix.
class QregTest : public ::testing::Test {
 protected:
  fixtures::TempPrefix prefix_;

  // Runs qreg with `args`; returns its exit code (-1 when it did not end in time) and its output.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr) {
    // The tool sits two directories above the test binary directory, under programs/qreg.
    const std::string tool = std::string(QUENLIX_TEST_BIN_DIR) + "/../../programs/qreg/qreg";
    // Every run truncates this one file (O_TRUNC below), so output read after a run always belongs
    // to that run.
    const std::string out_file = (prefix_.dir() / "qreg.out").string();
    std::vector<std::string> all = {tool};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must stay alive until posix_spawn returns.
    // data() gives the writable char* that the argv parameter calls for.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1 is redirected; qreg's standard error stays the test's own.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn returns -1, the same as a timeout. No expected exit code in the cases equals
    // -1.
    if (rc != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    // Polls with WNOHANG every 10 ms instead of blocking, so a hung qreg can be killed at the 60 s
    // deadline. The blocking waitpid after SIGKILL reaps it, so no zombie is left.
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (out) {
      std::ifstream f(out_file);
      std::stringstream ss;
      ss << f.rdbuf();
      *out = ss.str();
    }
    // A child killed by a signal also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(QregTest, AddsQueriesAndDeletes) {
  const std::string key = "HKLM\\Software\\Halvern\\Quenlix";
  ASSERT_EQ(Run({"add", key, "/v", "ChannelId", "/t", "REG_QWORD", "/d", "3001"}), 0);
  // Without /t the value is stored as REG_SZ, as the query output confirms.
  ASSERT_EQ(Run({"add", key, "/v", "Version", "/d", "5.1.0.2"}), 0);
  ASSERT_EQ(Run({"add", key, "/v", "Legacy", "/t", "REG_DWORD", "/d", "0x10"}), 0);
  // Raw bytes: a REG_SZ without its terminator, which readers refuse.
  ASSERT_EQ(Run({"add", key, "/v", "Broken", "/t", "REG_SZ", "/x", "61006200"}), 0);
  // A key can be created with no value at all.
  ASSERT_EQ(Run({"add", "HKCU\\Software\\Only"}), 0);

  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, "Software\\Halvern\\Quenlix", "ChannelId", 2000), 3001);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Halvern\\Quenlix", "Version", ""), "5.1.0.2");
  EXPECT_EQ(ReadRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Halvern\\Quenlix", "Legacy", 0), 16);
  // The string without its terminator is refused by the reader, which then returns the default.
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Halvern\\Quenlix", "Broken", "dflt"), "dflt");

  std::string out;
  // The root and path in lower case still match the key, and /s lists the subkey Quenlix beneath
  // it.
  ASSERT_EQ(Run({"query", "hkey_local_machine\\software\\halvern", "/s"}, &out), 0);
  EXPECT_NE(out.find("    ChannelId    REG_QWORD    0xbb9\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    Version    REG_SZ    5.1.0.2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    Legacy    REG_DWORD    0x10\n"), std::string::npos) << out;
  // For the unterminated REG_SZ, query prints the stored bytes as hex.
  EXPECT_NE(out.find("    Broken    REG_SZ    61006200\n"), std::string::npos) << out;

  EXPECT_EQ(Run({"delete", key, "/v", "Version"}), 0);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Halvern\\Quenlix", "Version", "gone"), "gone");
  // Querying a value that is no longer there exits with 1.
  EXPECT_EQ(Run({"query", key, "/v", "Version"}), 1);
  // Deleting the parent key removes its whole subtree, so the query that follows finds nothing.
  EXPECT_EQ(Run({"delete", "HKLM\\Software\\Halvern"}), 0);
  EXPECT_EQ(Run({"query", key}), 1);
}

TEST_F(QregTest, DenyProducesAccessErrors) {
  ASSERT_EQ(Run({"add", "HKLM\\Software\\Locked\\Inner"}), 0);
  // Denying delete on the inner key makes every delete of the tree that holds it fail: through
  // qreg with exit code 1, and in-process through DeleteRegistryKeyTree.
  ASSERT_EQ(Run({"deny", "HKLM\\Software\\Locked\\Inner", "delete"}), 0);
  EXPECT_EQ(Run({"delete", "HKLM\\Software\\Locked"}), 1);
  EXPECT_FALSE(DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, "Software\\Locked"));
  // deny with no operation named; afterwards the tree delete succeeds again.
  ASSERT_EQ(Run({"deny", "HKLM\\Software\\Locked\\Inner"}), 0);
  EXPECT_EQ(Run({"delete", "HKLM\\Software\\Locked"}), 0);
  // Denying on a key that does not exist fails.
  EXPECT_EQ(Run({"deny", "HKLM\\Software\\Nowhere", "open"}), 1);
  // An unknown root name is refused.
  EXPECT_EQ(Run({"add", "HKXX\\Software"}), 1);
  // 0x100000000 is 2^32, one past the largest DWORD, so add refuses it.
  EXPECT_EQ(Run({"add", "HKLM\\Software\\X", "/v", "n", "/t", "REG_DWORD", "/d", "0x100000000"}), 1);
}

}  // namespace
