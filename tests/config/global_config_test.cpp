#include "config/global_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log/install_logger.h"
#include "common/log/log_excerpt.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"
#include "tool/auto_continue_install.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class GConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
    ResetStorePredicatesForTesting();
  }
  // An installer copy carrying `config` (none when empty).
  std::string Installer(const std::string& config) {
    fs::path exe = prefix_.dir() / ("installer" + std::to_string(n_++) + ".exe");
    std::ofstream(exe, std::ios::binary) << "\x7f" "ELF image";
    if (!config.empty()) {
      EXPECT_TRUE(AppendInstallConfigTrailer(exe, config));
    }
    return exe.string();
  }
  // A configuration started from `argv` for an installer carrying `config`.
  std::unique_ptr<GConfig> Start(const std::string& config, std::vector<std::string> argv) {
    auto g = std::make_unique<GConfig>();
    argv.insert(argv.begin(), "installer.exe");
    g->ParseCommandLine(argv);
    g->executable_host_path = Installer(config);
    TakeContinueInstallTask(*g);  // the start-up's step before Init
    g->InitInstallConfig();
    g->ParseCmd();
    g->ParsePseudoProtocol();
    return g;
  }
  fixtures::TempPrefix prefix_;
  int n_ = 0;
};

TEST_F(GConfigTest, WithoutATrailerTheDefaultsHold) {
  auto g = Start("", {});
  const auto& c = g->install_config;
  EXPECT_EQ(c.channel_id, 2000u);
  EXPECT_EQ(c.pullup_type, 1);
  EXPECT_EQ(c.create_desktop_link, 1u);
  EXPECT_EQ(c.create_start_menu_link, 1u);
  EXPECT_EQ(c.auto_start_market, 1u);
  EXPECT_EQ(c.install_mode, 0);
  EXPECT_EQ(g->ctrl_flags, 0);
  EXPECT_FALSE(g->app_specific_install);
}

TEST_F(GConfigTest, PrecedenceOfTrailerSourceAndCommandLine) {
  const std::string trailer =
      R"({"app_id":"com.a","channel_id":123,"ctrl_code":1,"report_info":{"j":1},"pullup_type":0,)"
      R"("carousel_image_url":["u1","u2"],"client_pseudo_protocol":"quenlix://open?rid=77&x=1"})";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string app_id;
    uint64_t channel;
    int32_t pullup;
    bool app_specific;
    json report_info;
  } cases[] = {
      {"trailer alone", {}, "com.a", 123, 0, false, json{{"j", 1}}},
      {"from-source merges over it",
       {"--from-source", R"({"app_id":"com.b","report_info":{"k":2}})"}, "com.b", 123, 0, true,
       json{{"j", 1}, {"k", 2}}},
      {"the command line wins",
       {"--from-source", R"({"app_id":"com.b"})", "--app-id", "com.c", "--force-channel", "9", "--pullup-type", "2"},
       "com.c", 9, 2, true, json{{"j", 1}}},
      {"a from-source that is no object is ignored", {"--from-source", "[1,2]"}, "com.a", 123, 0, false,
       json{{"j", 1}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto g = Start(trailer, tc.argv);
    EXPECT_EQ(g->install_config.app_id, tc.app_id);
    EXPECT_EQ(g->install_config.channel_id, tc.channel);
    EXPECT_EQ(g->install_config.pullup_type, tc.pullup);
    EXPECT_EQ(g->app_specific_install, tc.app_specific);
    EXPECT_EQ(g->install_config.report_info, tc.report_info);
    EXPECT_EQ(g->ctrl_flags, 1);
    EXPECT_EQ(g->carousel_images.size(), 2u);
    EXPECT_EQ(g->rid, "77");
    // The deep link stays in the configuration but not in the texts that leave the process; the other
    // keys are untouched.
    EXPECT_EQ(g->install_config.client_pseudo_protocol, "quenlix://open?rid=77&x=1");
    const json text = json::parse(g->install_json);
    EXPECT_EQ(text["client_pseudo_protocol"], "");
    EXPECT_EQ(text["report_info"], tc.report_info);
    EXPECT_EQ(g->install_json, g->install_json_copy);
    EXPECT_EQ(g->install_json.find(' '), std::string::npos);
  }
}

TEST_F(GConfigTest, ATypeErrorFallsBackToTheDefaults) {
  const std::string trailer = R"({"app_id":"com.a","install_mode":null})";
  auto g = Start(trailer, {});
  EXPECT_EQ(g->install_config.app_id, "");
  EXPECT_EQ(g->install_config.channel_id, 2000u);
  EXPECT_EQ(g->install_json, trailer);  // the texts keep the unmerged text
}

TEST_F(GConfigTest, CommandLineSwitches) {
  auto g = Start("", {"--app-install-mode", "0", "--use-outer-resource", "2", "--from", "13", "--window-top", "5",
                      "--install-action", "1", "--sdk-product", "Keelbox", "--not-an-option", "x"});
  EXPECT_EQ(g->ctrl_flags, kCtrlShowProgress);  // given, even with 0
  EXPECT_FALSE(g->use_outer_resource);          // only 1 switches it on
  EXPECT_EQ(g->from, 13);
  EXPECT_EQ(g->window_top, 5);
  EXPECT_FALSE(g->window_left);
  EXPECT_EQ(g->install_action, 1);
  EXPECT_EQ(g->sdk_product, "Keelbox");
}

// The install configuration comes with the installer file or the command line: the log carries only
// its first bytes, whether it parses or not.
TEST_F(GConfigTest, TheLogCarriesOnlyTheStartOfALongConfiguration) {
  const std::string pad(200000, 'q');
  for (const std::string& config : {R"({"app_id":"com.long","pad":")" + pad + R"("})", "not json " + pad}) {
    InstallLogger& log = InstallLogger::Instance();
    log.Open("gconfig_test", std::ios::trunc);
    const std::string path = log.host_path();
    auto g = Start(config, {});
    log.Close();
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    SCOPED_TRACE(config.substr(0, 10));
    EXPECT_NE(text.str().find("install source: "), std::string::npos);
    EXPECT_EQ(text.str().find(std::string(kLogExcerptBytes + 1, 'q')), std::string::npos);
    EXPECT_NE(text.str().find(" bytes)"), std::string::npos);
  }
}

TEST_F(GConfigTest, ContinuedTaskIsTheConfigurationAndIsConsumed) {
  MultiInst::Instance().GetDataPath();
  ASSERT_TRUE(SaveContinueInstallTaskInfo({1, R"({"app_id":"com.task","channel_id":77})", "T", 5}));
  auto g = Start(R"({"app_id":"com.trailer"})", {"--auto-continue-install", "1"});
  EXPECT_EQ(g->install_config.app_id, "com.task");
  EXPECT_EQ(g->install_config.channel_id, 77u);
  EXPECT_EQ(g->continue_task_count, 1);
  EXPECT_TRUE(g->app_specific_install);
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());

  // The next logon finds nothing: the defaults, and the Run value that would start it again is gone.
  WriteRegistryString(platform::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                      "QuenlixInstaller", "x");
  auto again = Start(R"({"app_id":"com.trailer"})", {"--auto-continue-install", "1"});
  EXPECT_EQ(again->install_config.app_id, "");
  EXPECT_EQ(ReadRegistryString(platform::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                               "QuenlixInstaller", "none"),
            "none");
}

TEST_F(GConfigTest, InitWritesTheChannelAndTheSourceOnAFreshMachine) {
  auto g = std::make_unique<GConfig>();
  g->ParseCommandLine({"installer.exe", "--force-channel", "1099511627776"});  // 2^40 does not fit 32 bits
  g->executable_host_path = Installer(R"({"channel_id":3001,"client_pseudo_protocol":"quenlix://x"})");
  g->Init();
  const std::string key = MultiInst::Instance().base_key();
  EXPECT_EQ(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "ChannelId", 0), 2000);
  const std::string source = ReadRegistryString(platform::HKEY_LOCAL_MACHINE, key, "InstallSource", "");
  EXPECT_EQ(json::parse(source)["client_pseudo_protocol"], "");
  EXPECT_EQ(json::parse(source)["channel_id"], 3001);
  EXPECT_EQ(g->install_config.version, "1.0.0.0");  // the test program carries no version record
  EXPECT_EQ(g->install_dir.substr(1), ":\\Program Files\\Halvern\\Quenlix");
  EXPECT_EQ(g->component_dir.substr(1), ":\\Program Files\\Halvern\\QuenlixData\\Component");

  // The user's override of the installer version replaces it, an empty one too; the machine's is not read.
  WriteRegistryString(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern\\Quenlix", "override_install_version", "9.9.9.9");
  auto h = std::make_unique<GConfig>();
  h->executable_host_path = Installer("");
  h->Init();
  EXPECT_EQ(h->install_config.version, "1.0.0.0");
  EXPECT_EQ(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "ChannelId", 0), 2000);
  WriteRegistryString(platform::HKEY_CURRENT_USER, "SOFTWARE\\Halvern\\Quenlix", "override_install_version", "4.0.0.1");
  h->Init();
  EXPECT_EQ(h->install_config.version, "4.0.0.1");
  WriteRegistryString(platform::HKEY_CURRENT_USER, "SOFTWARE\\Halvern\\Quenlix", "override_install_version", "");
  h->Init();
  EXPECT_EQ(h->install_config.version, "");
  WriteRegistryString(platform::HKEY_CURRENT_USER, "SOFTWARE\\Halvern\\Quenlix", "override_install_version", "1.0.0.0");
  h->Init();
  EXPECT_EQ(h->install_config.version, "1.0.0.0");
}

// An app id names the window's picture folder and travels in deep links: one that is not a plain file
// name is dropped where the configuration takes it, whichever source gave it.
TEST_F(GConfigTest, AppIdsThatAreNotPlainNamesAreDropped) {
  const struct {
    const char* what;
    std::string config;
    std::vector<std::string> argv;
    std::optional<std::string> app_id;
  } cases[] = {
      {"plain, command line", "", {"--app-id", "com.example.demo"}, "com.example.demo"},
      {"plain, configuration", R"({"app_id":"com.example.demo"})", {}, "com.example.demo"},
      {"empty stays empty", "", {"--app-id", ""}, ""},
      {"parent folder, command line", "", {"--app-id", "..\\..\\..\\Windows\\System32"}, std::nullopt},
      {"device name, command line", "", {"--app-id", "CON"}, std::nullopt},
      {"not UTF-8, command line", "", {"--app-id", "com.\xFF"}, std::nullopt},
      {"separator, configuration", R"({"app_id":"a\\b"})", {}, std::nullopt},
      {"separator, from-source", "", {"--from-source", R"({"app_id":"../x"})"}, std::nullopt},
      {"bad configuration, plain command line", R"({"app_id":"..\\x"})", {"--app-id", "com.ok"}, "com.ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = Start(c.config, c.argv);
    EXPECT_EQ(g->install_config.app_id, c.app_id);
  }
}

// Command-line bytes become valid UTF-8 where the configuration takes them, so that no JSON writer they
// reach later (bus packets, reports, the registry's install source) can fail on them.
TEST_F(GConfigTest, CommandLineTextIsTakenAsValidUtf8) {
  const std::string bad = "\xFF";
  const std::string replaced = "\xEF\xBF\xBD";
  auto g = Start("", {"--sdk-product", "pmo" + bad, "--pseudo-protocol", "quenlix://app/open?rid=r" + bad,
                      "--window-config", "w" + bad, "--download-directory", "D:\\dl" + bad, "--from-source",
                      R"({"display_name":"n)" + bad + R"("})"});
  EXPECT_EQ(g->sdk_product, "pmo" + replaced);
  EXPECT_EQ(g->install_config.client_pseudo_protocol, "quenlix://app/open?rid=r" + replaced);
  EXPECT_EQ(g->rid, "r" + replaced);
  EXPECT_EQ(g->window_config, "w" + replaced);
  EXPECT_EQ(g->component_dir, "D:\\dl" + replaced);
  EXPECT_EQ(g->install_config.display_name, "n" + replaced);
  EXPECT_FALSE(json::parse(g->install_json, nullptr, false).is_discarded());
}

// The channel values are for the product's other programs: when the registry refuses them (here: a key
// it may not change) each is logged once with its key and the registry's error, and the run's result is
// left as it was.
TEST_F(GConfigTest, ChannelValuesThatCannotBeWrittenAreLoggedAndLeaveTheResult) {
  const std::string key = MultiInst::Instance().base_key();
  ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, key, "", ""));
  ASSERT_EQ(platform::RegSetKeyDenied(platform::HKEY_LOCAL_MACHINE, key, false, false, true), platform::ERROR_SUCCESS);
  InstallLogger& log = InstallLogger::Instance();
  log.Open("gconfig_test", std::ios::trunc);
  const std::string path = log.host_path();
  auto g = std::make_unique<GConfig>();
  g->ParseCommandLine({"installer.exe"});
  g->executable_host_path = Installer("");
  g->Init();
  log.Close();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  for (const char* value : {"ChannelId", "InstallSource"}) {
    const std::string line = std::string("registry value ") + value + " of HKEY_LOCAL_MACHINE\\" + key + " not written";
    SCOPED_TRACE(line);
    const size_t at = text.str().find(line);
    ASSERT_NE(at, std::string::npos) << text.str();
    EXPECT_EQ(text.str().find(line, at + 1), std::string::npos) << text.str();
  }
  EXPECT_EQ(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "ChannelId", -1), -1);
  EXPECT_EQ(g->error_code(), 0);

  ASSERT_EQ(platform::RegSetKeyDenied(platform::HKEY_LOCAL_MACHINE, key, false, false, false), platform::ERROR_SUCCESS);
  auto ok = std::make_unique<GConfig>();
  ok->ParseCommandLine({"installer.exe"});
  ok->executable_host_path = Installer("");
  ok->Init();
  EXPECT_EQ(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, key, "ChannelId", -1), 2000);
  EXPECT_EQ(ok->error_code(), 0);
}

TEST_F(GConfigTest, StorePredicates) {
  auto& mi = MultiInst::Instance();
  const std::string app = "C:\\Program Files\\Halvern\\Quenlix\\Application";
  std::optional<fixtures::TempPrefix> machine;
  auto touch = [&](const std::string& p) {
    auto h = machine->Host(p);
    fs::create_directories(h.parent_path());
    std::ofstream(h) << "x";
  };
  struct Case {
    const char* name;
    const char* version;
    bool files;
    int64_t brand;
    bool ui_dll;
    bool installed, fully;
  } cases[] = {
      {"nothing", nullptr, false, 0, false, false, false},
      {"version without programs", "3.1.0.0", false, 0, false, false, false},
      {"old store without ui library", "3.0.86.9", true, 0, false, true, true},
      {"old store of brand 10", "3.0.86.9", true, 10, false, true, false},
      {"new store without ui library", "3.0.87.0", true, 0, false, true, false},
      {"new store with ui library", "3.0.87.0", true, 10, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine.reset();
    machine.emplace();  // a fresh machine for each case
    mi.ResetForTesting();
    mi.InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
    ResetStorePredicatesForTesting();
    if (c.version) {
      WriteRegistryString(platform::HKEY_LOCAL_MACHINE, mi.GetRegistryKey(kModuleApplication), "Version", c.version);
      WriteRegistryString(platform::HKEY_LOCAL_MACHINE, mi.base_key(), "Version", c.version);
    }
    const std::string dir = app + "\\" + (c.version ? c.version : "1.0.0.0");
    if (c.files) {
      touch(dir + "\\QuenlixStore.exe");
      touch(dir + "\\Quenlix.exe");
    }
    if (c.ui_dll) touch(dir + "\\store_ui_dll.dll");
    WriteRegistryQword(platform::HKEY_CURRENT_USER, mi.GetRegistryKey(kModuleApplication), "BrandCode", c.brand);
    EXPECT_EQ(IsStoreInstalled(), c.installed);
    EXPECT_EQ(IsStoreFullyInstalled(), c.fully);
    EXPECT_EQ(IsStorePartiallyInstalled(), c.installed && !c.fully);
  }
}

// The engine sets a code with some detail fields while the front end turns a running result into 103:
// each change is one locked step, so neither loses the other's fields.
TEST(GConfigResultTest, PartialUpdatesDoNotLoseEachOther) {
  GConfig g;
  constexpr int kRounds = 20000;
  auto bump = [&](int32_t RunResult::*field) {
    for (int i = 0; i < kRounds; ++i) g.UpdateResult([&](RunResult& r) { ++(r.*field); });
  };
  std::thread engine(bump, &RunResult::detail_code_0);
  std::thread front(bump, &RunResult::detail_code_1);
  engine.join();
  front.join();
  const RunResult r = g.GetResult();
  EXPECT_EQ(r.detail_code_0, kRounds);
  EXPECT_EQ(r.detail_code_1, kRounds);

  // The front end's rule: 0 or 102 becomes 103, any other code stays with its details.
  struct Case {
    int32_t code, after;
  } cases[] = {{0, 103}, {102, 103}, {7, 7}, {105, 105}};
  for (const auto& c : cases) {
    RunResult seed;
    seed.error_code = c.code;
    seed.detail_code_2 = 9;
    seed.error_message = "kept";
    g.SetResult(seed);
    const RunResult after = g.UpdateResult([](RunResult& res) {
      if (res.error_code == 0 || res.error_code == 102) res.error_code = 103;
    });
    EXPECT_EQ(after.error_code, c.after) << c.code;
    EXPECT_EQ(g.error_code(), c.after) << c.code;
    EXPECT_EQ(after.detail_code_2, 9);
    EXPECT_EQ(after.error_message, "kept");
  }
}

TEST(DiskSpaceRequiredTest, Table) {
  const uint64_t dflt = 21'474'836'480ull;
  struct Case {
    const char* reply;
    uint64_t bytes;
  } cases[] = {
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":1073741824}"}]})", 1073741824},
      {R"({"apps":{"b":{"ext_info":"{}"},"a":{"ext_info":"{\"disk_space_required\":5}"}}})", 5},
      {R"({"apps":[]})", dflt},
      {R"({"apps":null})", dflt},
      {R"({"apps":[{"ext_info":{"disk_space_required":5}}]})", dflt},
      {R"({"apps":[{"ext_info":"not json"}]})", dflt},
      {"", dflt},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":2.5}"}]})", 2},
      // A negative size is no size (not 2^64 - 1 bytes, which no disk has).
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":-1}"}]})", dflt},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":-2.5}"}]})", dflt},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDiskSpaceRequired(c.reply), c.bytes) << c.reply;
}

}  // namespace
