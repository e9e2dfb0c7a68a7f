// The table of the processes that hold a named object (platform/shm/object_holders.h), as openers and
// holders of real processes use it: what a table that another process of the prefix has written
// means, and whether a live holder counts however many ended ones the table lists.
#include "platform/shm/object_holders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/holders_table.h"
#include "fixtures/late_lock.h"
#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"
#include "platform/named_mutex.h"
#include "platform/prefix.h"
#include "platform/shm/named_objects.h"

namespace {

using namespace std::chrono_literals;
using platform::NamedMutex;
using platform::SharedObjectFile;
namespace holders = platform::object_holders;

const std::string kBin = QUENLIX_TEST_BIN_DIR;

// Runs `open` in a child process of its own, a new opener of the prefix's objects, for at most
// `limit`: its answer, or none when it did not end by then (it is then killed).
std::optional<std::string> AnswerOfChild(const std::function<std::string()>& open, std::chrono::seconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string answer = open();
    const ssize_t written = ::write(out[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::optional<std::string> answer;
  pollfd p{out[0], POLLIN, 0};
  if (pid > 0 && ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1) {
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n >= 0) answer = std::string(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (pid > 0) {
    if (!answer) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return answer;
}

uint32_t FlagInFile(const std::string& object_name) {
  const int fd = ::open(platform::ObjectPath(object_name).c_str(), O_RDONLY | O_CLOEXEC);
  uint32_t flag = 0;
  if (fd >= 0) {
    if (::pread(fd, &flag, sizeof flag, 8) != static_cast<ssize_t>(sizeof flag)) flag = 0;
    ::close(fd);
  }
  return flag;
}

// What an opener finds: "exists" (the holder's object), "new" (made by this opener), "missing", or
// "error N".
std::string OpenMutex(const std::string& name, bool create) {
  auto r = create ? NamedMutex::Create(name, true) : NamedMutex::Open(name);
  if (!r.mutex) return r.error == NamedMutex::kErrorFileNotFound ? "missing" : "error " + std::to_string(r.error);
  const bool existed = create ? r.error == NamedMutex::kErrorAlreadyExists : true;
  r.mutex.reset();
  return existed ? "exists" : "new";
}

std::string OpenShared(const std::string& name, bool create) {
  SharedObjectFile f;
  const auto status =
      f.Open(name, 4096, create ? SharedObjectFile::Mode::kCreateOrOpen : SharedObjectFile::Mode::kOpenExisting);
  if (status == SharedObjectFile::Status::kNotFound) return "missing";
  if (status != SharedObjectFile::Status::kOk) return "error " + std::to_string(f.error());
  const uint32_t flag = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<char*>(f.data()) + 8)).load();
  const std::string answer = f.created() ? "new" : flag == 1 ? "exists" : "exists without the holder's data";
  f.Close();
  return answer;
}

// Any process of the prefix can write an object's table, the mark of given up included, into a file
// that is still the name's, or wipe the table whole. The mark then overrules no live holder, and a
// holder recorded nowhere any more still holds the object by its presence: every opener joins the
// holder's object at once, and its leaving leaves the object to the holder. A table marked so whose
// holders have all been killed (while the kernel still keeps their locks) is no object: it is
// replaced or missing at once, as any such file.
TEST(ObjectHoldersTest, AGivenUpMarkOnAFileStillLinkedOverrulesNoHolder) {
  struct Case {
    const char* what;
    bool mutex;   // a named mutex, or a shared object
    bool create;  // create or open, or open an existing one only
    bool alive;   // the holder lives, or was killed
    const char* answer;
    bool wiped = false;  // the table's holders are forgotten besides
  };
  const Case cases[] = {
      {"mutex create, live holder", true, true, true, "exists"},
      {"mutex open, live holder", true, false, true, "exists"},
      {"shared object create, live holder", false, true, true, "exists"},
      {"shared object open, live holder", false, false, true, "exists"},
      {"mutex create, killed holder", true, true, false, "new"},
      {"mutex open, killed holder", true, false, false, "missing"},
      {"shared object create, killed holder", false, true, false, "new"},
      {"shared object open, killed holder", false, false, false, "missing"},
      {"mutex create, live holder recorded nowhere", true, true, true, "exists", true},
      {"mutex open, live holder recorded nowhere", true, false, true, "exists", true},
      {"shared object create, live holder recorded nowhere", false, true, true, "exists", true},
      {"shared object open, live holder recorded nowhere", false, false, true, "exists", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::TempPrefix prefix;
    const std::string name = c.mutex ? "Global\\Quenlix_Marked_Mutex" : "Global\\Quenlix_Marked_Memory";
    std::unique_ptr<fixtures::PipedChild> holder;
    if (c.mutex) {
      holder = std::make_unique<fixtures::PipedChild>(std::vector<std::string>{kBin + "/named_mutex_child", "hold", name});
      ASSERT_EQ(holder->ReadLine(), std::to_string(NamedMutex::kErrorSuccess));
    } else {
      holder = std::make_unique<fixtures::PipedChild>(std::vector<std::string>{kBin + "/named_objects_child", "hold", name});
      for (int i = 0; i < 2000 && FlagInFile(name) != 1; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(FlagInFile(name), 1u);
    }
    std::optional<fixtures::LateLock> late;
    if (!c.alive) {
      late.emplace(name);
      ASSERT_TRUE(late->held());
      holder->Kill(SIGKILL);
      ASSERT_TRUE(holder->Wait());
    }
    ASSERT_TRUE(fixtures::MarkGivenUp(name, c.wiped));

    const auto started = std::chrono::steady_clock::now();
    const auto answer = AnswerOfChild([&] { return c.mutex ? OpenMutex(name, c.create) : OpenShared(name, c.create); },
                                      10s + 20s);  // its patience, and slack for a loaded machine
    ASSERT_TRUE(answer.has_value()) << "no answer within the patience, after "
                                    << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
                                    << " s";
    EXPECT_EQ(*answer, c.answer);
    if (c.alive) {
      // The holder still has its object: a later opener joins it too.
      EXPECT_EQ(AnswerOfChild([&] { return c.mutex ? OpenMutex(name, false) : OpenShared(name, false); }, 30s),
                "exists");
    }
  }
}

// A process that enters itself in the table at `table` of the file at `path` (the first one writes a
// new table), says so on `ready`, and ends once `gate` is closed by every other process.
pid_t Holder(const std::string& path, off_t table, bool first, int ready, int gate, const std::vector<int>& close_fds) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (int fd : close_fds) ::close(fd);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool entered = false;
  if (fd >= 0 && first) {
    holders::TableLock lock(fd, table, std::chrono::steady_clock::now() + 30s);
    entered = lock.locked() && holders::EnterNew(fd, table) == holders::Entry::kNamed;
  } else if (fd >= 0) {
    holders::Entry entry = holders::Entry::kFailed;
    entered = holders::JoinExisting(fd, path, table, std::chrono::steady_clock::now() + 30s, &entry) ==
                  holders::Join::kJoined &&
              entry == holders::Entry::kNamed;
  }
  const char answer = entered ? 'y' : 'n';
  if (::write(ready, &answer, 1) != 1) ::_exit(3);
  char c;
  while (::read(gate, &c, 1) > 0) {
  }
  ::_exit(0);
}

// The processes of a table are looked at through process descriptors, of which a process keeps a
// bounded number. A table that lists more ended holders than that, besides one live holder, still
// counts the live one, also while the ended ones are reaped between the descriptors' opening and
// their poll. When that happens is up to the scheduler: a few rounds make it likely.
TEST(ObjectHoldersTest, ALiveHolderCountsBesideManyEndedOnes) {
  fixtures::TempPrefix prefix;
  constexpr off_t kTable = 2048;
  constexpr int kEnded = 70;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = (prefix.dir() / ("holders" + std::to_string(round))).string();
    {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, kTable + static_cast<off_t>(holders::kTableBytes)), 0);
      ::close(fd);
    }
    int ready[2], live_gate[2], ended_gate[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(live_gate), 0);
    ASSERT_EQ(::pipe(ended_gate), 0);
    const std::vector<int> parent_ends{ready[0], live_gate[1], ended_gate[1]};
    auto entered = [&] {
      char c = 0;
      return ::read(ready[0], &c, 1) == 1 && c == 'y';
    };
    // The live holder first, then the others, all alive while they enter.
    const pid_t live = Holder(path, kTable, true, ready[1], live_gate[0], parent_ends);
    ASSERT_GT(live, 0);
    ASSERT_TRUE(entered());
    std::vector<pid_t> ended;
    for (int i = 0; i < kEnded; ++i) {
      const pid_t pid = Holder(path, kTable, false, ready[1], ended_gate[0], parent_ends);
      ASSERT_GT(pid, 0);
      ended.push_back(pid);
      ASSERT_TRUE(entered()) << "holder " << i;
    }
    // The others end, and are not reaped yet.
    ::close(ended_gate[1]);
    for (pid_t pid : ended) {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }

    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto held = [&] {
      holders::TableLock lock(fd, kTable, std::chrono::steady_clock::now() + 30s);
      return lock.locked() && holders::HasLiveHolder(fd, kTable);
    };
    EXPECT_TRUE(held());
    // Reaped one by one while the table is looked at again and again: each one some looks after the
    // last, so that it goes in the middle of a look that began with it unreaped.
    std::atomic<bool> reaped_all{false};
    std::thread reaper([&] {
      for (pid_t pid : ended) {
        std::this_thread::sleep_for(5ms);
        ::waitpid(pid, nullptr, 0);
      }
      reaped_all = true;
    });
    int looks = 0, dead = 0;
    while (!reaped_all) {
      ++looks;
      if (!held()) ++dead;
    }
    reaper.join();
    EXPECT_EQ(dead, 0) << "of " << looks << " looks";
    EXPECT_TRUE(held());

    ::close(fd);
    ::close(live_gate[1]);
    EXPECT_EQ(::waitpid(live, nullptr, 0), live);
    for (int end : {ready[0], ready[1], live_gate[0], ended_gate[0]}) ::close(end);
  }
}

}  // namespace
