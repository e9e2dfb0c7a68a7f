/*
 * Implements the queued log: logging threads format their lines and push them under mutex_ onto
 * pending_, and the one writer thread that Open starts swaps the whole queue out and appends it to
 * the file outside the lock. enabled_ gates every producer: Open sets it before starting the
 * writer, and Close clears it, wakes and joins the writer, then writes what is left itself. Flush
 * waits on drained_ until the queue is empty and the writer holds nothing.
 */
#include "common/log/install_logger.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/never_destroyed.h"
#include "common/url_util.h"
#include "platform/layer_log.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;

uint32_t CurrentThreadId() {
  // The system call is made once per thread; later calls read the thread-local copy.
  thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

std::string FormatLogTimestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ticks = duration_cast<nanoseconds>(now.time_since_epoch()).count() / 100;  // 100 ns units
  const time_t seconds = static_cast<time_t>(ticks / 10'000'000);
  // Example: 12,345,678,901 ticks give 1234 seconds and 1,234,567 whole milliseconds, so millis is
  // 1,234,567 - 1,234,000 = 567.
  const int millis = static_cast<int>(ticks / 10'000 - static_cast<long long>(seconds) * 1000);
  tm local{};
  localtime_r(&seconds, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:03d}] ", buf, millis);
}

InstallLogger& InstallLogger::Instance() {
  // lives until process exit
  static base::NeverDestroyed<InstallLogger> logger(base::kBuiltBy, [] { return InstallLogger(); });
  return *logger;
}

uint32_t InstallLogger::ProcessId() {
  static const uint32_t pid = static_cast<uint32_t>(::getpid());
  return pid;
}

void InstallLogger::OpenOnce(std::string_view name, std::ios::openmode mode) {
  std::call_once(open_once_, [&] { Open(name, mode); });
}

void InstallLogger::Open(std::string_view name, std::ios::openmode mode) {
  const std::string folder =
      platform::JoinWindowsPath(platform::KnownFolderPath(platform::KnownFolder::kTemp), "Halvern\\Quenlix");
  std::error_code ec;
  std::string replaced;
  if (auto host = platform::ToHostPath(folder)) {
    // symlink_status judges a link itself rather than its target, so a link or file at the
    // folder's name is removed and a real folder made in its place.
    if (fs::exists(fs::symlink_status(*host, ec)) && !fs::is_directory(fs::symlink_status(*host, ec))) {
      fs::remove_all(*host, ec);
    }
    if (!fs::exists(*host, ec)) fs::create_directories(*host, ec);
    path_ = (*host / (std::string(name) + ".log")).string();
    // When the folder's path cannot be mapped to the host, the file stays closed; the writer still
    // runs and WriteLines drops every line.
    file_.OpenHost(path_, (mode & std::ios::trunc) != 0, &replaced);
  }
  // This must come before the thread starts, or WriterLoop would see false and end at once.
  enabled_.store(true, std::memory_order_release);
  writer_ = std::thread([this] { WriterLoop(); });
  Enqueue(fmt::format("\n\n=================================================================\n{}[{}.{}] log start",
                      FormatLogTimestamp(), CurrentThreadId(), ProcessId()));
  if (!replaced.empty()) {
    LogFormat("log file {} was {}: removed, and the log made afresh", "Open").Emit(path_, replaced);
  }
  // What the platform layer found damaged (also before the log opened) goes into this log.
  platform::SetLayerLogSink([](std::string_view line) { LogFormat("{}", "platform").Emit(line); });
}

void InstallLogger::Close() {
  platform::SetLayerLogSink({});
  if (file_.is_open()) {
    Enqueue(fmt::format("{}[{}.{}] log end\n=================================================================",
                        FormatLogTimestamp(), CurrentThreadId(), ProcessId()));
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared under mutex_ so the writer cannot check its wait condition between this store and
    // the notify and then sleep for good.
    enabled_.store(false, std::memory_order_release);
    wake_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
  if (file_.is_open()) {
    std::deque<std::string> rest;
    {
      std::lock_guard lock(mutex_);
      // Lines pushed before enabled_ was cleared but never taken by the writer are written here,
      // after the join, so no second thread touches file_.
      rest.swap(pending_);
    }
    WriteLines(rest);
    file_.Close();
  }
}

void InstallLogger::Enqueue(std::string_view text) {
  if (!enabled_.load(std::memory_order_acquire)) return;
  Push(std::string(text));
}

std::string InstallLogger::host_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void InstallLogger::Push(std::string line) {
  // Addresses of components, installers and services may carry user information: never written.
  line = HideUrlCredentials(line);
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(line));
  wake_.notify_one();
}

void InstallLogger::WriteLines(std::deque<std::string>& lines) {
  for (const auto& line : lines) {
    if (file_.is_open()) file_.Append(line + '\n');
  }
  lines.clear();
}

void InstallLogger::WriterLoop() {
  std::deque<std::string> mine;
  while (enabled_.load(std::memory_order_acquire)) {
    {
      std::unique_lock lock(mutex_);
      // When Close wakes it, the writer still takes and writes whatever is queued; the loop test
      // then sees false and ends.
      wake_.wait(lock, [this] { return !pending_.empty() || !enabled_.load(std::memory_order_acquire); });
      mine.swap(pending_);
      // Set under the same lock as the swap, so Flush never sees an empty queue while lines are
      // still on their way to the file.
      writing_ = true;
    }
    WriteLines(mine);
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
    }
    drained_.notify_all();
  }
}

void InstallLogger::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Once logging is off, Flush returns at once instead of waiting out the limit.
  drained_.wait_for(lock, limit, [this] {
    return (pending_.empty() && !writing_) || !enabled_.load(std::memory_order_acquire);
  });
}
