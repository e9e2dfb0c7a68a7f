// Full install runs against the stand-in of the maker's services in a fresh prefix.
#include <thread>

#include "common/registry_util.h"
#include "engine_fixture.h"
#include "impl/install.h"
#include "platform/archive.h"
#include "standin_runner.h"
#include "tool/local_db.h"
#include "tool/oem_table.h"

namespace engine_test {
namespace {

using nlohmann::json;

class InstallRunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    standin_ = std::make_unique<StandinRunner>(work_ / "standin");
    ASSERT_TRUE(standin_->ok());
    GetGConfig().full_install = true;
  }
  void TearDown() override {
    standin_.reset();
    EngineTest::TearDown();
  }

  std::shared_ptr<Install> NewEngine() {
    auto engine = std::make_shared<Install>(notify_);
    ShortWaits(*engine);
    return engine;
  }
  // Runs Main on a worker that shares the engine, as the front end does.
  InstErrorCode Run(const std::shared_ptr<Install>& engine) {
    InstErrorCode result{};
    std::thread worker([engine, &result] { result = engine->Main(); });
    worker.join();
    return result;
  }
  std::vector<json> SetupCalls(const std::string& name) {
    std::vector<json> out;
    std::ifstream in(ComponentHostFolder(name) / "setup_calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  int CountRequests(const std::string& path_part) {
    int n = 0;
    for (const auto& r : standin_->Requests()) n += r.value("path", "").find(path_part) != std::string::npos;
    return n;
  }
  std::string ProductKey() { return MultiInst::Instance().GetRegistryKey(kModuleData); }

  std::unique_ptr<StandinRunner> standin_;
};

TEST_F(InstallRunTest, Action0InstallsEveryComponent) {
  GetGConfig().install_config.auto_start_market = 0u;
  ResetOemCounterForTesting();
  auto engine = NewEngine();
  ASSERT_EQ(Run(engine), InstErrorCode::Success) << GetGConfig().GetResult().error_message;
  EXPECT_EQ(GetGConfig().error_code(), 0);
  EXPECT_EQ(engine->state(), 8);
  for (const char* name : {"QuenlixStore", "QuenlixEngine", "AndroidImage"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(ComponentHostFolder(name) / "data" / "component.txt"));
    const auto calls = SetupCalls(name);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], json({"--install", "1", "--no-create-desktop-link", "1", "--no-create-service", "",
                              "--no-create-start-menu-link", "1"}));
  }
  const std::string key = ProductKey();
  EXPECT_EQ(ReadRegistryString(platform::HKEY_LOCAL_MACHINE, key, "InstallPath", ""), GetGConfig().install_dir);
  EXPECT_EQ(ReadRegistryString(platform::HKEY_LOCAL_MACHINE, key, "QuenlixData", ""), GetGConfig().data_dir);
  EXPECT_EQ(ReadRegistryString(platform::HKEY_LOCAL_MACHINE, key, "Version", ""), "3.0.91.0");
  EXPECT_EQ(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().GetStoreSettingsKey(),
                              "QuenlixAutoStartSwitch", -1),
            0);
  EXPECT_EQ(ReadRegistryString(platform::HKEY_LOCAL_MACHINE,
                               "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quenlix",
                               "DisplayVersion", ""),
            "3.0.91.0");
  // A run that no SDK started still counts the installer's own edition.
  EXPECT_EQ(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "OemCounter", -1), 1);
  // The state word's path as the front end saw it.
  auto states = notify_->states();
  states.erase(std::unique(states.begin(), states.end()), states.end());
  EXPECT_EQ(states.front(), 1);
  EXPECT_EQ(states.back(), 8);
  EXPECT_NE(std::find(states.begin(), states.end(), 7), states.end());
  EXPECT_EQ(CountEvents("installer_download_complete"), 1);
  EXPECT_EQ(CountEvents("installer_install_complete"), 1);
  EXPECT_EQ(CountRequests("pcpmo_client_update"), 1);
}

TEST_F(InstallRunTest, DownloadOnlyAndInstallOnlyFromTheSdkCache) {
  GetGConfig().sdk_product = "pmo";
  GetGConfig().install_action = 1;
  auto first = NewEngine();
  ASSERT_EQ(Run(first), InstErrorCode::Success);
  EXPECT_EQ(first->state(), 8);
  for (const char* name : {"QuenlixStore", "QuenlixEngine", "AndroidImage"}) {
    EXPECT_TRUE(fs::exists(prefix_.Host(GetGConfig().component_dir) / (std::string(name) + ".7z")));
    EXPECT_FALSE(fs::exists(ComponentHostFolder(name)));
  }
  oem::OemTable table;
  ASSERT_TRUE(table.GetClientUpdateInfo(GetGConfig().install_config.channel_id.value_or(0)));

  // Install only: the cached list, no request, the cache entry deleted after success.
  ResetRun();
  GetGConfig().full_install = true;
  GetGConfig().sdk_product = "pmo";
  GetGConfig().install_action = 2;
  auto second = NewEngine();
  ASSERT_EQ(Run(second), InstErrorCode::Success) << GetGConfig().GetResult().error_message;
  EXPECT_TRUE(second->from_oem_cache());
  EXPECT_EQ(CountRequests("pcpmo_client_update"), 1);
  EXPECT_EQ(SetupCalls("QuenlixStore").size(), 1u);
  EXPECT_FALSE(table.GetClientUpdateInfo(GetGConfig().install_config.channel_id.value_or(0)));

  // A second install-only run finds no cache: it fails with a failure code, not 0.
  ResetRun();
  GetGConfig().sdk_product = "pmo";
  GetGConfig().install_action = 2;
  auto third = NewEngine();
  EXPECT_EQ(Run(third), InstErrorCode::RequestFailed);
  EXPECT_EQ(third->state(), 100);
}

// The cached list lies in the user's own folder. When another user could have changed it, an elevated
// install-only run asks the service for the list instead: a planted component is neither extracted nor
// set up, and the cache entry is left where it is.
TEST_F(InstallRunTest, ACacheOtherUsersCanChangeDoesNotSteerAnElevatedRun) {
  ASSERT_TRUE(platform::SetSetting("process.elevated", "1"));
  GetGConfig().sdk_product = "pmo";
  GetGConfig().install_action = 1;
  ASSERT_EQ(Run(NewEngine()), InstErrorCode::Success);
  const uint64_t channel = GetGConfig().install_config.channel_id.value_or(0);
  {
    oem::OemTable table;
    auto planted = table.GetClientUpdateInfo(channel);
    ASSERT_TRUE(planted);
    planted->components[0].name = "Planted";
    table.SetClientUpdateInfo(channel, *planted);
  }
  fs::permissions(prefix_.Host(LocalDbPath("OTable.db")), fs::perms(0666));

  ResetRun();
  GetGConfig().full_install = true;
  GetGConfig().sdk_product = "pmo";
  GetGConfig().install_action = 2;
  auto engine = NewEngine();
  ASSERT_EQ(Run(engine), InstErrorCode::Success) << GetGConfig().GetResult().error_message;
  EXPECT_FALSE(engine->from_oem_cache());
  EXPECT_EQ(CountRequests("pcpmo_client_update"), 2);
  EXPECT_FALSE(fs::exists(ComponentHostFolder("Planted")));
  EXPECT_EQ(SetupCalls("QuenlixStore").size(), 1u);
  ASSERT_TRUE(platform::SetSetting("process.elevated", "0"));
  oem::OemTable table;
  const auto left = table.GetClientUpdateInfo(channel);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->components[0].name, "Planted");
}

TEST_F(InstallRunTest, OtherActionsDoNothingAndFilteredListsFail) {
  GetGConfig().install_action = 5;
  auto engine = NewEngine();
  EXPECT_EQ(Run(engine), InstErrorCode::Success);
  EXPECT_EQ(notify_->states(), (std::vector<int32_t>{1, 8}));
  EXPECT_EQ(CountRequests("pcpmo_client_update"), 0);

  // Every component filtered out (engine type 0, no store client in the list): a failure code.
  ResetRun();
  standin_->Configure({{"components", json::array({{{"name", "QuenlixEngine"}, {"type", 2}}})}});
  auto filtered = NewEngine();
  EXPECT_EQ(Run(filtered), InstErrorCode::RequestFailed);
  EXPECT_EQ(filtered->state(), 100);
}

TEST_F(InstallRunTest, Faults) {
  struct Case {
    const char* name;
    json config;
    json script;
    int32_t code;
  };
  const json store_only = json::array({{{"name", "QuenlixStore"}, {"type", 1}}});
  const Case cases[] = {
      {"md5 mismatch", {{"components", json::array({{{"name", "QuenlixStore"}, {"type", 1}, {"wrong_md5", true}}})}},
       json::object(), 7},
      {"setup exit code",
       {{"components", json::array({{{"name", "QuenlixStore"}, {"type", 1}, {"setup_exit_code", 3}}})}},
       json::object(), 3},
      {"missing key files",
       {{"components", json::array({{{"name", "Store2"}, {"sample", "QuenlixEngine"}, {"type", 1}}})}},
       json::object(), 9},
      // The store client's files, whole, in an archive of another format under the component's name.
      {"tar archive", {{"components", json::array({{{"name", "QuenlixStore"}, {"type", 1}, {"format", "tar"}}})}},
       json::object(), 5},
      {"zip archive", {{"components", json::array({{{"name", "QuenlixStore"}, {"type", 1}, {"format", "zip"}}})}},
       json::object(), 5},
      {"download failure", {{"components", store_only}},
       {{"files", json::array({{{"status", 404}}, {{"status", 404}}, {{"status", 404}}, {{"status", 404}},
                               {{"status", 404}}, {{"status", 404}}, {{"status", 404}}, {{"status", 404}}})}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRun();
    GetGConfig().full_install = true;
    standin_->Configure(c.config, c.script);
    auto engine = NewEngine();
    engine->timing().download_attempts = 2;
    EXPECT_EQ(static_cast<int32_t>(Run(engine)), c.code);
    const RunResult r = GetGConfig().GetResult();
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(engine->state(), 100);
    // A failed fresh installation removes the product's keys.
    EXPECT_EQ(ReadRegistryString(platform::HKEY_LOCAL_MACHINE, ProductKey(), "InstallPath", "gone"), "gone");
    if (c.code == 2) {
      EXPECT_EQ(r.detail_code_2, 404);  // the WinHTTP fallback's status
    }
    if (c.code == 9) {
      EXPECT_EQ(r.error_message, "QuenlixLauncher.exe");
    }
    if (c.code == 3) {
      EXPECT_EQ(r.detail_code_0, 3);
    }
    if (c.code == 5) {
      // A damaged archive: 7zz cannot open it as 7z, and nothing of it is written.
      EXPECT_EQ(r.detail_code_0, static_cast<int32_t>(platform::ArchiveError::kCannotOpen)) << r.error_message;
      EXPECT_EQ(r.current_component, "QuenlixStore");
      EXPECT_FALSE(fs::exists(ComponentHostFolder("QuenlixStore"))) << r.error_message;
      EXPECT_TRUE(fs::exists(prefix_.Host(GetGConfig().component_dir) / "QuenlixStore.7z"));
    }
    // Remove what the case downloaded so the next one starts clean.
    std::error_code ec;
    fs::remove_all(prefix_.Host(GetGConfig().data_dir), ec);
  }
}

TEST_F(InstallRunTest, StopDuringDownloadCancelsAndCleansTheRegistry) {
  // The component's file never comes: the server holds every request until the test stops the run.
  standin_->Configure({{"components", json::array({{{"name", "QuenlixStore"}, {"type", 1}}})}},
                      {{"files", json::array({{{"stall_ms", 60000}}, {{"stall_ms", 60000}}, {{"stall_ms", 60000}},
                                              {{"stall_ms", 60000}}, {{"stall_ms", 60000}}})}});
  WriteRegistryString(platform::HKEY_LOCAL_MACHINE, ProductKey(), "ChannelId", "2000");
  auto engine = NewEngine();
  InstErrorCode result{};
  std::thread worker([engine, &result] { result = engine->Main(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The download has begun (its stage event), and its first request is held by the server.
  while (CountEvents("installer_stage") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  engine->Stop();
  {
    std::unique_lock lock(engine->state_mutex());
    EXPECT_TRUE(engine->WaitUntilFinished(lock, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  }
  worker.join();
  EXPECT_EQ(result, InstErrorCode::Cancelled);
  EXPECT_EQ(engine->state(), 101);
  EXPECT_EQ(notify_->states().back(), 101);
  EXPECT_EQ(ReadRegistryString(platform::HKEY_LOCAL_MACHINE, ProductKey(), "ChannelId", "gone"), "gone");
  EXPECT_FALSE(fs::exists(ComponentHostFolder("QuenlixStore")));
}

TEST_F(InstallRunTest, StopBetweenStagesWhenEveryArchiveIsPresent) {
  GetGConfig().install_action = 1;
  ASSERT_EQ(Run(NewEngine()), InstErrorCode::Success);
  ResetRun();
  GetGConfig().full_install = true;
  auto engine = NewEngine();
  // The stop lands when the download stage has ended (every archive was already there), before the
  // install stage begins.
  SetReportSinkForTesting([this, engine](const std::string& name, const ReportParams& params) {
    {
      std::lock_guard lock(events_mutex_);
      events_.push_back({name, params});
    }
    if (name == "installer_download_complete" && params.count("result") && params.at("result") == "0") engine->Stop();
  });
  EXPECT_EQ(Run(engine), InstErrorCode::Cancelled);
  EXPECT_EQ(engine->state(), 101);
  EXPECT_EQ(CountRequests("pcpmo_client_update"), 2);  // the second run asked for its list
  EXPECT_EQ(CountEvents("installer_install_start"), 0);
  EXPECT_FALSE(fs::exists(ComponentHostFolder("QuenlixStore")));
}

}  // namespace
}  // namespace engine_test
