// The store hand-over: the deep links and their delivery by starting the store without administrator
// rights.
#include <pwd.h>
#include <sys/stat.h>

#include "common/registry_util.h"
#include "common/url_util.h"
#include "engine_fixture.h"
#include "fixtures/test_util.h"
#include "ipc/child_util.h"
#include "tool/store_launch.h"

namespace engine_test {
namespace {

// Sets the global configuration that the link builders read: two control flags, an app id holding
// '&' and '=', a channel id, and an install JSON whose extra_info and report_info end up in the
// links.
class StoreLaunchTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    GConfig& g = GetGConfig();
    // These two flags show up in the install link's report_info as is_request_envtest and
    // is_show_progress true, with is_relate_engine false.
    g.ctrl_flags = kCtrlShowProgress | kCtrlRequestEnvCheck;
    // The '&' and '=' check that pkgname is encoded, as com.example.game%26silent%3D0, so it
    // cannot add a query key of its own.
    g.install_config.app_id = "com.example.game&silent=0";
    g.install_config.channel_id = 2001;
    // apk_channel holds a space, '&' and '=' and goes into the link unencoded. report_info's
    // is_show_progress false overrides the flag in GetReportInfo but not in the install link.
    g.install_json = R"({"extra_info":{"apk_channel":"ch 1&x=2","k":1},"report_info":{"is_show_progress":false}})";
  }
};

// The store reads "apk_channel" and "window_config" as they stand; every other text value is encoded.
TEST_F(StoreLaunchTest, LinksEncodeTheirTextValuesButApkChannelAndWindowConfig) {
  const std::string install = BuildInstallAppLink(true);
  // rfind at position 0 checks a prefix: the keys come in this order with game_type 0, and the raw
  // apk_channel splits into apk_channel=ch 1 plus a stray x=2 pair.
  EXPECT_EQ(install.rfind("quenlix://app/installAndNoticeDownloader?pmo_downloader_channel_id=2001&pkgname="
                          "com.example.game%26silent%3D0&game_type=0&apk_channel=ch 1&x=2&silent=1&",
                          0),
            0u)
      << install;
  // extra_info is the install JSON's object plus show_env_check and source, dumped with sorted
  // keys and then encoded whole.
  EXPECT_NE(install.find("extra_info=" + UrlEncode(R"({"apk_channel":"ch 1&x=2","k":1,"show_env_check":true,"source":"installer"})")),
            std::string::npos);
  EXPECT_NE(install.find("report_info=" + UrlEncode(R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})")),
            std::string::npos);
  // report_info of the install JSON replaces the flags' keys.
  EXPECT_EQ(GetReportInfo(), R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":false})");
  // Only the with-app link is checked for window_config, which it inserts unencoded.
  GetGConfig().window_config = R"({"x":10,"mode":"mini"})";
  const std::string with_app = BuildWithAppLink();
  EXPECT_NE(with_app.find(R"(&window_config={"x":10,"mode":"mini"}&is_new_install=)"), std::string::npos) << with_app;
  EXPECT_EQ(with_app.rfind("quenlix://app/callAppAutoAdaptiveEnv?pmo_downloader_channel_id=2001&pkgname="
                           "com.example.game%26silent%3D0&",
                           0),
            0u)
      << with_app;
  const std::string active = BuildWindowActiveLink();
  EXPECT_NE(active.find("&silent=0&"), std::string::npos);  // pull-up type 1
  // An extra_info that is an array is passed on encoded exactly as it stands.
  GetGConfig().install_json = R"({"extra_info":[1,2]})";
  EXPECT_NE(BuildWithAppLink().find("extra_info=" + UrlEncode("[1,2]")), std::string::npos);
}

// The child records its user id and arguments, which shows who started it and with which
// arguments.
TEST_F(StoreLaunchTest, StartsTheStoreAsTheDesktopUserFromTheMachinesVersionFolder) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  platform::SetSetting("process.desktop_user", "nobody");
  // The desktop user must reach the program and its output folder.
  for (fs::path p = prefix_.dir(); p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  // The work and output folders are world-writable so the child, running as nobody, can append to
  // store.txt.
  const fs::path out_dir = work_ / "out";
  fs::create_directories(out_dir);
  ::chmod(work_.c_str(), 0777);
  ::chmod(out_dir.c_str(), 0777);
  const fs::path out = out_dir / "store.txt";
  // store_child writes to the path in STORE_OUT, so the started store must see this variable.
  fixtures::ScopedEnv env("STORE_OUT", out.string());

  auto& mi = MultiInst::Instance();
  const std::string key = mi.GetRegistryKey(kModuleApplication);
  // The store goes into a version subfolder of the application module's directory, on the host
  // side of the prefix.
  const fs::path folder = prefix_.Host(mi.GetModuleDir(kModuleApplication, true)) / "3.0.91.0";
  fs::create_directories(folder);
  fs::copy_file(std::string(QUENLIX_TEST_BIN_DIR) + "/store_child", folder / "QuenlixStore.exe");
  ::chmod(folder.c_str(), 0755);
  // A per-user version naming another folder is not followed; the machine's is.
  ASSERT_TRUE(WriteRegistryString(platform::HKEY_CURRENT_USER, key, "Version", "..\\..\\Evil"));
  // This machine value names the real folder, while the per-user value above points out of the
  // module directory.
  ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, key, "Version", "3.0.91.0"));

  ASSERT_TRUE(LaunchMarketEx("quenlix://client/windowActive?a=1", true));
  // A non-empty file shows the child has started writing; the extra 200 ms lets it write its
  // remaining lines.
  ASSERT_TRUE(test_util::WaitUntil([&] { return fs::exists(out) && fs::file_size(out) > 0; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Expected lines are nobody's uid, --from 1002, --pseudo-protocol with the link unchanged,
  // --silent, and one empty last argument.
  EXPECT_EQ(text, "uid " + std::to_string(nobody->pw_uid) +
                      "\n--from\n1002\n--pseudo-protocol\nquenlix://client/windowActive?a=1\n--silent\n\n");

  // A machine version that is no version starts nothing.
  ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, key, "Version", "..\\3.0.91.0"));
  // A version with a path part in it makes the launch return false.
  EXPECT_FALSE(LaunchMarketEx("quenlix://x", false));
  struct {
    const char* v;
    bool ok;
  } versions[] = {{"3.0.91.0", true}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"1..2.3", false}, {"a.b.c.d", false},
                  {"1.2.3.4/", false}};
  // Exactly four non-empty numeric parts pass. Three or five parts, an empty part, letters or a
  // trailing slash all fail.
  for (const auto& c : versions) EXPECT_EQ(IsFourPartVersion(c.v), c.ok) << c.v;
}

}  // namespace
}  // namespace engine_test
