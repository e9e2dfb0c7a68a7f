#include "common/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"
#include "platform/shm/named_objects.h"

namespace fs = std::filesystem;

namespace {

const std::string kChild = std::string(QUENLIX_TEST_BIN_DIR) + "/instance_lock_child";

std::vector<fs::path> ObjectFiles() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(platform::ObjectDir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) files.push_back(it->path());
  }
  return files;
}

// A child that takes a lock when told to and keeps it until told or until its input ends.
std::unique_ptr<fixtures::PipedChild> StartHolder(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kChild};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<fixtures::PipedChild>(argv);
}

std::string Acquire(fixtures::PipedChild& child) {
  child.Write("go\n");
  return child.ReadLine().value_or("no answer");
}

TEST(InstanceLockTest, SingleInstanceNamesFollowTheInstallAction) {
  fixtures::TempPrefix prefix;
  struct Case {
    uint64_t channel;
    int32_t action;
    bool elevated;
    const char* object;
  };
  const Case cases[] = {
      {2000, 1, true, "Global\\QuenlixInstaller.exe-2000"},
      {2000, 1, false, "QuenlixInstaller.exe-2000"},
      {2000, 0, false, "Global\\QuenlixInstaller.exe"},
      {7, 2, true, "Global\\QuenlixInstaller.exe"},
      {18446744073709551615ull, 1, true, "Global\\QuenlixInstaller.exe-18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_FALSE(AcquireInstallerMutex(c.channel, c.action, c.elevated));
    EXPECT_TRUE(fs::exists(platform::ObjectPath(c.object)));
    EXPECT_TRUE(ReleaseInstallerMutex(c.channel, c.action, c.elevated));
    EXPECT_FALSE(fs::exists(platform::ObjectPath(c.object)));
  }
  EXPECT_EQ(GetInstallingMutexName(), "QuenlixInstaller.exe_is_installing");
}

TEST(InstanceLockTest, OwnLockAgainAndReleaseRules) {
  fixtures::TempPrefix prefix;
  EXPECT_FALSE(ReleaseNamedMutex("Quenlix_Never", true));  // never acquired

  EXPECT_FALSE(AcquireNamedMutex(GetInstallingMutexName(), true));
  EXPECT_TRUE(AcquireNamedMutex(GetInstallingMutexName(), true));  // this process holds it: "held"
  EXPECT_TRUE(ReleaseNamedMutex(GetInstallingMutexName(), true));  // the one handle is closed
  EXPECT_FALSE(ReleaseNamedMutex(GetInstallingMutexName(), true));
  EXPECT_TRUE(ObjectFiles().empty());
  // After the only holder released, the next acquire creates it again.
  EXPECT_FALSE(AcquireNamedMutex(GetInstallingMutexName(), true));
  EXPECT_TRUE(ReleaseNamedMutex(GetInstallingMutexName(), true));
}

TEST(InstanceLockTest, DownloadOnlyAndFullInstallersDoNotExcludeEachOther) {
  fixtures::TempPrefix prefix;
  auto full = StartHolder({"installer", "2000", "0", "1"});
  ASSERT_EQ(Acquire(*full), "held_by_other=0");
  EXPECT_FALSE(AcquireInstallerMutex(2000, 1, true));
  EXPECT_TRUE(AcquireInstallerMutex(2000, 0, true));
  EXPECT_TRUE(AcquireInstallerMutex(2000, 2, false));  // every other action shares the global name
  EXPECT_TRUE(ReleaseInstallerMutex(2000, 1, true));
}

TEST(InstanceLockTest, HeldAcrossProcessesUntilReleased) {
  fixtures::TempPrefix prefix;
  auto holder = StartHolder({"acquire", "QuenlixInstaller.exe", "1"});
  ASSERT_EQ(Acquire(*holder), "held_by_other=0");
  EXPECT_TRUE(AcquireNamedMutex("QuenlixInstaller.exe", true));
  EXPECT_FALSE(ReleaseNamedMutex("QuenlixInstaller.exe", true));  // it found the holder's: no entry
  EXPECT_FALSE(AcquireNamedMutex("QuenlixInstaller.exe", false));  // the session's own name is free
  EXPECT_TRUE(ReleaseNamedMutex("QuenlixInstaller.exe", false));

  holder->Write("release\n");
  EXPECT_EQ(holder->ReadLine(), "released=1");
  EXPECT_FALSE(AcquireNamedMutex("QuenlixInstaller.exe", true));
  auto second = StartHolder({"acquire", "QuenlixInstaller.exe", "1"});
  EXPECT_EQ(Acquire(*second), "held_by_other=1");
  EXPECT_TRUE(ReleaseNamedMutex("QuenlixInstaller.exe", true));
  second->CloseInput();
  holder->CloseInput();
  ASSERT_TRUE(second->Wait());
  ASSERT_TRUE(holder->Wait());
  EXPECT_TRUE(ObjectFiles().empty());
}

TEST(InstanceLockTest, FreeAgainAfterTheHolderIsKilled) {
  fixtures::TempPrefix prefix;
  auto holder = StartHolder({"installer", "2000", "0", "1"});
  ASSERT_EQ(Acquire(*holder), "held_by_other=0");
  EXPECT_TRUE(AcquireInstallerMutex(2000, 0, true));

  holder->Kill(SIGKILL);
  auto status = holder->Wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  // The killed holder's handle is gone with it: the lock is free, and this process now holds it.
  EXPECT_FALSE(AcquireInstallerMutex(2000, 0, true));
  auto other = StartHolder({"installer", "2000", "0", "1"});
  EXPECT_EQ(Acquire(*other), "held_by_other=1");
  EXPECT_TRUE(ReleaseInstallerMutex(2000, 0, true));
  other->CloseInput();
  ASSERT_TRUE(other->Wait());
  EXPECT_TRUE(ObjectFiles().empty());
}

// A damaged lock file (garbage, a link) is no other installer: every later run would otherwise stop
// as a second instance, and report success with nothing installed.
TEST(InstanceLockTest, ADamagedLockFileIsNoOtherInstaller) {
  fixtures::TempPrefix prefix;
  const fs::path lock = platform::ObjectPath("Global\\QuenlixInstaller.exe");
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "garbage");
    if (link) {
      fs::create_symlink(prefix.dir() / "target", lock);
    } else {
      std::ofstream(lock) << std::string(4096, '\x5a');
    }
    EXPECT_FALSE(AcquireInstallerMutex(2000, 0, true));  // taken, not "held by another"
    auto other = StartHolder({"installer", "2000", "0", "1"});
    EXPECT_EQ(Acquire(*other), "held_by_other=1");
    other->CloseInput();
    ASSERT_TRUE(other->Wait());
    EXPECT_TRUE(ReleaseInstallerMutex(2000, 0, true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    platform::ObjectPath("Global\\QuenlixInstaller.exe");  // the folders again
  }
  EXPECT_FALSE(fs::exists(prefix.dir() / "target"));
}

// A name that cannot be opened for a reason other than a holder (here a folder with content where the
// lock's file goes, which no process holds) is no other installer either: a second installer goes on
// without the lock instead of ending as a second instance.
TEST(InstanceLockTest, ALockThatCannotBeMadeIsNoOtherInstaller) {
  fixtures::TempPrefix prefix;
  const fs::path lock = platform::ObjectPath("Global\\QuenlixInstaller.exe");
  fs::create_directories(lock);
  std::ofstream(lock / "content") << "x";
  auto other = StartHolder({"installer", "2000", "0", "1"});
  EXPECT_EQ(Acquire(*other), "held_by_other=0");
  other->CloseInput();
  ASSERT_TRUE(other->Wait());
  EXPECT_TRUE(fs::is_directory(lock));  // left as it was
}

// A name that a live object of another kind holds (here a shared mapping that this process keeps open)
// counts as held: the lock is refused and nothing is kept for it. Once the object has gone, the lock
// is made as usual.
TEST(InstanceLockTest, ANameHeldByALiveObjectOfAnotherKindIsHeld) {
  fixtures::TempPrefix prefix;
  {
    platform::SharedObjectFile mapping;
    ASSERT_EQ(mapping.Open("Global\\QuenlixInstaller.exe", 4096, platform::SharedObjectFile::Mode::kCreateOrOpen),
              platform::SharedObjectFile::Status::kOk);
    EXPECT_TRUE(AcquireInstallerMutex(2000, 0, true));
    EXPECT_FALSE(ReleaseInstallerMutex(2000, 0, true));  // no entry was kept
    auto other = StartHolder({"installer", "2000", "0", "1"});
    EXPECT_EQ(Acquire(*other), "held_by_other=1");
    other->CloseInput();
    ASSERT_TRUE(other->Wait());
  }
  EXPECT_FALSE(AcquireInstallerMutex(2000, 0, true));
  EXPECT_TRUE(ReleaseInstallerMutex(2000, 0, true));
  EXPECT_TRUE(ObjectFiles().empty());
}

TEST(InstanceLockTest, OfSixteenRacingProcessesExactlyOneWins) {
  fixtures::TempPrefix prefix;
  constexpr int kProcesses = 16;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<fixtures::PipedChild>> children;
    for (int i = 0; i < kProcesses; ++i) children.push_back(StartHolder({"installer", "2000", "0", "1"}));
    for (auto& c : children) c->Write("go\n");  // as close together as the pipes allow
    int winners = 0;
    for (auto& c : children) {
      auto line = c->ReadLine();
      ASSERT_TRUE(line);
      if (*line == "held_by_other=0") ++winners;
      else EXPECT_EQ(*line, "held_by_other=1");
    }
    EXPECT_EQ(winners, 1);
    EXPECT_TRUE(AcquireInstallerMutex(2000, 0, true));
    for (auto& c : children) c->CloseInput();
    for (auto& c : children) ASSERT_TRUE(c->Wait());
    EXPECT_TRUE(ObjectFiles().empty()) << "left: " << ObjectFiles().size();
  }
}

}  // namespace
