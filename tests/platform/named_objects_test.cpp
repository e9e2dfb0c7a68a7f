#include "platform/shm/named_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/temp_prefix.h"
#include "layer_log_capture.h"
#include "ipc/child_util.h"
#include "platform/memory_guard.h"
#include "platform/named_mutex.h"
#include "platform/prefix.h"

namespace {

using platform::SharedObjectFile;
using namespace std::chrono_literals;

uint32_t Flag(const SharedObjectFile& f, size_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<char*>(f.data()) + offset)).load();
}

size_t FilesIn(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it); ++it) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

class NamedObjectsTest : public ::testing::Test {
 protected:
  NamedObjectsTest() { platform::AddSweepPrefix("held"); }
  fixtures::TempPrefix prefix_;
};

TEST_F(NamedObjectsTest, MappingIsSharedPageSizedAndRemovedWithItsLastHandle) {
  SharedObjectFile a, b;
  ASSERT_EQ(a.Open("Global\\obj", 4, SharedObjectFile::Mode::kCreateOrOpen), SharedObjectFile::Status::kOk);
  EXPECT_TRUE(a.created());
  EXPECT_EQ(a.size(), static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  // Open to the owner and the product's group, not to every user.
  struct stat st {};
  ASSERT_EQ(::stat(platform::ObjectPath("Global\\obj").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(b.Open("Global\\obj", 4, SharedObjectFile::Mode::kOpenExisting), SharedObjectFile::Status::kOk);
  EXPECT_FALSE(b.created());
  static_cast<char*>(a.data())[3] = 'x';
  EXPECT_EQ(static_cast<char*>(b.data())[3], 'x');
  const auto path = platform::ObjectPath("Global\\obj");
  a.Close();
  EXPECT_TRUE(std::filesystem::exists(path));
  b.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(b.Open("Global\\obj", 4, SharedObjectFile::Mode::kOpenExisting), SharedObjectFile::Status::kNotFound);
}

TEST_F(NamedObjectsTest, ExistingObjectKeepsItsSizeSoCallersSeeAnUndersizedOne) {
  SharedObjectFile small, big;
  ASSERT_EQ(small.Open("Local\\sized", 100, SharedObjectFile::Mode::kCreateOrOpen), SharedObjectFile::Status::kOk);
  ASSERT_EQ(big.Open("Local\\sized", 1 << 20, SharedObjectFile::Mode::kCreateOrOpen), SharedObjectFile::Status::kOk);
  EXPECT_EQ(big.size(), small.size());
  EXPECT_LT(big.size(), size_t{1} << 20);
}

TEST_F(NamedObjectsTest, ObjectOfAKilledProcessIsGoneAndANewOneStartsZeroed) {
  SharedObjectFile flags;
  ASSERT_EQ(flags.Open("Global\\flags1", 4096, SharedObjectFile::Mode::kCreateOrOpen), SharedObjectFile::Status::kOk);
  pid_t pid = test_util::SpawnChild("named_objects_child", {"hold", "Global\\held1"});
  ASSERT_GT(pid, 0);
  // Each child marks its object once it holds it; the second one is killed only at the end.
  pid_t flag_pid = test_util::SpawnChild("named_objects_child", {"hold", "Global\\held2"});
  ASSERT_GT(flag_pid, 0);
  SharedObjectFile probe;
  ASSERT_TRUE(test_util::WaitUntil(
      [&] {
        return probe.Open("Global\\held1", 4096, SharedObjectFile::Mode::kOpenExisting) == SharedObjectFile::Status::kOk &&
               Flag(probe, 8) == 1;
      },
      20s));
  EXPECT_TRUE(platform::SharedObjectExists("Global\\held1"));
  probe.Close();
  ::kill(pid, SIGKILL);
  EXPECT_EQ(test_util::WaitChild(pid, 20s), 128 + SIGKILL);
  // Nobody holds it any more: it no longer exists, and opening it for use starts afresh.
  EXPECT_FALSE(platform::SharedObjectExists("Global\\held1"));
  ASSERT_EQ(probe.Open("Global\\held1", 4096, SharedObjectFile::Mode::kCreateOrOpen), SharedObjectFile::Status::kOk);
  EXPECT_TRUE(probe.created());
  EXPECT_EQ(Flag(probe, 8), 0u);
  probe.Close();
  ::kill(flag_pid, SIGKILL);
  test_util::WaitChild(flag_pid, 20s);
  // Another kind of object in the same folder that nobody holds is not this layer's to remove.
  std::ofstream(platform::ObjectPath("Global\\foreign")).put('x');
  flags.Close();
  // Every object left by the killed children is swept once this process lets go of its last one.
  EXPECT_EQ(FilesIn(platform::ObjectDir()), 1u);
  EXPECT_TRUE(std::filesystem::exists(platform::ObjectPath("Global\\foreign")));
}

TEST_F(NamedObjectsTest, MutexOfAProcessThatExitedHoldingItIsAbandonedThenOwned) {
  platform::SharedMutex m;
  ASSERT_TRUE(m.Create("Global\\abandoned"));
  SharedObjectFile flags;
  ASSERT_EQ(flags.Open("Global\\flags2", 4096, SharedObjectFile::Mode::kCreateOrOpen), SharedObjectFile::Status::kOk);
  pid_t pid = test_util::SpawnChild("named_objects_child", {"mutex", "Global\\flags2", "Global\\abandoned"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test_util::WaitChild(pid, 20s), 0);
  ASSERT_EQ(Flag(flags, 8), 1u);
  EXPECT_EQ(m.Lock(5s), platform::SharedMutex::LockResult::kAbandoned);
  EXPECT_TRUE(m.Unlock());
  EXPECT_EQ(m.Lock(5s), platform::SharedMutex::LockResult::kLocked);
  EXPECT_TRUE(m.Unlock());
}

TEST_F(NamedObjectsTest, MutexTimesOutWhileAnotherThreadHoldsIt) {
  platform::SharedMutex a, b;
  ASSERT_TRUE(a.Create("Local\\m"));
  ASSERT_TRUE(b.Create("Local\\m"));
  ASSERT_EQ(a.Lock(), platform::SharedMutex::LockResult::kLocked);
  std::thread t([&] { EXPECT_EQ(b.Lock(50ms), platform::SharedMutex::LockResult::kTimeout); });
  t.join();
  a.Unlock();
  EXPECT_TRUE(platform::SharedObjectExists("Local\\m"));
  EXPECT_FALSE(platform::SharedObjectExists("Local\\other"));
  platform::SharedMutex c;
  EXPECT_FALSE(c.OpenExisting("Local\\other"));
  EXPECT_TRUE(c.OpenExisting("Local\\m"));
}

TEST_F(NamedObjectsTest, SpinLockHeldByAKilledChildIsRecovered) {
  SharedObjectFile flags;
  ASSERT_EQ(flags.Open("Global\\spin", 4096, SharedObjectFile::Mode::kCreateOrOpen), SharedObjectFile::Status::kOk);
  pid_t pid = test_util::SpawnChild("named_objects_child", {"spin", "Global\\spin"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(test_util::WaitUntil([&] { return Flag(flags, 8) == 1; }, 20s));
  EXPECT_EQ(Flag(flags, 0), static_cast<uint32_t>(pid));
  ::kill(pid, SIGKILL);
  test_util::WaitChild(pid, 20s);
  platform::SpinLockAcquire(static_cast<uint32_t*>(flags.data()));
  EXPECT_EQ(Flag(flags, 0), static_cast<uint32_t>(::getpid()));
  platform::SpinLockRelease(static_cast<uint32_t*>(flags.data()));
  EXPECT_EQ(Flag(flags, 0), 0u);
}

TEST_F(NamedObjectsTest, SemaphoreCountsWakesAndTimesOut) {
  platform::SharedSemaphore a, b;
  ASSERT_TRUE(a.Create("Global\\sem", 0, 3));
  ASSERT_TRUE(b.Create("Global\\sem", 0, 3));
  EXPECT_EQ(b.Wait(20ms), platform::SharedSemaphore::WaitResult::kTimeout);
  EXPECT_FALSE(a.Release(4));  // above the maximum
  EXPECT_EQ(a.Count(), 0u);
  std::atomic<int> woke{0};
  std::thread t([&] {
    // A time-out beyond the clock's range waits without end, not into an overflow.
    if (b.Wait(std::chrono::milliseconds::max()) == platform::SharedSemaphore::WaitResult::kSignaled) ++woke;
    if (b.Wait(20s) == platform::SharedSemaphore::WaitResult::kSignaled) ++woke;
  });
  ASSERT_TRUE(a.Release(2));
  t.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(a.Count(), 0u);
}

// A link, a folder or a pipe at an object's name is no object anybody holds: it is removed (a link
// itself, never its target) and a new object made in its place.
TEST_F(NamedObjectsTest, DamagedEntriesAtTheNameAreNoObjects) {
  namespace fs = std::filesystem;
  const fs::path outside = prefix_.dir() / "outside.txt";
  std::ofstream(outside) << "keep me";
  const char* kinds[] = {"link", "folder", "pipe"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string name = std::string("Global\\damaged-") + kind;
    const fs::path path = platform::ObjectPath(name);
    if (std::string(kind) == "link") fs::create_symlink(outside, path);
    if (std::string(kind) == "folder") fs::create_directory(path);
    if (std::string(kind) == "pipe") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    SharedObjectFile f;
    ASSERT_EQ(f.Open(name, 64, SharedObjectFile::Mode::kCreateOrOpen), SharedObjectFile::Status::kOk);
    EXPECT_TRUE(f.created());
    EXPECT_EQ(Flag(f, 0), 0u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  }
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

}  // namespace

// Every entry of the table of shared mappings taken (a peer that made this process map as many
// objects as it has entries): an object whose mapping the table cannot guard is not mapped, so that a
// peer that cuts it short cannot end the process. Opening fails (logged once); once entries are free
// again, objects open as before.
TEST_F(NamedObjectsTest, AnObjectTheTableOfSharedMappingsCannotGuardIsNotMapped) {
  LayerLogCapture log;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Filler {
    void* base;
    uint32_t entry;
  };
  std::vector<Filler> fillers;
  for (;;) {
    void* m = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    const uint32_t entry = platform::RegisterSharedMapping(m, page);
    if (entry == 0) {
      ::munmap(m, page);
      break;
    }
    fillers.push_back({m, entry});
    ASSERT_LE(fillers.size(), platform::kMaxSharedMappings);
  }
  struct Case {
    const char* what;
    std::function<bool()> opens;
  };
  const std::vector<Case> cases = {
      {"shared memory",
       [] {
         SharedObjectFile f;
         return f.Open("Global\\unguarded", 4096, SharedObjectFile::Mode::kCreateOrOpen) ==
                SharedObjectFile::Status::kOk;
       }},
      {"mutex",
       [] {
         platform::SharedMutex m;
         return m.Create("unguarded_mutex");
       }},
      {"semaphore",
       [] {
         platform::SharedSemaphore s;
         return s.Create("unguarded_semaphore", 0, 4);
       }},
      {"mutex mapped at its first wait",
       [] {
         auto m = platform::NamedMutex::Create("Global\\unguarded_named", false);
         return m.mutex && m.mutex->Wait(0) == platform::NamedMutex::WaitResult::kSignaled && m.mutex->Release();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.opens());
  }
  EXPECT_EQ(log.Count({"table of shared mappings is full"}), 1u);
  for (const Filler& f : fillers) {
    EXPECT_TRUE(platform::UnregisterSharedMapping(f.entry));
    ::munmap(f.base, page);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.opens());
  }
}

// Resident and mapped bytes of this process.
std::pair<uint64_t, uint64_t> ResidentAndMapped() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return {resident * page, size * page};
}

// A mapping lost to a cut gives its memory and its entry back when its handle closes: many rounds of
// "open, cut, write, close" leave the table, the process's memory and its address space as they were.
TEST_F(NamedObjectsTest, ALostMappingIsGivenBackWhenItsHandleCloses) {
  const uint32_t entries_before = platform::SharedMappingsInUse();
  const auto [resident_before, mapped_before] = ResidentAndMapped();
  constexpr size_t kSize = 1 << 20;
  for (int round = 0; round < 200; ++round) {
    SharedObjectFile f;
    ASSERT_EQ(f.Open("Global\\lost_round", kSize, SharedObjectFile::Mode::kCreateOrOpen), SharedObjectFile::Status::kOk);
    ASSERT_EQ(::truncate(platform::ObjectPath("Global\\lost_round").c_str(), 0), 0);
    EXPECT_FALSE(platform::GuardedAccess(f.data(), f.size(), [&] { std::memset(f.data(), 1, f.size()); }));
    EXPECT_TRUE(f.lost());
  }
  EXPECT_EQ(platform::SharedMappingsInUse(), entries_before);
  const auto [resident_after, mapped_after] = ResidentAndMapped();
  // 200 rounds kept would be 200 MiB of both.
  EXPECT_LT(resident_after, resident_before + (32u << 20));
  EXPECT_LT(mapped_after, mapped_before + (32u << 20));
}
