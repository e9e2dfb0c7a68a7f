// Shared mappings whose file another party cuts short: a fault on a registered mapping loses that
// mapping (zero pages of the process's own in its place) and the process goes on, with or without the
// crash filter, also when the fault is the C library's (a robust mutex's list link); a fault
// elsewhere, or a SIGSEGV, is still a crash.
#include "platform/memory_guard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/crash_signals.h"

namespace {

// A file of two pages mapped shared, entered in the table of shared mappings unless asked not to;
// `Cut` truncates the file to nothing, so that touching either page raises SIGBUS.
class CutMapping {
 public:
  explicit CutMapping(bool registered = true) {
    char path[] = "/tmp/memory_guard_XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(2 * page_)) == 0) {
      void* m = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (m != MAP_FAILED) data_ = static_cast<uint8_t*>(m);
    }
    if (registered && data_ != nullptr) entry_ = platform::RegisterSharedMapping(data_, 2 * page_);
  }
  ~CutMapping() {
    if (data_ && platform::UnregisterSharedMapping(entry_)) ::munmap(data_, 2 * page_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return data_ != nullptr; }
  void Cut() { ASSERT_EQ(::ftruncate(fd_, 0), 0); }
  uint8_t* page(int i) const { return data_ + i * page_; }
  size_t size() const { return 2 * page_; }
  uint32_t entry() const { return entry_; }
  template <typename Body>
  bool Access(Body&& body) {
    return platform::GuardedAccess(data_, 2 * page_, std::forward<Body>(body));
  }

 private:
  int fd_ = -1;
  size_t page_ = 0;
  uint8_t* data_ = nullptr;
  uint32_t entry_ = 0;
};

enum class Filter { kNone, kInstalled, kInstalledThenRemoved };

void SetFilter(Filter f) {
  if (f == Filter::kNone) return;
  ASSERT_TRUE(platform::InstallCrashFilter({[](const platform::CrashContext&) {}, std::chrono::milliseconds(1000)}));
  if (f == Filter::kInstalledThenRemoved) platform::UninstallCrashFilter();
}

TEST(MemoryGuardTest, FaultOnARegisteredMappingLosesItAndTheProcessGoesOn) {
  struct Case {
    const char* name;
    Filter filter;
    bool write;
  };
  for (const Case c : {Case{"no filter, read", Filter::kNone, false}, Case{"no filter, write", Filter::kNone, true},
                       Case{"filter installed, read", Filter::kInstalled, false},
                       Case{"filter installed, write", Filter::kInstalled, true},
                       Case{"filter removed again", Filter::kInstalledThenRemoved, false}}) {
    SCOPED_TRACE(c.name);
    CutMapping m;
    ASSERT_TRUE(m.ok());
    ASSERT_NE(m.entry(), 0u);
    SetFilter(c.filter);
    uint8_t* p = m.page(1);
    uint32_t seen = 1;
    EXPECT_TRUE(m.Access([&] { seen = *p; }));
    EXPECT_EQ(seen, 0u);
    EXPECT_FALSE(platform::SharedMappingLost(m.entry()));

    m.Cut();
    const uint64_t faults = platform::GuardedFaultCount();
    bool reached_end = false;
    EXPECT_FALSE(m.Access([&] {
      if (c.write) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).fetch_add(1);
      } else {
        std::memcpy(&seen, p, sizeof seen);
      }
      reached_end = true;
    }));
    // The instruction ran again on zero pages and the body went on to its end.
    EXPECT_TRUE(reached_end);
    EXPECT_EQ(platform::GuardedFaultCount(), faults + 1);
    EXPECT_TRUE(platform::SharedMappingLost(m.entry()));

    // Every later access fails without running, on this thread and on others.
    bool ran = false;
    EXPECT_FALSE(m.Access([&] { ran = true; }));
    bool other_result = true;
    std::thread([&] { other_result = m.Access([&] { ran = true; }); }).join();
    EXPECT_FALSE(other_result);
    EXPECT_FALSE(ran);
    // The range stays mapped (private pages now): touching it outside any access faults no more.
    *m.page(0) = 7;
    EXPECT_EQ(*m.page(0), 7);
    EXPECT_EQ(platform::GuardedFaultCount(), faults + 1);
    if (c.filter == Filter::kInstalled) platform::UninstallCrashFilter();
  }
}

// Another thread loses the mapping while this one is between two reads of it: the access reports the
// loss although its own reads never faulted.
TEST(MemoryGuardTest, ALossOnAnotherThreadFailsAnAccessUnderWay) {
  CutMapping m;
  ASSERT_TRUE(m.ok());
  std::atomic<int> step{0};
  std::thread other([&] {
    while (step.load() != 1) std::this_thread::yield();
    m.Cut();
    [[maybe_unused]] volatile uint8_t v = *m.page(1);  // faults: the mapping goes
    step.store(2);
  });
  const bool whole = m.Access([&] {
    [[maybe_unused]] volatile uint8_t a = *m.page(0);
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
    [[maybe_unused]] volatile uint8_t b = *m.page(0);
  });
  other.join();
  EXPECT_FALSE(whole);
  EXPECT_FALSE(platform::UnregisterSharedMapping(m.entry()));  // lost: not to be unmapped
}

// A thread holds a process-shared robust mutex whose file is then cut. The C library links the robust
// mutexes a thread holds through their memory: taking or giving back another one writes into the cut
// page, outside any access of ours. The process goes on, in either order, and the thread can end.
TEST(MemoryGuardTest, TheLibrarysWritesIntoACutRobustMutexDoNotEndTheProcess) {
  auto init = [](CutMapping& m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(m.page(0)), &attr);
    pthread_mutexattr_destroy(&attr);
    return reinterpret_cast<pthread_mutex_t*>(m.page(0));
  };
  struct Case {
    const char* name;
    bool lock_b_before_cut;  // B taken while A is whole (B's link then points at A)
  };
  for (const Case c : {Case{"lock A, cut A, lock B, unlock B", false}, Case{"lock A, lock B, cut A, unlock B", true}}) {
    SCOPED_TRACE(c.name);
    CutMapping a_map, b_map;
    ASSERT_TRUE(a_map.ok() && b_map.ok());
    pthread_mutex_t* a = init(a_map);
    pthread_mutex_t* b = init(b_map);
    const uint64_t faults = platform::GuardedFaultCount();
    std::thread t([&] {
      ASSERT_EQ(pthread_mutex_lock(a), 0);
      if (c.lock_b_before_cut) {
        ASSERT_EQ(pthread_mutex_lock(b), 0);
      }
      a_map.Cut();
      if (!c.lock_b_before_cut) {
        ASSERT_EQ(pthread_mutex_lock(b), 0);
      }
      ASSERT_EQ(pthread_mutex_unlock(b), 0);
      ASSERT_EQ(pthread_mutex_lock(b), 0);
      ASSERT_EQ(pthread_mutex_unlock(b), 0);
      // A is lost: the project's own code refuses it (its access fails); the thread ends holding it.
      EXPECT_FALSE(a_map.Access([&] { pthread_mutex_unlock(a); }));
    });
    t.join();
    EXPECT_TRUE(platform::SharedMappingLost(a_map.entry()));
    EXPECT_FALSE(platform::SharedMappingLost(b_map.entry()));
    EXPECT_EQ(platform::GuardedFaultCount(), faults + 1);
    // B is whole and free.
    ASSERT_EQ(pthread_mutex_trylock(b), 0);
    ASSERT_EQ(pthread_mutex_unlock(b), 0);
  }
}

// Runs `body` in a child process and returns what its crash filter (when installed) reported, and
// how it ended: 'B' for SIGBUS, 'V' for SIGSEGV, 'S' when `body` returned.
struct ChildEnd {
  std::string reported;
  int status = 0;
};
ChildEnd RunInChild(bool filter, const std::function<void()>& body) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(report[0]);
    const int fd = report[1];
    if (filter) {
      platform::CrashFilterOptions o;
      o.on_crash = [fd](const platform::CrashContext& ctx) {
        const char r = ctx.signal == SIGBUS ? 'B' : ctx.signal == SIGSEGV ? 'V' : 'X';
        [[maybe_unused]] ssize_t w = ::write(fd, &r, 1);
      };
      o.wait_limit = std::chrono::milliseconds(5000);
      if (!platform::InstallCrashFilter(std::move(o))) ::_exit(3);
    }
    body();
    const char survived = 'S';
    [[maybe_unused]] ssize_t w = ::write(fd, &survived, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ChildEnd end;
  char ch;
  while (::read(report[0], &ch, 1) == 1) end.reported += ch;
  ::close(report[0]);
  ::waitpid(child, &end.status, 0);
  return end;
}

// Faults that are no cut of a registered mapping stay crashes: a SIGBUS on a mapping nobody registered
// (also after an access whose body threw), and a SIGSEGV inside a registered mapping (a write to a
// page made read-only: a fault of our own, not another process's cut).
TEST(MemoryGuardTest, FaultsThatAreNoCutOfARegisteredMappingAreStillCrashes) {
  struct Case {
    const char* name;
    int signal;
    std::function<void()> body;
  };
  const Case cases[] = {
      {"SIGBUS on an unregistered mapping", SIGBUS,
       [] {
         CutMapping covered, cut(false);
         cut.Cut();
         covered.Access([&] { *cut.page(0) = 1; });
       }},
      {"SIGBUS on an unregistered mapping after a body that threw", SIGBUS,
       [] {
         CutMapping covered, cut(false);
         try {
           covered.Access([] { throw std::runtime_error("out of memory"); });
         } catch (const std::exception&) {
         }
         cut.Cut();
         *cut.page(0) = 1;
       }},
      {"SIGSEGV inside a registered mapping", SIGSEGV,
       [] {
         CutMapping covered;
         ::mprotect(covered.page(1), static_cast<size_t>(::sysconf(_SC_PAGESIZE)), PROT_READ);
         covered.Access([&] { *covered.page(1) = 1; });
       }},
  };
  for (const Case& c : cases) {
    for (const bool filter : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (filter ? ", with crash filter" : ", without crash filter"));
      const ChildEnd end = RunInChild(filter, c.body);
      EXPECT_EQ(end.reported.find('S'), std::string::npos) << end.reported;
      EXPECT_FALSE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
      if (filter) {
        EXPECT_EQ(end.reported, c.signal == SIGBUS ? "B" : "V");
        EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == c.signal) << end.status;
      }
    }
  }
}

}  // namespace
