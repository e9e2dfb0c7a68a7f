// Guarded access to a mapping whose file another party cuts short: the fault comes back as a failed
// access and the process goes on, with or without the crash filter; a fault outside what the guard
// covers is still a crash.
#include "platform/memory_guard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/crash_signals.h"

namespace {

// A file of two pages mapped shared; `Cut` truncates the file to nothing, so that touching either
// page raises SIGBUS.
class CutMapping {
 public:
  CutMapping() {
    char path[] = "/tmp/memory_guard_XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(2 * page_)) == 0) {
      void* m = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (m != MAP_FAILED) data_ = static_cast<uint8_t*>(m);
    }
  }
  ~CutMapping() {
    if (data_) ::munmap(data_, 2 * page_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return data_ != nullptr; }
  void Cut() { ASSERT_EQ(::ftruncate(fd_, 0), 0); }
  uint8_t* page(int i) const { return data_ + i * page_; }
  size_t page_size() const { return page_; }

 private:
  int fd_ = -1;
  size_t page_ = 0;
  uint8_t* data_ = nullptr;
};

enum class Filter { kNone, kInstalled, kInstalledThenRemoved };

void SetFilter(Filter f) {
  if (f == Filter::kNone) return;
  ASSERT_TRUE(platform::InstallCrashFilter({[](const platform::CrashContext&) {}, std::chrono::milliseconds(1000)}));
  if (f == Filter::kInstalledThenRemoved) platform::UninstallCrashFilter();
}

TEST(MemoryGuardTest, FaultOnCoveredMemoryFailsTheAccessAndTheProcessGoesOn) {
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
    SetFilter(c.filter);
    uint8_t* p = m.page(1);
    // Whole: the access runs to its end.
    uint32_t seen = 1;
    EXPECT_TRUE(platform::GuardedAccess(m.page(0), 2 * m.page_size(), [&] { seen = *p; }));
    EXPECT_EQ(seen, 0u);
    m.Cut();
    const uint64_t faults = platform::GuardedFaultCount();
    bool reached_end = false;
    EXPECT_FALSE(platform::GuardedAccess(m.page(0), 2 * m.page_size(), [&] {
      if (c.write) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).fetch_add(1);
      } else {
        std::memcpy(&seen, p, sizeof seen);
      }
      reached_end = true;
    }));
    EXPECT_FALSE(reached_end);
    EXPECT_EQ(platform::GuardedFaultCount(), faults + 1);
    // The thread, its signal mask included, is as before: a second fault is caught as well.
    EXPECT_FALSE(platform::GuardedAccess(m.page(0), 2 * m.page_size(), [&] { seen = *m.page(0); }));
    if (c.filter == Filter::kInstalled) platform::UninstallCrashFilter();
  }
}

TEST(MemoryGuardTest, GuardsNestAndEachTakesTheFaultsOfItsOwnRange) {
  CutMapping outer_map, inner_map;
  ASSERT_TRUE(outer_map.ok() && inner_map.ok());
  inner_map.Cut();
  bool outer_went_on = false;
  bool inner_result = true;
  EXPECT_TRUE(platform::GuardedAccess(outer_map.page(0), 2 * outer_map.page_size(), [&] {
    inner_result = platform::GuardedAccess(inner_map.page(0), 2 * inner_map.page_size(),
                                           [&] { *inner_map.page(0) = 1; });
    outer_went_on = true;
  }));
  EXPECT_FALSE(inner_result);
  EXPECT_TRUE(outer_went_on);

  // A fault on the outer range inside the inner guard ends both at the outer one.
  outer_map.Cut();
  CutMapping whole;
  ASSERT_TRUE(whole.ok());
  bool inner_ended = false;
  EXPECT_FALSE(platform::GuardedAccess(outer_map.page(0), 2 * outer_map.page_size(), [&] {
    platform::GuardedAccess(whole.page(0), 2 * whole.page_size(), [&] { *outer_map.page(1) = 1; });
    inner_ended = true;
  }));
  EXPECT_FALSE(inner_ended);
  // Both frames are gone: a fault now on the inner range is nobody's guard but a new one.
  EXPECT_TRUE(platform::GuardedAccess(whole.page(0), 2 * whole.page_size(), [&] { *whole.page(0) = 2; }));
}

TEST(MemoryGuardTest, GuardOnAnotherThreadDoesNotCoverThisOne) {
  CutMapping m;
  ASSERT_TRUE(m.ok());
  m.Cut();
  bool result = true;
  std::thread t([&] {
    result = platform::GuardedAccess(m.page(0), 2 * m.page_size(), [&] { *m.page(1) = 3; });
  });
  t.join();
  EXPECT_FALSE(result);
}

// A fault outside the guarded range is a crash as before: with the crash filter installed it is
// reported and the process dies; without, the process dies of it.
TEST(MemoryGuardTest, FaultOutsideTheCoveredRangeIsStillACrash) {
  for (const bool filter : {false, true}) {
    SCOPED_TRACE(filter ? "with crash filter" : "without crash filter");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      CutMapping covered, cut;
      if (!covered.ok() || !cut.ok()) ::_exit(2);
      cut.Cut();
      const int fd = report[1];
      if (filter) {
        platform::CrashFilterOptions o;
        o.on_crash = [fd](const platform::CrashContext& ctx) {
          const char r = ctx.signal == SIGBUS ? 'B' : 'X';
          [[maybe_unused]] ssize_t w = ::write(fd, &r, 1);
        };
        o.wait_limit = std::chrono::milliseconds(5000);
        if (!platform::InstallCrashFilter(std::move(o))) ::_exit(3);
      }
      platform::GuardedAccess(covered.page(0), 2 * covered.page_size(), [&] { *cut.page(0) = 1; });
      const char survived = 'S';
      [[maybe_unused]] ssize_t w = ::write(fd, &survived, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    std::string got;
    char ch;
    while (::read(report[0], &ch, 1) == 1) got += ch;
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(got.find('S'), std::string::npos) << got;
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (filter) {
      EXPECT_EQ(got, "B");
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
    }
  }
}

}  // namespace
