#include "platform/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "fixtures/late_lock.h"
#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"
#include "layer_log_capture.h"
#include "platform/prefix.h"
#include "platform/shm/named_objects.h"

namespace fs = std::filesystem;
using platform::NamedMutex;
using WaitResult = NamedMutex::WaitResult;

namespace {

const std::string kChild = std::string(QUENLIX_TEST_BIN_DIR) + "/named_mutex_child";

std::vector<fs::path> ObjectFiles() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(platform::ObjectDir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) files.push_back(it->path());
  }
  return files;
}

TEST(NamedMutexTest, CreateOpenAndTheLastHandleRemovesTheObject) {
  fixtures::TempPrefix prefix;
  const std::string name = "Global\\Quenlix_Test_Mutex";
  EXPECT_EQ(NamedMutex::Open(name).error, NamedMutex::kErrorFileNotFound);

  auto first = NamedMutex::Create(name, false);
  ASSERT_TRUE(first.mutex);
  EXPECT_EQ(first.error, NamedMutex::kErrorSuccess);
  EXPECT_TRUE(fs::exists(platform::ObjectPath(name)));

  auto second = NamedMutex::Create(name, true);
  ASSERT_TRUE(second.mutex);
  EXPECT_EQ(second.error, NamedMutex::kErrorAlreadyExists);
  auto opened = NamedMutex::Open(name);
  ASSERT_TRUE(opened.mutex);
  EXPECT_EQ(opened.error, NamedMutex::kErrorSuccess);

  // An existing mutex is not owned by a Create that asked for initial ownership.
  std::thread other([&] { EXPECT_EQ(opened.mutex->Wait(0), WaitResult::kSignaled); opened.mutex->Release(); });
  other.join();

  first.mutex.reset();
  second.mutex.reset();
  EXPECT_TRUE(fs::exists(platform::ObjectPath(name)));
  opened.mutex.reset();
  EXPECT_FALSE(fs::exists(platform::ObjectPath(name)));
  EXPECT_EQ(NamedMutex::Open(name).error, NamedMutex::kErrorFileNotFound);
}

TEST(NamedMutexTest, GlobalAndLocalNamesAreDifferentObjects) {
  fixtures::TempPrefix prefix;
  auto global = NamedMutex::Create("Global\\Quenlix_Ns", false);
  ASSERT_EQ(global.error, NamedMutex::kErrorSuccess);
  auto local = NamedMutex::Create("Quenlix_Ns", false);
  EXPECT_EQ(local.error, NamedMutex::kErrorSuccess);
  auto local2 = NamedMutex::Create("Local\\Quenlix_Ns", false);
  EXPECT_EQ(local2.error, NamedMutex::kErrorAlreadyExists);
}

TEST(NamedMutexTest, OwnershipIsRecursiveForTheOwningThreadOnly) {
  fixtures::TempPrefix prefix;
  auto m = NamedMutex::Create("Local\\Quenlix_Recursive", true);
  ASSERT_TRUE(m.mutex);
  EXPECT_EQ(m.mutex->Wait(0), WaitResult::kSignaled);  // second level

  auto try_from_other_thread = [&](uint32_t timeout) {
    WaitResult r = WaitResult::kFailed;
    bool released = true;
    std::thread t([&] {
      released = m.mutex->Release();  // not the owner
      r = m.mutex->Wait(timeout);
      if (r == WaitResult::kSignaled) m.mutex->Release();
    });
    t.join();
    EXPECT_FALSE(released);
    return r;
  };
  EXPECT_EQ(try_from_other_thread(50), WaitResult::kTimeout);
  ASSERT_TRUE(m.mutex->Release());
  EXPECT_EQ(try_from_other_thread(50), WaitResult::kTimeout);  // one level is still held
  ASSERT_TRUE(m.mutex->Release());
  EXPECT_FALSE(m.mutex->Release());
  EXPECT_EQ(try_from_other_thread(5000), WaitResult::kSignaled);
}

TEST(NamedMutexTest, AThreadThatEndsOwningItAbandonsIt) {
  fixtures::TempPrefix prefix;
  auto m = NamedMutex::Create("Local\\Quenlix_ThreadEnds", false);
  ASSERT_TRUE(m.mutex);
  std::thread([&] { ASSERT_EQ(m.mutex->Wait(1000), WaitResult::kSignaled); }).join();
  EXPECT_EQ(m.mutex->Wait(30000), WaitResult::kAbandoned);
  EXPECT_EQ(m.mutex->Wait(0), WaitResult::kSignaled);  // recursive from here on
  EXPECT_TRUE(m.mutex->Release());
  EXPECT_TRUE(m.mutex->Release());
  std::thread([&] { EXPECT_EQ(m.mutex->Wait(0), WaitResult::kSignaled); m.mutex->Release(); }).join();
}

// An owner by creation that has neither waited nor released: its ending abandons the mutex like any
// other owner's, and a waiter blocks until it lets go.
TEST(NamedMutexTest, AnOwnerByCreationThatEndsAbandonsIt) {
  fixtures::TempPrefix prefix;
  // A thread of this process creates it owned and ends holding the handle's ownership.
  std::unique_ptr<NamedMutex> by_thread;
  std::thread([&] { by_thread = NamedMutex::Create("Local\\Quenlix_CreatorThread", true).mutex; }).join();
  ASSERT_TRUE(by_thread);
  EXPECT_EQ(by_thread->Wait(30000), WaitResult::kAbandoned);
  EXPECT_TRUE(by_thread->Release());

  // A process creates it owned and exits normally while this one has a handle.
  const std::string name = "Global\\Quenlix_CreatorProcess";
  fixtures::PipedChild child({kChild, "hold", name});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.ReadLine(), std::to_string(NamedMutex::kErrorSuccess));
  auto m = NamedMutex::Open(name);
  ASSERT_TRUE(m.mutex);
  EXPECT_EQ(m.mutex->Wait(50), WaitResult::kTimeout);
  child.CloseInput();
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(m.mutex->Wait(30000), WaitResult::kAbandoned);
  EXPECT_TRUE(m.mutex->Release());
  m.mutex.reset();
  by_thread.reset();
  EXPECT_TRUE(ObjectFiles().empty());
}

TEST(NamedMutexTest, AnOwnerByCreationHandsOverToWaitersOfBothKinds) {
  fixtures::TempPrefix prefix;
  const std::string name = "Global\\Quenlix_CreatorHandsOver";
  auto m = NamedMutex::Create(name, true);
  ASSERT_EQ(m.error, NamedMutex::kErrorSuccess);
  // Another thread of this process waits until the owner releases.
  std::atomic<bool> released{false};
  WaitResult other_thread = WaitResult::kFailed;
  std::thread waiter([&] {
    other_thread = m.mutex->Wait(NamedMutex::kInfinite);
    EXPECT_TRUE(released.load());
    m.mutex->Release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  released = true;
  ASSERT_TRUE(m.mutex->Release());
  waiter.join();
  EXPECT_EQ(other_thread, WaitResult::kSignaled);

  // Owned by creation again, then the handle closed without a release while other processes have
  // handles and one waits: that one gets it only once the owning thread ends, as abandoned.
  m.mutex.reset();
  std::promise<uint32_t> created;
  std::promise<void> closed;
  std::promise<void> may_end;
  std::thread owner([&] {
    auto handle = NamedMutex::Create(name, true);
    created.set_value(handle.error);
    closed.get_future().wait();
    handle.mutex.reset();
    may_end.get_future().wait();
  });
  ASSERT_EQ(created.get_future().get(), NamedMutex::kErrorSuccess);
  fixtures::PipedChild holder({kChild, "hold", name});  // a handle elsewhere for certain
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.ReadLine(), std::to_string(NamedMutex::kErrorAlreadyExists));
  fixtures::PipedChild child({kChild, "own", name});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(std::chrono::milliseconds(200)), std::nullopt);  // blocked on the owner
  closed.set_value();
  EXPECT_EQ(child.ReadLine(std::chrono::milliseconds(300)), std::nullopt);  // still owned
  may_end.set_value();
  owner.join();
  EXPECT_EQ(child.ReadLine(), "owned");
  child.CloseInput();
  ASSERT_TRUE(child.Wait());
  holder.CloseInput();
  ASSERT_TRUE(holder.Wait());
}

TEST(NamedMutexTest, AnotherProcessHoldsItUntilItIsKilledThenTheWaitIsAbandoned) {
  fixtures::TempPrefix prefix;
  const std::string name = "Global\\Quenlix_Abandon";
  fixtures::PipedChild child({kChild, "hold", name});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.ReadLine(), std::to_string(NamedMutex::kErrorSuccess));

  auto m = NamedMutex::Create(name, true);
  ASSERT_TRUE(m.mutex);
  EXPECT_EQ(m.error, NamedMutex::kErrorAlreadyExists);
  EXPECT_EQ(m.mutex->Wait(100), WaitResult::kTimeout);

  child.Kill(SIGKILL);
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(m.mutex->Wait(30000), WaitResult::kAbandoned);
  ASSERT_TRUE(m.mutex->Release());
  // Released properly this time: the next owner is not told of an abandonment.
  EXPECT_EQ(m.mutex->Wait(0), WaitResult::kSignaled);
  ASSERT_TRUE(m.mutex->Release());
  m.mutex.reset();
  EXPECT_TRUE(ObjectFiles().empty());
}

// Some kernels let the locks of a killed process with several threads and mappings go some time after
// the process has been reaped (LateLock gives every machine that timing). An object held only by such a
// process is gone all the same: the next process to open it, at once, is its creator (and the mutex's
// owner by creation), round after round.
TEST(NamedMutexTest, ObjectsOfAKilledBusyProcessAreFreeTheMomentItIsReaped) {
  fixtures::TempPrefix prefix;
  const std::string name = "Local\\Quenlix_Killed_Busy";
  const std::string shm_name = "Local\\Quenlix_Killed_Busy_Memory";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fixtures::PipedChild child({kChild, "busy", name, shm_name});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.ReadLine(), "busy");
    fixtures::LateLock late_mutex(name), late_shm(shm_name);
    ASSERT_TRUE(late_mutex.held() && late_shm.held());
    child.Kill(SIGKILL);
    ASSERT_TRUE(child.Wait());

    auto m = NamedMutex::Create(name, true);
    ASSERT_TRUE(m.mutex);
    EXPECT_EQ(m.error, NamedMutex::kErrorSuccess);
    EXPECT_EQ(m.mutex->Wait(0), WaitResult::kSignaled);  // owned by creation, not an abandoned one
    platform::SharedObjectFile shm;
    ASSERT_EQ(shm.Open(shm_name, 4096, platform::SharedObjectFile::Mode::kCreateOrOpen),
              platform::SharedObjectFile::Status::kOk);
    EXPECT_TRUE(shm.created());
    EXPECT_EQ(static_cast<const char*>(shm.data())[0], '\0');
    ASSERT_TRUE(m.mutex->Release());
    ASSERT_TRUE(m.mutex->Release());
  }
}

// A live holder keeps the object when another holder is killed: the next opener is no creator.
TEST(NamedMutexTest, ALiveHolderKeepsTheObjectOfAKilledOne) {
  fixtures::TempPrefix prefix;
  const std::string name = "Local\\Quenlix_Shared_Busy";
  fixtures::PipedChild busy({kChild, "busy", name, "Local\\Quenlix_Shared_Busy_Memory"});
  ASSERT_TRUE(busy.started());
  ASSERT_EQ(busy.ReadLine(), "busy");
  fixtures::PipedChild waiter({kChild, "wait", name});
  ASSERT_TRUE(waiter.started());
  ASSERT_EQ(waiter.ReadLine(), "opened");
  fixtures::LateLock late(name);
  ASSERT_TRUE(late.held());
  busy.Kill(SIGKILL);
  ASSERT_TRUE(busy.Wait());
  ASSERT_EQ(waiter.ReadLine(), "owned");  // took it over, abandoned
  auto again = NamedMutex::Create(name, true);
  ASSERT_TRUE(again.mutex);
  EXPECT_EQ(again.error, NamedMutex::kErrorAlreadyExists);
  EXPECT_EQ(again.mutex->Wait(0), WaitResult::kTimeout);  // the waiter owns it
}

TEST(NamedMutexTest, AWaiterTakesOverWhenTheOwnerEndsNormally) {
  fixtures::TempPrefix prefix;
  const std::string name = "Quenlix_Handover";
  auto m = NamedMutex::Create(name, true);
  ASSERT_EQ(m.error, NamedMutex::kErrorSuccess);
  fixtures::PipedChild child({kChild, "own", name});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(std::chrono::milliseconds(200)), std::nullopt);  // blocked on us
  ASSERT_TRUE(m.mutex->Release());
  EXPECT_EQ(child.ReadLine(), "owned");
  EXPECT_EQ(m.mutex->Wait(50), WaitResult::kTimeout);
  child.CloseInput();  // the child ends while owning it: abandoned
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(m.mutex->Wait(30000), WaitResult::kAbandoned);
  m.mutex->Release();
}

TEST(NamedMutexTest, LeftoversOfEndedProcessesAreNoObject) {
  fixtures::TempPrefix prefix;
  const std::string name = "Global\\Quenlix_Stale";
  {
    fixtures::PipedChild child({kChild, "hold", name});
    ASSERT_EQ(child.ReadLine(), "0");
    child.Kill(SIGKILL);
    ASSERT_TRUE(child.Wait());
  }
  // The killed holder left its file (and an owner record) behind.
  ASSERT_TRUE(fs::exists(platform::ObjectPath(name)));
  EXPECT_EQ(NamedMutex::Open(name).error, NamedMutex::kErrorFileNotFound);
  EXPECT_FALSE(fs::exists(platform::ObjectPath(name)));

  {
    fixtures::PipedChild child({kChild, "hold", name});
    ASSERT_EQ(child.ReadLine(), "0");
    child.Kill(SIGKILL);
    ASSERT_TRUE(child.Wait());
  }
  auto m = NamedMutex::Create(name, false);
  EXPECT_EQ(m.error, NamedMutex::kErrorSuccess);  // a new object, not the dead one
  EXPECT_EQ(m.mutex->Wait(0), WaitResult::kSignaled);
  m.mutex->Release();
}

// Any process of the prefix can cut a mutex's file short under its holders: their waits and releases
// fail, and the process goes on (a page past the file's end would otherwise end it with SIGBUS).
TEST(NamedMutexTest, AMutexWhoseFileIsCutShortFailsItsStepsAndTheProcessGoesOn) {
  fixtures::TempPrefix prefix;
  const std::string name = "Global\\Quenlix_Cut";
  {
    auto m = NamedMutex::Create(name, false);
    ASSERT_TRUE(m.mutex);
    ASSERT_EQ(m.mutex->Wait(0), WaitResult::kSignaled);  // maps the file
    ASSERT_TRUE(m.mutex->Release());
    fs::resize_file(platform::ObjectPath(name), 0);
    EXPECT_EQ(m.mutex->Wait(100), WaitResult::kFailed);
    EXPECT_FALSE(m.mutex->Release());
  }
  {
    // Cut while a thread owns it: its release fails, and its end and the last handle's close go on.
    auto m = NamedMutex::Create(name, false);
    ASSERT_TRUE(m.mutex);
    std::thread owner([&] {
      ASSERT_EQ(m.mutex->Wait(0), WaitResult::kSignaled);
      fs::resize_file(platform::ObjectPath(name), 0);
      EXPECT_FALSE(m.mutex->Release());
    });
    owner.join();
  }
  // Cut while a thread owns it, and that thread then takes and gives back another, whole mutex: the C
  // library links the mutexes a thread holds through their memory, so taking the other one writes into
  // the cut page. Whether the cut one's release comes first or last, the process goes on.
  for (const bool release_first : {true, false}) {
    SCOPED_TRACE(release_first ? "release, then the other mutex" : "the other mutex, then release");
    auto a = NamedMutex::Create(name, false);
    auto b = NamedMutex::Create(name + "_Other", false);
    ASSERT_TRUE(a.mutex && b.mutex);
    std::thread owner([&] {
      ASSERT_EQ(b.mutex->Wait(0), WaitResult::kSignaled);  // maps the other file
      ASSERT_TRUE(b.mutex->Release());
      ASSERT_EQ(a.mutex->Wait(0), WaitResult::kSignaled);
      fs::resize_file(platform::ObjectPath(name), 0);
      if (release_first) {
        EXPECT_FALSE(a.mutex->Release());
      }
      EXPECT_EQ(b.mutex->Wait(1000), WaitResult::kSignaled);
      EXPECT_TRUE(b.mutex->Release());
      if (!release_first) {
        EXPECT_FALSE(a.mutex->Release());
      }
      EXPECT_EQ(a.mutex->Wait(0), WaitResult::kFailed);
    });
    owner.join();
    EXPECT_EQ(b.mutex->Wait(0), WaitResult::kSignaled);
    EXPECT_TRUE(b.mutex->Release());
  }
  // A mutex of the name made afresh works.
  auto m = NamedMutex::Create(name, false);
  ASSERT_TRUE(m.mutex);
  EXPECT_EQ(m.mutex->Wait(0), WaitResult::kSignaled);
  EXPECT_TRUE(m.mutex->Release());
}

TEST(NamedMutexTest, ANameHeldAsAnotherKindOfObjectIsRefused) {
  fixtures::TempPrefix prefix;
  platform::SharedObjectFile mapping;
  ASSERT_EQ(mapping.Open("Global\\Quenlix_Shm", 4096, platform::SharedObjectFile::Mode::kCreateOrOpen),
            platform::SharedObjectFile::Status::kOk);
  EXPECT_EQ(NamedMutex::Create("Global\\Quenlix_Shm", false).error, NamedMutex::kErrorInvalidHandle);
  EXPECT_EQ(NamedMutex::Open("Global\\Quenlix_Shm").error, NamedMutex::kErrorInvalidHandle);
  EXPECT_TRUE(fs::exists(platform::ObjectPath("Global\\Quenlix_Shm")));  // the live object is untouched
  EXPECT_EQ(NamedMutex::Create("", false).error, NamedMutex::kErrorInvalidName);
}

// What a damaged object folder holds at a mutex's name, with nobody holding it, is no proof that
// another process holds the mutex: creating it makes a working mutex, opening it finds none, and a
// link is removed itself, never followed.
TEST(NamedMutexTest, DamagedEntriesAtTheNameAreLeftoversNotHolders) {
  fixtures::TempPrefix prefix;
  const fs::path outside = prefix.dir() / "outside.txt";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"garbage", [](const fs::path& p) { std::ofstream(p) << std::string(4096, 'x'); }},
      {"short garbage", [](const fs::path& p) { std::ofstream(p) << "QXMU"; }},
      {"link", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(prefix.dir() / "nowhere", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(outside) << "keep me";
    const std::string name = std::string("Global\\Quenlix_Damaged_") + std::to_string(&c - cases);
    const fs::path path = platform::ObjectPath(name);  // makes the folders (also again below)
    LayerLogCapture log;

    c.plant(path);
    EXPECT_EQ(NamedMutex::Open(name).error, NamedMutex::kErrorFileNotFound);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    c.plant(platform::ObjectPath(name));
    auto m = NamedMutex::Create(name, true);
    ASSERT_TRUE(m.mutex);
    EXPECT_EQ(m.error, NamedMutex::kErrorSuccess);  // a new object, not "another holds it"
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(NamedMutex::Open(name).error, NamedMutex::kErrorSuccess);
    // Owned by creation: another thread cannot take it until it is released.
    EXPECT_EQ(std::async(std::launch::async, [&] { return m.mutex->Wait(0); }).get(), WaitResult::kTimeout);
    EXPECT_TRUE(m.mutex->Release());
    m.mutex.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");  // a link's target untouched
    EXPECT_GE(log.Count({path.string()}), 1u) << "the damaged entry is named in the log";
  }
}

// The object folder's namespace folder replaced by a link or a file: objects are never made where a
// link points, and the damage does not keep the mutex from being made.
TEST(NamedMutexTest, ALinkOrFileInPlaceOfTheNamespaceFolderIsReplaced) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "file");
    fixtures::TempPrefix prefix;
    const fs::path elsewhere = prefix.dir() / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path ns = platform::ObjectPath("Global\\Quenlix_Ns").parent_path();
    fs::remove_all(ns);
    if (link) {
      fs::create_directory_symlink(elsewhere, ns);
    } else {
      std::ofstream(ns) << "not a folder";
    }
    LayerLogCapture log;
    auto m = NamedMutex::Create("Global\\Quenlix_Ns", false);
    ASSERT_TRUE(m.mutex);
    EXPECT_EQ(m.error, NamedMutex::kErrorSuccess);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(ns)));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(log.Count({ns.string(), link ? "link" : "no folder"}), 1u);
  }
}

TEST(NamedMutexTest, ExcludesProcessesAndThreadsFromEachOther) {
  fixtures::TempPrefix prefix;
  const std::string name = "Global\\Quenlix_Counter";
  const fs::path counter = prefix.dir() / "counter.txt";
  std::ofstream(counter) << 0;
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kRounds = 150;

  std::vector<std::unique_ptr<fixtures::PipedChild>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(std::make_unique<fixtures::PipedChild>(
        std::vector<std::string>{kChild, "count", name, counter.string(), std::to_string(kRounds)}));
  }
  auto m = NamedMutex::Create(name, false);
  ASSERT_TRUE(m.mutex);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (m.mutex->Wait(60000) != WaitResult::kSignaled) {
          ++failures;
          return;
        }
        long v = 0;
        { std::ifstream(counter) >> v; }
        { std::ofstream(counter, std::ios::trunc) << v + 1; }
        m.mutex->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& c : children) {
    EXPECT_EQ(c->ReadLine(std::chrono::seconds(120)), "done");
    auto status = c->Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  EXPECT_EQ(failures.load(), 0);
  long total = 0;
  std::ifstream(counter) >> total;
  EXPECT_EQ(total, (kProcesses + kThreads) * kRounds);
  m.mutex.reset();
  EXPECT_TRUE(ObjectFiles().empty());
}

}  // namespace
