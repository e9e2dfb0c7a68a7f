// The self-update hand-over against the stand-in's downloader policy and a real newer installer.
#include <thread>

#include "engine_fixture.h"
#include "fixtures/test_util.h"
#include "impl/install.h"
#include "ipc/child_util.h"
#include "standin_runner.h"

namespace engine_test {
namespace {

using nlohmann::json;

class SelfUpdateTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    standin_ = std::make_unique<StandinRunner>(work_ / "standin");
    ASSERT_TRUE(standin_->ok());
    GetGConfig().disable_self_update = false;
    GetGConfig().install_action = 5;  // nothing to install when the old installer goes on
    GetGConfig().install_config.install_mode = 1;
    // The newer installer receives this handle after --parent-installer-window-handle;
    // NewerInstallerThatSignals expects "77" there.
    notify_->window_ = 77;
    out_ = work_ / "newer_args.txt";
  }
  // Serves `program` as the newer installer.
  void ServeInstaller(const fs::path& program) {
    fs::create_directories(standin_->root() / "files" / "installer");
    fs::copy_file(program, standin_->root() / "files" / "installer" / "QuenlixInstaller.exe",
                  fs::copy_options::overwrite_existing);
    // The policy answer says an update is needed and names the file under files/installer that the
    // engine should fetch as the newer installer.
    standin_->Configure({{"policy", {{"need_update", 1}, {"installer", "QuenlixInstaller.exe"}}}});
  }
  // An empty result means the child has not written its arguments yet (or the file does not
  // exist), and the tests poll on exactly that.
  std::vector<std::string> NewerArgs() {
    std::vector<std::string> out;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Events that lack `key` are never counted, even when their name matches.
  int CountWhere(const std::string& name, const std::string& key, const std::string& value) {
    int n = 0;
    for (const auto& e : events()) {
      auto it = e.params.find(key);
      n += e.name == name && it != e.params.end() && it->second == value;
    }
    return n;
  }

  std::unique_ptr<StandinRunner> standin_;
  fs::path out_;
};

TEST_F(SelfUpdateTest, NewerInstallerThatSignals) {
  fixtures::ScopedEnv env("NEWER_INSTALLER_OUT", out_.string());
  ServeInstaller(std::string(QUENLIX_TEST_BIN_DIR) + "/newer_installer_child");
  auto engine = std::make_shared<Install>(notify_);
  ShortWaits(*engine);
  // This is set after ShortWaits so that it overrides the short wait and gives the helper thread
  // time to deliver the message before the engine stops waiting.
  engine->timing().child_signal_wait = std::chrono::seconds(30);
  // The front end's window receives the newer installer's message once it has started.
  std::thread window([&] {
    // This stands in for the front end: the message goes out only once the child has started and
    // written its arguments. If 30 seconds pass first, no message is sent.
    if (test_util::WaitUntil([&] { return !NewerArgs().empty(); }, std::chrono::seconds(30))) {
      engine->OnChildInstallerMsg();
    }
  });
  EXPECT_EQ(engine->Main(), InstErrorCode::HandedOver);
  window.join();
  EXPECT_EQ(GetGConfig().error_code(), 105);
  EXPECT_EQ(engine->state(), 0);
  // Here the signal closes the front end, so no state is reported at all. In
  // NewerInstallerThatStaysSilent the same hand-over reports state 14.
  EXPECT_TRUE(notify_->states().empty());  // no state 14: the signal closes the front end
  EXPECT_EQ(CountWhere("installer_update_end", "result", "0"), 1);
  EXPECT_EQ(CountEvents("installer_update_exception"), 0);
  const auto args = NewerArgs();
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[0], "--disable-self-update");
  EXPECT_EQ(args[1], "1");
  EXPECT_EQ(args[2], "--from-source");
  // The line after --from-source is JSON, and only its channel_id is checked.
  EXPECT_EQ(json::parse(args[3]).value("channel_id", 0), 2000);
  EXPECT_EQ(args[4], "--mode");
  EXPECT_EQ(args[5], "1");
  EXPECT_EQ(args[6], "--parent-installer-window-handle");
  EXPECT_EQ(args[7], "77");
  EXPECT_EQ(args[8], "--use-outer-resource");
}

// Update folders that were planted before the run (a link to a folder of the user's, inside a folder
// that anyone can write) are removed and made afresh, private, before the newer installer is copied in;
// what the link pointed to is left as it was.
TEST_F(SelfUpdateTest, PlantedUpdateFoldersAreMadeAfresh) {
  fixtures::ScopedEnv env("NEWER_INSTALLER_OUT", out_.string());
  const fs::path program = std::string(QUENLIX_TEST_BIN_DIR) + "/newer_installer_child";
  ServeInstaller(program);
  std::string md5 = Md5OfHostFile(program).value_or("");
  // The update folder is named by the installer's MD5 in lower-case hex, so the digest is folded
  // to lower case to plant the link at that exact name.
  for (char& ch : md5) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const fs::path updates = prefix_.Host(platform::KnownFolderPath(platform::KnownFolder::kProgramData) +
                                        "\\Halvern\\Quenlix\\install_update");
  const fs::path users_folder = work_ / "users_folder";
  fs::create_directories(users_folder);
  fs::permissions(users_folder, fs::perms(0755));
  fs::create_directories(updates);
  // The parent is made writable by anyone, and the md5 entry is a link to a folder with mode 0755.
  fs::permissions(updates, fs::perms(0777));
  fs::create_directory_symlink(users_folder, updates / md5);

  auto engine = std::make_shared<Install>(notify_);
  ShortWaits(*engine);
  EXPECT_EQ(engine->Main(), InstErrorCode::HandedOver);
  EXPECT_TRUE(test_util::WaitUntil([&] { return !NewerArgs().empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(fs::is_empty(users_folder));
  EXPECT_EQ(fs::status(users_folder).permissions(), fs::perms(0755));
  // symlink_status inspects each entry itself rather than a link's target, so a surviving link
  // would fail the check instead of reporting the user's folder.
  for (const fs::path& folder : {updates, updates / md5}) {
    SCOPED_TRACE(folder.string());
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms(0700));
  }
  EXPECT_EQ(Md5OfHostFile(updates / md5 / "QuenlixInstaller.exe"), Md5OfHostFile(program));
}

TEST_F(SelfUpdateTest, NewerInstallerThatStaysSilent) {
  fixtures::ScopedEnv env("NEWER_INSTALLER_OUT", out_.string());
  ServeInstaller(std::string(QUENLIX_TEST_BIN_DIR) + "/newer_installer_child");
  auto engine = std::make_shared<Install>(notify_);
  ShortWaits(*engine);
  EXPECT_EQ(engine->Main(), InstErrorCode::HandedOver);
  // No window message is sent, so the short wait expires: state 14 is reported and an exception of
  // type 3 is logged. The child still runs and writes its arguments afterwards.
  EXPECT_EQ(notify_->states(), std::vector<int32_t>{14});
  EXPECT_EQ(CountWhere("installer_update_exception", "type", "3"), 1);
  EXPECT_TRUE(test_util::WaitUntil([&] { return !NewerArgs().empty(); }, std::chrono::seconds(10)));
}

TEST_F(SelfUpdateTest, NewerInstallerThatCannotStart) {
  const fs::path not_a_program = work_ / "not_a_program";
  std::ofstream(not_a_program) << "this is no program";
  // Text served as the installer cannot be started. The engine logs result 2 and exception type 1,
  // then carries on with install_action 5, which reports states 1 and 8.
  ServeInstaller(not_a_program);
  auto engine = std::make_shared<Install>(notify_);
  ShortWaits(*engine);
  EXPECT_EQ(engine->Main(), InstErrorCode::Success);  // the old installer goes on by itself
  EXPECT_EQ(notify_->states(), (std::vector<int32_t>{1, 8}));
  EXPECT_EQ(CountWhere("installer_update_end", "result", "2"), 1);
  EXPECT_EQ(CountWhere("installer_update_exception", "type", "1"), 1);
}

TEST_F(SelfUpdateTest, DisabledSelfUpdateAsksNothing) {
  GetGConfig().disable_self_update = true;
  ServeInstaller(std::string(QUENLIX_TEST_BIN_DIR) + "/newer_installer_child");
  auto engine = std::make_shared<Install>(notify_);
  EXPECT_EQ(engine->Main(), InstErrorCode::Success);
  // With self-update disabled, no request may mention the policy at all.
  for (const auto& r : standin_->Requests()) EXPECT_EQ(r.value("path", "").find("policy"), std::string::npos);
  EXPECT_EQ(CountEvents("installer_update_begin"), 0);
}

}  // namespace
}  // namespace engine_test
