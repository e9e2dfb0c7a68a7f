// The repair run of a store client whose UI library is missing: the library put back from the backup
// that only the installer can write, the context-menu registrations by Windows version (real programs,
// started by full path, ended at their deadline), the shortcuts, the registry entries, the store's wake
// message and the assistant's query over the bus, and a repair that cannot put the library back.
#include <sys/stat.h>

#include <set>

#include "platform/process_list.h"
#include "common/product/store_settings.h"
#include "common/registry_util.h"
#include "engine_fixture.h"
#include "fixtures/prefix_processes.h"
#include "impl/reinstall.h"
#include "impl/shortcuts.h"
#include "ipc/child_util.h"
#include "ipc/ipc_manager.h"

namespace engine_test {
namespace {

using nlohmann::json;

constexpr const char* kVersion = "3.0.91.0";
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quenlix";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The machine has the store client of version 3.0.91.0 without its UI library: a partial install.
class RepairTest : public EngineTest {
 public:  // the table cases prepare the machine through the fixture
  void SetUp() override {
    EngineTest::SetUp();
    auto& mi = MultiInst::Instance();
    ASSERT_TRUE(mi.SetInstallPath("C:\\Program Files\\Halvern\\Quenlix"));
    ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, mi.GetRegistryKey(kModuleApplication), "Version",
                                    kVersion));
    ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, mi.base_key(), "Version", kVersion));
    app_dir_ = prefix_.Host(mi.GetModuleDir(kModuleApplication, true));
    version_dir_ = app_dir_ / kVersion;
    fs::create_directories(version_dir_);
    for (const char* f : {"QuenlixStore.exe", "Quenlix.exe"}) std::ofstream(version_dir_ / f) << f;
    library_ = version_dir_ / "store_ui_dll.dll";
    system_dir_ = prefix_.Host(platform::KnownFolderPath(platform::KnownFolder::kSystem));
    win11_dir_ = version_dir_ / "win11_context_menu";
    user_file_ = work_ / "user.dll";
    ResetStorePredicatesForTesting();
    ASSERT_TRUE(IsStorePartiallyInstalled());
    GConfig& g = GetGConfig();
    g.install_config.quenlix_main_version = kVersion;
    g.install_config.create_desktop_link = 0;
    g.install_config.create_start_menu_link = 1;
  }

  void WriteBackup(const std::string& bytes) {
    std::ofstream(app_dir_ / "quenlix.bak", std::ios::binary) << bytes;
  }
  // A registration program: the setup child, which records its arguments beside itself.
  void PlantProgram(const fs::path& folder, const std::string& name, int exit_code = 0, int sleep_ms = 0) {
    fs::create_directories(folder);
    fs::copy_file(std::string(QUENLIX_TEST_BIN_DIR) + "/setup_child", folder / name, fs::copy_options::overwrite_existing);
    fs::remove(folder / "setup_args.txt");
    fs::remove(folder / "exit_code.txt");
    fs::remove(folder / "sleep_ms.txt");
    if (exit_code) std::ofstream(folder / "exit_code.txt") << exit_code;
    if (sleep_ms) std::ofstream(folder / "sleep_ms.txt") << sleep_ms;
  }
  static std::string Calls(const fs::path& folder) { return ReadAll(folder / "setup_args.txt"); }
  std::string Extension(const char* name) {
    return platform::JoinWindowsPath(MultiInst::Instance().GetModuleVersionDir(kModuleApplication, false), name);
  }
  static RepairTiming Quick() {
    RepairTiming t;
    t.restore_pause_ms = 10;
    t.registration_wait = std::chrono::seconds(20);
    return t;
  }

  fs::path app_dir_, version_dir_, library_, system_dir_, win11_dir_;
  fs::path user_file_;
};

TEST_F(RepairTest, ContextMenuRegistrationsByWindowsVersion) {
  const struct {
    const char* version;
    bool win11_installer;
    bool regsvr32;
  } cases[] = {
      {"6.1.7601", false, false},  // Windows 7
      {"6.3.9600", false, false},  // Windows 8.1
      {"6.4.9841", false, true},   // a Windows 10 preview
      {"10.0.19045", false, true},
      {"10.0.22000", true, true},
      {"10.0.22631", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(platform::SetSetting("windows.version", c.version));
    PlantProgram(win11_dir_, "ZEzazUdariduRavaZov.exe");
    PlantProgram(system_dir_, "regsvr32.exe");
    EXPECT_TRUE(RegisterContextMenu());
    EXPECT_EQ(Calls(win11_dir_), c.win11_installer ? "/i\n\n" : "");
    EXPECT_EQ(Calls(system_dir_), c.regsvr32 ? "/s\n" + Extension("context_menu_ext.dll") + "\n\n" : "");
  }
  // The assistant's extension is registered too when it is there, on any version; its outcome counts
  // for nothing.
  ASSERT_TRUE(platform::SetSetting("windows.version", "6.1.7601"));
  std::ofstream(version_dir_ / "QuenlixAiAssistantContextMenu.dll") << "extension";
  PlantProgram(system_dir_, "regsvr32.exe", 7);
  EXPECT_TRUE(RegisterContextMenu());
  EXPECT_EQ(Calls(system_dir_), "/s\n" + Extension("QuenlixAiAssistantContextMenu.dll") + "\n\n");
}

TEST_F(RepairTest, RegistrationFailuresAndHangs) {
  ASSERT_TRUE(platform::SetSetting("windows.version", "10.0.22631"));
  const struct {
    const char* what;
    int win11_exit;      // -1: the program is missing
    int regsvr32_exit;   // -1: missing
    int regsvr32_sleep;  // ms
  } cases[] = {
      {"both succeed", 0, 0, 0},
      {"Windows 11 installer fails", 3, 0, 0},
      {"regsvr32 fails", 0, 5, 0},
      {"Windows 11 installer missing", -1, 0, 0},
      {"regsvr32 missing", 0, -1, 0},
      {"regsvr32 hangs", 0, 0, 600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(win11_dir_);
    fs::remove(system_dir_ / "regsvr32.exe");
    if (c.win11_exit >= 0) PlantProgram(win11_dir_, "ZEzazUdariduRavaZov.exe", c.win11_exit);
    if (c.regsvr32_exit >= 0) PlantProgram(system_dir_, "regsvr32.exe", c.regsvr32_exit, c.regsvr32_sleep);
    // A short deadline for the hanging program; the others end long before it.
    const auto wait = c.regsvr32_sleep ? std::chrono::milliseconds(500) : std::chrono::milliseconds(20000);
    const bool expected = c.win11_exit == 0 && c.regsvr32_exit == 0 && c.regsvr32_sleep == 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RegisterContextMenu(wait), expected);
    if (c.regsvr32_sleep) {
      // It ran until its deadline (a program that could not start would fail at once) and was ended
      // there: nothing of it is left running.
      EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
      EXPECT_FALSE(fixtures::RunsFromPrefix("regsvr32.exe"));
    }
  }
}

TEST_F(RepairTest, LibraryComesOnlyFromAnUntamperedBackup) {
  const struct {
    const char* what;
    std::function<void(RepairTest&)> prepare;
    bool restored;
  } cases[] = {
      {"backup present", [](RepairTest& t) { t.WriteBackup("the UI library"); }, true},
      {"an old library is replaced",
       [](RepairTest& t) {
         t.WriteBackup("the UI library");
         std::ofstream(t.library_) << "a broken one";
       },
       true},
      {"library folder missing",
       [](RepairTest& t) {
         t.WriteBackup("the UI library");
         fs::remove_all(t.version_dir_);
       },
       true},
      {"no backup", [](RepairTest&) {}, false},
      {"backup folder writable by others",
       [](RepairTest& t) {
         t.WriteBackup("planted");
         fs::permissions(t.app_dir_, fs::perms::others_write, fs::perm_options::add);
       },
       false},
      {"backup writable by others",
       [](RepairTest& t) {
         t.WriteBackup("planted");
         fs::permissions(t.app_dir_ / "quenlix.bak", fs::perms::others_write, fs::perm_options::add);
       },
       false},
      {"backup is a link to a user's file",
       [](RepairTest& t) {
         std::ofstream(t.user_file_) << "planted";
         fs::create_symlink(t.user_file_, t.app_dir_ / "quenlix.bak");
       },
       false},
      // An empty file is no library, so no backup: as if there were none.
      {"backup is empty", [](RepairTest& t) { t.WriteBackup(""); }, false},
      // Nothing that is not a regular file of a library's size is read, and the read never waits.
      {"backup is a FIFO", [](RepairTest& t) { ASSERT_EQ(::mkfifo((t.app_dir_ / "quenlix.bak").c_str(), 0644), 0); },
       false},
      {"backup is a folder", [](RepairTest& t) { fs::create_directories(t.app_dir_ / "quenlix.bak"); }, false},
      {"backup is a link to /dev/zero",
       [](RepairTest& t) { fs::create_symlink("/dev/zero", t.app_dir_ / "quenlix.bak"); }, false},
      {"backup is far larger than a library",
       [](RepairTest& t) {
         t.WriteBackup("MZ");
         fs::resize_file(t.app_dir_ / "quenlix.bak", 600ull * 1024 * 1024);  // sparse: no disk taken
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app_dir_ / "quenlix.bak");
    fs::permissions(app_dir_, fs::perms(0755));
    fs::create_directories(version_dir_);
    fs::remove(library_);
    c.prepare(*this);
    const std::string before = fs::exists(library_) ? ReadAll(library_) : "(none)";
    EXPECT_EQ(store_ui::support::RestoreStoreUiDll(Quick()), c.restored);
    if (c.restored) {
      EXPECT_EQ(ReadAll(library_), "the UI library");
    } else {
      // Nothing is written in its place: no empty stand-in that would pass for the library.
      EXPECT_EQ(fs::exists(library_) ? ReadAll(library_) : "(none)", before);
    }
  }
}

TEST_F(RepairTest, MissingLibraryFailsTheRunAndDoesNothingElse) {
  GetGConfig().install_config.create_desktop_link = 1;
  auto engine = std::make_shared<Reinstall>(notify_);
  engine->repair_timing() = Quick();
  EXPECT_EQ(engine->Main(), InstErrorCode::FileMissing);
  EXPECT_EQ(GetGConfig().error_code(), static_cast<int32_t>(InstErrorCode::FileMissing));
  ASSERT_FALSE(notify_->states().empty());
  EXPECT_EQ(notify_->states().back(), static_cast<int32_t>(InstallStateCode::Error));
  EXPECT_FALSE(fs::exists(library_));
  // No shortcut, no uninstall entry; the product's keys stay for the next repair.
  const std::string link = std::string(kDefaultShortcutTitle) + ".lnk";
  EXPECT_FALSE(fs::exists(prefix_.Host(platform::KnownFolderPath(platform::KnownFolder::kCommonPrograms)) / link));
  EXPECT_FALSE(fs::exists(prefix_.Host(platform::KnownFolderPath(platform::KnownFolder::kDesktop)) / link));
  EXPECT_EQ(ReadRegistryString(platform::HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayVersion", "(none)"), "(none)");
  EXPECT_EQ(MultiInst::Instance().GetMainVersion(), kVersion);
  ResetStorePredicatesForTesting();
  EXPECT_TRUE(IsStorePartiallyInstalled());
}

// The whole run against real peers on the bus: the store (10001) and the AI assistant (10015).
TEST_F(RepairTest, RepairRunWakesTheStoreByPullUpType) {
  // The bus of a process lives in the prefix it started in; ctest runs each case in a process of its own.
  static const std::filesystem::path first_prefix = prefix_.dir();
  if (first_prefix != prefix_.dir()) GTEST_SKIP() << "run each case in a process of its own (ctest does)";
  ASSERT_TRUE(platform::SetSetting("windows.version", "10.0.19045"));
  PlantProgram(system_dir_, "regsvr32.exe");
  ipc::Initialize(10008);
  const fs::path store_out = work_ / "store.jsonl";
  const fs::path assistant_out = work_ / "assistant.jsonl";
  const fs::path stop = work_ / "stop";
  const pid_t store = test_util::SpawnChild("engine_peer_child", {"record", "10001", store_out.string(), stop.string()});
  const pid_t assistant =
      test_util::SpawnChild("engine_peer_child", {"record", "10015", assistant_out.string(), stop.string()});
  for (int32_t peer : {10001, 10015}) {
    ASSERT_TRUE(test_util::WaitUntil(
        [peer] {
          return ipc::IpcQuerier::Query(peer, static_cast<ipc::QueryId>(1), json(nullptr), 200, true).get().has_value();
        },
        std::chrono::seconds(20)));
  }
  auto lines = [](const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  };

  const fs::path desktop = prefix_.Host(platform::KnownFolderPath(platform::KnownFolder::kDesktop));
  const fs::path start_menu = prefix_.Host(platform::KnownFolderPath(platform::KnownFolder::kCommonPrograms));
  const struct {
    int32_t pullup;
    uint32_t desktop_link;
    json wake;
  } cases[] = {
      {1, 0, {{"show_main_window", true}, {"show_tray", true}}},
      {0, 1, {{"show_main_window", false}, {"show_tray", true}}},
      {3, 1, {{"show_main_window", false}, {"show_tray", false}}},
  };
  size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pullup);
    ResetRun();
    GConfig& g = GetGConfig();
    g.install_config.quenlix_main_version = kVersion;
    g.install_config.pullup_type = c.pullup;
    g.install_config.create_desktop_link = c.desktop_link;
    g.install_config.create_start_menu_link = 1;
    // The repair makes the desktop link whenever it is asked for, whatever the mark says.
    RegistryMark(kDesktopLinkMarkName).SetMarked();
    fs::remove_all(desktop);
    fs::remove(library_);
    WriteBackup("the UI library");
    PlantProgram(system_dir_, "regsvr32.exe");
    auto recorder = std::make_shared<RecordingNotify>();
    auto engine = std::make_shared<Reinstall>(recorder);
    engine->repair_timing() = Quick();
    // A repair ignores pause, resume and stop.
    engine->Pause();
    engine->Stop();
    engine->Resume();
    EXPECT_EQ(engine->Main(), InstErrorCode::Success);
    ++runs;
    EXPECT_EQ(GetGConfig().error_code(), 0);
    ASSERT_FALSE(recorder->states().empty());
    EXPECT_EQ(recorder->states().back(), static_cast<int32_t>(InstallStateCode::Complete));

    EXPECT_EQ(ReadAll(library_), "the UI library");
    EXPECT_EQ(fs::exists(desktop / (std::string(kDefaultShortcutTitle) + ".lnk")), c.desktop_link == 1);
    EXPECT_TRUE(fs::exists(start_menu / (std::string(kDefaultShortcutTitle) + ".lnk")));
    EXPECT_EQ(Calls(system_dir_), "/s\n" + Extension("context_menu_ext.dll") + "\n\n");
    EXPECT_EQ(ReadRegistryString(platform::HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayVersion", "(none)"), kVersion);

    ASSERT_TRUE(test_util::WaitUntil([&] { return lines(store_out).size() == runs; }, std::chrono::seconds(20)));
    const json wake = lines(store_out).back();
    EXPECT_EQ(wake["msg_id"], 10011);
    EXPECT_EQ(wake["data"], c.wake);
    // The assistant is asked once per run (its answer may come after the query's time-out on a busy
    // machine, so the record is waited for).
    ASSERT_TRUE(test_util::WaitUntil([&] { return lines(assistant_out).size() >= runs; }, std::chrono::seconds(20)));
    const auto asked = lines(assistant_out);
    ASSERT_EQ(asked.size(), runs);
    EXPECT_EQ(asked.back(), (json{{"query", 70001}, {"data", nullptr}}));
  }
  std::ofstream(stop) << "";
  EXPECT_EQ(test_util::WaitChild(store, std::chrono::seconds(30)), 0);
  EXPECT_EQ(test_util::WaitChild(assistant, std::chrono::seconds(30)), 0);
  ipc::Uninitialize(false);
}

}  // namespace
}  // namespace engine_test
