/*
 * Checks the environment report the installer collects. Its JSON form must have a fixed, sorted
 * set of thirty keys with fixed value types. Its fields must fall back to set defaults in an empty
 * prefix, then pick up the channel, client type and install time once those are recorded. The
 * store flag must turn on only for a store process whose image lies inside this test's prefix.
 * Each test gets a fresh temporary prefix from the fixture and a freshly reset multi-instance
 * singleton.
 */
#include "tool/env_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

namespace {

class EnvInfoTest : public ::testing::Test {
 protected:
  // The prefix member is already built when SetUp runs, because members are constructed first. The
  // singleton is reset before it is initialised again, so state left by an earlier test in the
  // same process cannot leak into this one.
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
  }
  fixtures::TempPrefix prefix_;
};

TEST_F(EnvInfoTest, ExactlyItsThirtyKeysSortedWithTheirTypes) {
  const nlohmann::json j = CollectEnvInfo();
  const std::vector<std::pair<std::string, nlohmann::json::value_t>> want = {
      {"architecture", nlohmann::json::value_t::string},
      {"architecture_machine", nlohmann::json::value_t::string},
      {"client_type", nlohmann::json::value_t::number_integer},
      {"cpu_core_number", nlohmann::json::value_t::number_integer},
      {"cpu_model", nlohmann::json::value_t::string},
      {"cpu_vendor", nlohmann::json::value_t::string},
      {"graphics_model", nlohmann::json::value_t::string},
      {"graphics_vendor", nlohmann::json::value_t::string},
      {"guid", nlohmann::json::value_t::string},
      {"hyperv_state", nlohmann::json::value_t::number_integer},
      {"image_version", nlohmann::json::value_t::string},
      {"is_auto_pre_download", nlohmann::json::value_t::number_integer},
      {"is_open_market", nlohmann::json::value_t::number_integer},
      {"is_support_hyperv", nlohmann::json::value_t::number_integer},
      {"locale", nlohmann::json::value_t::string},
      {"login_openid", nlohmann::json::value_t::string},
      {"login_type", nlohmann::json::value_t::string},
      {"main_version", nlohmann::json::value_t::string},
      {"max_disk_size", nlohmann::json::value_t::number_unsigned},
      {"media_channel", nlohmann::json::value_t::string},
      {"oem_type", nlohmann::json::value_t::number_integer},
      {"physical_memory", nlohmann::json::value_t::number_integer},
      {"pmo_install_time", nlohmann::json::value_t::number_unsigned},
      {"pmo_open_time", nlohmann::json::value_t::number_unsigned},
      {"quenlix_version", nlohmann::json::value_t::string},
      {"quill_version", nlohmann::json::value_t::string},
      {"region", nlohmann::json::value_t::string},
      {"system_version", nlohmann::json::value_t::string},
      {"tavik", nlohmann::json::value_t::string},
      {"vt_state", nlohmann::json::value_t::number_integer},
  };
  // The size is compared first, then the object is walked in order, which checks both the key set
  // and its order. nlohmann::json keeps object keys in a sorted map, so iteration is alphabetical.
  ASSERT_EQ(j.size(), want.size());
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    EXPECT_EQ(it.key(), want[i].first);
    // Small non-negative signed numbers are still signed in the JSON value.
    EXPECT_EQ(it->type(), want[i].second) << it.key();
  }
  const std::string text = j.dump();
  EXPECT_EQ(text.find("\": "), std::string::npos);  // compact: no blank after a key
}

TEST_F(EnvInfoTest, FallbacksOnAnEmptyMachine) {
  // An empty locale setting sends the locale lookup down its fallback path. Nothing has been
  // recorded in this prefix yet, so every field below shows its default.
  platform::SetSetting("system.locale", "");
  EnvInfo e = CollectEnvInfo();
  EXPECT_EQ(e.quill_version, "1.0.0.0");
  EXPECT_EQ(e.quenlix_version, "1.0.0.0");
  EXPECT_EQ(e.image_version, "1.0.0.0");
  EXPECT_EQ(e.client_type, -1);
  EXPECT_EQ(e.media_channel, "2000");
  EXPECT_EQ(e.pmo_install_time, 0u);
  EXPECT_EQ(e.pmo_open_time, 0u);
  EXPECT_EQ(e.oem_type, 0);
  EXPECT_EQ(e.is_support_hyperv, 1);
  EXPECT_EQ(e.is_auto_pre_download, 1);
  EXPECT_EQ(e.is_open_market, 0);
  EXPECT_TRUE(e.login_openid.empty());
  EXPECT_EQ(e.architecture, e.architecture_machine);
  EXPECT_GE(e.vt_state, -1);
  EXPECT_LE(e.vt_state, 1);

  // This records three things: a channel as a QWORD under the instance's base key, a client type,
  // and the install path via GetInstallPath(true). The second collection then reads the channel
  // back as the decimal string 3001, and an install time above 1'600'000'000 instead of 0.
  WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "ChannelId", 3001);
  SetClientType(2);
  MultiInst::Instance().GetInstallPath(true);
  EnvInfo f = CollectEnvInfo();
  EXPECT_EQ(f.media_channel, "3001");
  EXPECT_EQ(f.client_type, 2);
  EXPECT_GT(f.pmo_install_time, 1'600'000'000u);
  EXPECT_EQ(f.max_disk_size, e.max_disk_size);  // the template is gathered once
}

// The store is open only when it runs on this machine: one running in another prefix of the host (a
// test beside this one, another user's installation) is not this machine's.
TEST_F(EnvInfoTest, TheStoreIsOpenOnlyWhenItRunsInThisPrefix) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X's in place, so the template must be a writable buffer. The
  // directory it creates becomes a second prefix beside the fixture's.
  std::string tmpl = (fs::temp_directory_path() / "quenlix-other-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path other = tmpl;
  ASSERT_TRUE(platform::EnsurePrefixLayout(other));
  std::vector<pid_t> stores;
  // A store of `drive_c`'s prefix that sleeps until it is ended.
  auto start_store = [&](const fs::path& drive_c) {
    const fs::path exe = drive_c / "Program Files" / "Halvern" / "Quenlix" / "QuenlixStore.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    const std::string program = exe.string(), seconds = "600";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(seconds.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    stores.push_back(pid);
    // Running once its image is the copy (the exec has happened).
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (fs::read_symlink(link, ec) != exe && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fs::read_symlink(link, ec), exe);
  };

  start_store(other / "drive_c");
  EXPECT_EQ(CollectEnvInfo().is_open_market, 0);
  start_store(prefix_.dir() / "drive_c");
  EXPECT_EQ(CollectEnvInfo().is_open_market, 1);

  // SIGKILL ends each sleeper at once, and waitpid reaps it so no zombie is left. remove_all takes
  // an error_code so a failed cleanup does not throw.
  for (pid_t pid : stores) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(other, ec);
}

}  // namespace
