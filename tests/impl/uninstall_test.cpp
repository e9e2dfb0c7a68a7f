// The start of the product's uninstaller when a run is given up: its options and working folder, a
// product without an uninstaller, and the guard that keeps a product the machine already had.
#include <signal.h>

#include <sstream>
#include <thread>

#include "common/log/install_logger.h"
#include "fixtures/install_log.h"
#include "common/registry_util.h"
#include "engine_fixture.h"
#include "fixtures/prefix_processes.h"
#include "ipc/child_util.h"
#include "tool/installer_state.h"

namespace engine_test {
namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UninstallTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    InstallLogger::Instance().Open("uninstall_test", std::ios::trunc);
    auto& mi = MultiInst::Instance();
    ASSERT_TRUE(mi.SetInstallPath("C:\\Program Files\\Halvern\\Quenlix"));
    app_dir_ = prefix_.Host(mi.GetModuleDir(kModuleApplication, true));
  }
  void TearDown() override {
    // An uninstaller left sleeping by a case is ended here, by its own process id.
    for (uint32_t pid : platform::FindProcessesByName("Uninstall.exe")) {
      auto image = platform::ProcessImagePath(pid);
      if (image && image->parent_path() == fs::canonical(app_dir_)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    InstallLogger::Instance().Close();
    EngineTest::TearDown();
  }

  std::string TakeLog() { return fixtures::TakeInstallLog("uninstall_test"); }

  void PlantUninstaller(int sleep_ms = 0) {
    fs::copy_file(std::string(QUENLIX_TEST_BIN_DIR) + "/setup_child", app_dir_ / "Uninstall.exe",
                  fs::copy_options::overwrite_existing);
    if (sleep_ms) std::ofstream(app_dir_ / "sleep_ms.txt") << sleep_ms;
  }
  // The store client as an earlier installation left it.
  void PlantInstalledStore() {
    auto& mi = MultiInst::Instance();
    ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, mi.GetRegistryKey(kModuleApplication), "Version",
                                    "3.0.91.0"));
    fs::create_directories(app_dir_ / "3.0.91.0");
    for (const char* f : {"QuenlixStore.exe", "Quenlix.exe"}) std::ofstream(app_dir_ / "3.0.91.0" / f) << f;
  }

  fs::path app_dir_;
};

TEST_F(UninstallTest, StartsTheUninstallerOfThisRunsInstallationWithoutWaiting) {
  // The process found no store client when it started; the run then put the product in place.
  ResetStorePredicatesForTesting();
  ASSERT_FALSE(IsStoreInstalled());
  PlantInstalledStore();
  PlantUninstaller(30000);  // it stays on for 30 s; Uninstall does not wait for it

  const auto start = std::chrono::steady_clock::now();
  Uninstall();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_TRUE(test_util::WaitUntil([&] { return ReadAll(app_dir_ / "setup_args.txt").ends_with("\n\n"); },
                                   std::chrono::seconds(20)));
  EXPECT_EQ(ReadAll(app_dir_ / "setup_args.txt"), "--cancel-install\n1\n--force-uninstall\n1\n\n");
  EXPECT_EQ(fs::path(ReadAll(app_dir_ / "setup_cwd.txt")), fs::canonical(app_dir_));
  EXPECT_TRUE(fixtures::RunsFromPrefix("Uninstall.exe"));
}

TEST_F(UninstallTest, StartsNothingWithoutAnUninstallerOrForAProductTheMachineHad) {
  const struct {
    const char* what;
    bool store_before_run;
    bool uninstaller;
    const char* log;
  } cases[] = {
      {"no uninstaller", false, false, "uninstaller not exist."},
      {"store installed before the run", true, true, "store installed before this run, uninstaller not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.store_before_run) PlantInstalledStore();
    ResetStorePredicatesForTesting();
    ASSERT_EQ(IsStoreInstalled(), c.store_before_run);
    if (c.uninstaller) PlantUninstaller();
    TakeLog();
    Uninstall();
    EXPECT_NE(TakeLog().find(std::string("]: ") + c.log + "\n"), std::string::npos);
    // Nothing was started: had it been, it would have written its arguments at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(app_dir_ / "setup_args.txt"));
  }
}

}  // namespace
}  // namespace engine_test
