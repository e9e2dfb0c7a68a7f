/*
 * Turns SIGINT and SIGTERM into ordinary events on a dedicated thread. Once the signals are
 * blocked, they stay pending for the signalfd instead of running their default action. Start opens
 * a signalfd for the stop set and an eventfd, then runs Run on a new thread. Run polls both
 * descriptors. Stop writes to the eventfd to end that poll, joins the thread and closes both
 * descriptors.
 */
#include "platform/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

namespace {
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::~StopSignalWatcher() { Stop(); }

bool StopSignalWatcher::Start(std::function<void(int)> on_signal) {
  if (thread_.joinable()) return false;
  const sigset_t set = StopSet();
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    // Closes whichever descriptor did open; no thread exists yet, so nothing is joined.
    Stop();
    return false;
  }
  on_signal_ = std::move(on_signal);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void StopSignalWatcher::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // Any nonzero count makes the eventfd readable and wakes Run's poll; the write is retried when
    // a signal interrupts it.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  signal_fd_ = wake_fd_ = -1;
}

void StopSignalWatcher::Run() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is checked first, so a stop request ends the loop even when a signal is
    // readable at the same time.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // A short or failed read is skipped rather than reported as a signal.
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && on_signal_) {
        on_signal_(static_cast<int>(info.ssi_signo));
      }
    }
  }
}

}  // namespace platform
