/*
 * Wraps a process in a handle built on a pidfd, either opened by id or adopted by the start code
 * through ProcessAccess. Waiting polls the pidfd against a steady-clock deadline, and for children
 * a waitid on the same pidfd reaps the process and records its exit code. Closing a child that
 * still runs moves its pidfd into a shared, mutex-guarded orphan list, which each later Close or
 * ReapOrphans call tries to reap. The current process id is cached and cleared in the child after
 * a fork.
 */
#include "platform/process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/deadline.h"
#include "platform/process_internal.h"

using Clock = std::chrono::steady_clock;

#ifndef P_PIDFD
// The waitid id type that takes a pidfd, for C library headers that do not define it.
#define P_PIDFD static_cast<idtype_t>(3)
#endif

namespace platform {

namespace {

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Children whose handles were closed while they still ran. They are reaped once they have ended, at
// the next start or close, so that they do not stay behind as zombies.
std::mutex g_orphans_mutex;
std::vector<int> g_orphans;

// True when the child was reaped, or when waitid fails other than by EINTR (nothing left to reap);
// false while it still runs or on EINTR, so that it stays listed.
bool ReapNow(int pidfd) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
    return errno != EINTR;  // ECHILD and the like: nothing left to reap
  }
  return info.si_pid != 0;
}

void AddOrphan(int pidfd) {
  std::lock_guard lock(g_orphans_mutex);
  g_orphans.push_back(pidfd);
}

}  // namespace

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void ReapOrphans() {
  std::lock_guard lock(g_orphans_mutex);
  std::erase_if(g_orphans, [](int fd) {
    if (!ReapNow(fd)) return false;
    ::close(fd);
    return true;
  });
}

Process::~Process() { Close(); }

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      pidfd_(other.pidfd_),
      child_(other.child_),
      reaped_(other.reaped_),
      terminated_(other.terminated_),
      exit_code_(other.exit_code_) {
  // Only the pidfd and pid are reset, so that the moved-from object's Close returns at once.
  other.pidfd_ = -1;
  other.pid_ = 0;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    child_ = other.child_;
    reaped_ = other.reaped_;
    terminated_ = other.terminated_;
    exit_code_ = other.exit_code_;
    other.pidfd_ = -1;
    other.pid_ = 0;
  }
  return *this;
}

std::optional<Process> Process::Open(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return std::nullopt;
  return Process(static_cast<pid_t>(pid), fd, false);
}

void Process::Close() {
  if (pidfd_ < 0) return;
  // An unreaped child that still runs keeps its pidfd open in the orphan list, since the later
  // waitid needs it to reap the child.
  if (child_ && !reaped_ && !Reap(false)) {
    AddOrphan(pidfd_);
  } else {
    ::close(pidfd_);
  }
  pidfd_ = -1;
  ReapOrphans();
}

bool Process::Reap(bool block) {
  if (reaped_) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc != 0 && errno == EINTR);
  // With WNOHANG, a si_pid of 0 means the child has not ended yet.
  if (rc != 0 || info.si_pid == 0) return false;
  reaped_ = true;
  // For example, exit(3) gives 3, Terminate(5) followed by SIGKILL keeps 5, and an end by SIGTERM
  // (15) gives 143.
  if (info.si_code == CLD_EXITED) {
    exit_code_ = static_cast<uint32_t>(info.si_status);
  } else if (terminated_ && info.si_status == SIGKILL) {
    // keep the code given to Terminate
  } else {
    exit_code_ = 128u + static_cast<uint32_t>(info.si_status);
  }
  return true;
}

uint32_t Process::WaitUntil(Clock::time_point deadline) {
  if (pidfd_ < 0) return kWaitFailed;
  if (reaped_) return kWaitObject0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // Round up, so that a wait never ends a little before its deadline.
    const long long ms = std::min<long long>(left.count() + (left.count() > 0 ? 1 : 0), 1 << 30);
    pollfd p{pidfd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(ms));
    if (rc > 0) {
      // Only a child can be reaped; for another process, a readable pidfd alone means it has
      // ended.
      if (child_) Reap(false);
      return kWaitObject0;
    }
    if (rc < 0 && errno != EINTR) return kWaitFailed;
    if (rc == 0 && Clock::now() >= deadline) return kWaitTimeout;
  }
}

uint32_t Process::Wait(std::chrono::milliseconds timeout) { return WaitUntil(DeadlineAfter(timeout)); }

bool Process::HasEnded() {
  if (pidfd_ < 0) return true;
  if (reaped_) return true;
  return WaitUntil(Clock::now()) == kWaitObject0;
}

std::optional<uint32_t> Process::ExitCode() {
  if (pidfd_ < 0) return std::nullopt;
  if (!HasEnded()) return kStillActive;
  // The process has ended, so the blocking reap returns without waiting.
  if (child_ && Reap(true)) return exit_code_;
  if (terminated_) return exit_code_;
  return std::nullopt;
}

bool Process::Terminate(uint32_t exit_code) {
  if (pidfd_ < 0) return false;
  if (reaped_) return true;
  // ESRCH means the process is already gone, which counts as success.
  if (PidfdSendSignal(pidfd_, SIGKILL) != 0) return errno == ESRCH;
  // A second Terminate keeps the exit code given by the first.
  if (!terminated_) {
    terminated_ = true;
    exit_code_ = exit_code;
  }
  return true;
}

namespace {
// The process id, asked of the kernel once per process (a child made by fork asks again).
std::atomic<uint32_t> g_process_id{0};
void ForgetProcessId() { g_process_id.store(0, std::memory_order_relaxed); }
}  // namespace

uint32_t CurrentProcessId() {
  uint32_t pid = g_process_id.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // Registered on the first call only; after a fork, the child's next call asks getpid again.
  [[maybe_unused]] static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetProcessId);
  pid = static_cast<uint32_t>(::getpid());
  g_process_id.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace platform
