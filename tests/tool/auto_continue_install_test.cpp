/*
 * Covers the continue-install task. SaveContinueInstallTaskInfo writes one JSON task file under
 * the data folder, TryGetContinueInstallTaskInfo reads it back, and RemoveContinueInstallTask
 * deletes it together with the Run value. RegisterAutoContinueInstallRun writes a per-user Run
 * value that starts the next run, but only when a task exists. Saving with the second argument
 * true writes task and Run value together, and a refused save leaves neither. The reader refuses
 * files that are malformed, oversized or not regular files, that lie behind links, or that others
 * can write; removal never deletes through a link.
 */
#include "tool/auto_continue_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;

namespace {

// Per-user autostart key; RunValue returns "none" when the value is absent, which is how the tests
// see it removed.
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class ContinueInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
    MultiInst::Instance().GetDataPath();  // the data folder exists on an installed machine
  }
  // Host path of the task file, in a continue_install_task folder under the data folder that
  // removal leaves in place.
  fs::path TaskFile() { return prefix_.Host("C:\\QuenlixData\\continue_install_task\\task.json"); }
  std::string RunValue() {
    return ReadRegistryString(platform::HKEY_CURRENT_USER, kRunKey, "QuenlixInstaller", "none");
  }
  fixtures::TempPrefix prefix_;
};

TEST_F(ContinueInstallTest, SaveLoadRemoveAndTheLimit) {
  // Fields are count, installer parameter, display name and timestamp, in that order, as the
  // loaded checks show.
  ContinueInstallTask task{2, R"({"app_id":"com.example.game"})", "Game", 1700000000u};
  ASSERT_TRUE(SaveContinueInstallTaskInfo(task));
  auto loaded = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->count, 2);
  EXPECT_EQ(loaded->installer_param, task.installer_param);
  EXPECT_EQ(loaded->display_name, "Game");
  EXPECT_EQ(loaded->timestamp, 1700000000u);
  std::ifstream f(TaskFile());
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // Written compact with keys in ascending order, and the installer parameter kept as an escaped
  // string, not a nested object.
  EXPECT_EQ(text, R"({"count":2,"display_name":"Game","installer_param":"{\"app_id\":\"com.example.game\"}","timestamp":1700000000})");

  ASSERT_TRUE(RegisterAutoContinueInstallRun());
  // Each argument is quoted and the command ends with a space; the launcher path is fixed by the
  // code under test, not taken from the installer path given to MultiInst.
  EXPECT_EQ(RunValue(),
            "\"C:\\Program Files\\Halvern\\Quenlix\\Application\\QuenlixLauncher.exe\" --auto-continue-install \"1\" "
            "--from \"9\" --launch-proc-name \"QuenlixInstaller.exe\" ");

  // Removal deletes both the file and the Run value but keeps the folder.
  RemoveContinueInstallTask(task.installer_param, 2, 0);
  EXPECT_FALSE(fs::exists(TaskFile()));
  EXPECT_TRUE(fs::is_directory(TaskFile().parent_path()));  // the folder stays
  EXPECT_EQ(RunValue(), "none");
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  RemoveContinueInstallTask("", 0, 0);  // nothing there: no failure

  task.count = 3;
  // Count 2 saved above but 3 is refused, and no file is written for it.
  EXPECT_FALSE(SaveContinueInstallTaskInfo(task));
  EXPECT_FALSE(fs::exists(TaskFile()));
}

TEST_F(ContinueInstallTest, RunValueOnlyWithASavedTask) {
  // With no task file, registering fails and no Run value is written.
  EXPECT_FALSE(RegisterAutoContinueInstallRun());
  EXPECT_EQ(RunValue(), "none");
}

// A continued run consumes its task at start-up; when it is interrupted again, the end of the run saves
// the next task and its Run value in one call, so the Run value is there for the next logon.
TEST_F(ContinueInstallTest, SavingWithTheRunValueAfterStartUpConsumedTheTask) {
  const std::string param = R"({"app_id":"com.example.game"})";
  // The second argument asks for the Run value as well; the removal below clears both, as a run's
  // start-up would.
  ASSERT_TRUE(SaveContinueInstallTaskInfo({1, param, "", 0}, true));
  auto task = TryGetContinueInstallTaskInfo();  // the next run's start-up
  ASSERT_TRUE(task);
  RemoveContinueInstallTask(task->installer_param, task->count, 0);
  ASSERT_EQ(RunValue(), "none");

  // Saving count+1 after that restores both file and Run value, and the value equals
  // ContinueInstallRunCommand().
  EXPECT_TRUE(SaveContinueInstallTaskInfo({task->count + 1, param, "", 0}, true));
  EXPECT_TRUE(fs::exists(TaskFile()));
  EXPECT_EQ(RunValue(), ContinueInstallRunCommand());

  // A refused save leaves no Run value behind.
  RemoveContinueInstallTask(param, 2, 0);
  EXPECT_FALSE(SaveContinueInstallTaskInfo({3, param, "", 0}, true));
  EXPECT_FALSE(fs::exists(TaskFile()));
  EXPECT_EQ(RunValue(), "none");
  // Without the data folder neither is written.
  fs::remove_all(prefix_.Host("C:\\QuenlixData"));
  EXPECT_FALSE(SaveContinueInstallTaskInfo({1, param, "", 0}, true));
  EXPECT_EQ(RunValue(), "none");
}

TEST_F(ContinueInstallTest, UnreadableTaskFiles) {
  fs::create_directories(TaskFile().parent_path());
  // Each text is refused: no timestamp, a count given as text, a negative timestamp, and text that
  // is not JSON. Members must be present with the right JSON types and ranges.
  for (const char* text : {R"({"count":1,"display_name":"","installer_param":"{}"})",  // no timestamp
                           R"({"count":"1","display_name":"","installer_param":"{}","timestamp":1})",
                           R"({"count":1,"display_name":"","installer_param":"{}","timestamp":-1})", "not json"}) {
    std::ofstream(TaskFile(), std::ios::trunc) << text;
    EXPECT_FALSE(TryGetContinueInstallTaskInfo()) << text;
  }
  std::ofstream(TaskFile(), std::ios::trunc) << R"({"count":1,"display_name":"","installer_param":"x{","timestamp":1})";
  auto task = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task);  // a configuration that is not JSON still loads; start-up parses it later
  EXPECT_EQ(task->installer_param, "x{");
}

// The task steers what the next (maybe elevated) run installs: one that others could have planted or
// that lies elsewhere behind a link is neither read nor removed there; the run finds no task.
TEST_F(ContinueInstallTest, ATaskOthersCouldPlantIsNeitherReadNorRemovedElsewhere) {
  // A well-formed task, so any refusal below comes from where or how the file lies, not from its
  // content.
  const std::string good = R"({"count":1,"display_name":"","installer_param":"{\"app_id\":\"x\"}","timestamp":1})";
  const fs::path folder = TaskFile().parent_path();
  const fs::path outside = prefix_.dir() / "outside";
  struct Case {
    const char* what;
    std::function<void()> plant;
    fs::path outside_file;  // a file elsewhere that must stay as it is
  };
  // After each plant, reading must find nothing, and removing must leave any file outside the task
  // folder in place.
  const Case cases[] = {
      {"the task folder is a link to elsewhere",
       [&] {
         fs::create_directories(outside);
         std::ofstream(outside / "task.json") << good;
         // The whole task folder becomes a link to a folder holding a valid task.
         fs::create_symlink(outside, folder);
       },
       outside / "task.json"},
      {"task.json is a link to a root-only file",
       [&] {
         fs::create_directories(folder);
         fs::create_directories(outside);
         std::ofstream(outside / "secret.json") << good;
         fs::permissions(outside / "secret.json", fs::perms::owner_read);
         fs::create_symlink(outside / "secret.json", TaskFile());
       },
       outside / "secret.json"},
      {"the task folder is writable by others",
       [&] {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
         std::ofstream(TaskFile()) << good;
       },
       {}},
      {"task.json is writable by others",
       [&] {
         fs::create_directories(folder);
         std::ofstream(TaskFile()) << good;
         fs::permissions(TaskFile(), fs::perms::others_write, fs::perm_options::add);
       },
       {}},
      {"task.json is a FIFO",
       [&] {
         fs::create_directories(folder);
         // Opening a FIFO for reading blocks until a writer appears, so the reader must refuse it
         // without hanging.
         ASSERT_EQ(::mkfifo(TaskFile().c_str(), 0644), 0);
       },
       {}},
      {"task.json is a link to /dev/zero",
       [&] {
         fs::create_directories(folder);
         // /dev/zero never reaches an end, so a reader with no size limit would not stop.
         fs::create_symlink("/dev/zero", TaskFile());
       },
       {}},
      {"task.json is far too large",
       [&] {
         fs::create_directories(folder);
         std::ofstream(TaskFile()) << good;
         // The valid task is padded with zero bytes up to 64 MiB.
         fs::resize_file(TaskFile(), 64ull * 1024 * 1024);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with neither the task folder nor the outside folder present, so plants do
    // not pile up.
    fs::remove_all(folder);
    fs::remove_all(outside);
    c.plant();
    EXPECT_FALSE(TryGetContinueInstallTaskInfo());
    // Removal with empty arguments, as after a failed read; it must not delete through a link.
    RemoveContinueInstallTask("", 0, 0);
    if (!c.outside_file.empty()) {
      EXPECT_TRUE(fs::exists(c.outside_file)) << "removed through a link";
    }
  }
  // The same task in the real folder is read and removed.
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(TaskFile()) << good;
  EXPECT_TRUE(TryGetContinueInstallTaskInfo());
  RemoveContinueInstallTask("", 0, 0);
  EXPECT_FALSE(fs::exists(TaskFile()));
}

TEST_F(ContinueInstallTest, SaveNeedsTheDataFolder) {
  fs::remove_all(prefix_.Host("C:\\QuenlixData"));
  // Without the data folder the save fails instead of creating it.
  EXPECT_FALSE(SaveContinueInstallTaskInfo({1, "{}", "", 0}));
  // A file where the task folder belongs.
  MultiInst::Instance().GetDataPath();
  std::ofstream(prefix_.Host("C:\\QuenlixData\\continue_install_task")) << "x";
  EXPECT_FALSE(SaveContinueInstallTaskInfo({1, "{}", "", 0}));
}

TEST_F(ContinueInstallTest, EventParameters) {
  // The arguments map to action, result, count and extra_code, all as text. pkgname is taken from
  // app_id in the parameter, and from_source is the whole parameter.
  auto p = ContinueInstallEventParams(2, 1, R"({"app_id":"com.x"})", 1, 0);
  EXPECT_EQ(p["action"], "2");
  EXPECT_EQ(p["result"], "1");
  EXPECT_EQ(p["count"], "1");
  EXPECT_EQ(p["extra_code"], "0");
  EXPECT_EQ(p["pkgname"], "com.x");
  EXPECT_EQ(p["from_source"], R"({"app_id":"com.x"})");
  EXPECT_FALSE(p["proc_name"].empty());
  EXPECT_EQ(p["proc_name"].find('.'), std::string::npos);
  // pkgname is empty when the parameter is not JSON or its app_id is not a string.
  EXPECT_EQ(ContinueInstallEventParams(5, 0, "not json", 0, 0)["pkgname"], "");
  EXPECT_EQ(ContinueInstallEventParams(5, 0, R"({"app_id":5})", 0, 0)["pkgname"], "");
  // Seven members come back even for an empty parameter.
  EXPECT_EQ(ContinueInstallEventParams(1, 0, "", 0, 1).size(), 7u);
}

}  // namespace
