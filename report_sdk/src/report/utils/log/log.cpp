/*
 * Implements the SDK's own log. A logging site builds a LogLine, and when the line ends its
 * destructor hands the text to the process-wide Logger while logging is enabled. Write stamps the
 * entry with the local time and queues it under the mutex. One writer thread drains the queue in
 * batches, appends formatted lines to the file and moves the file to a single ".bak" copy once it
 * passes kRotateSize. Stop sets stopping_, which makes later writes drop their entries, and lets
 * the writer finish its last batch and an " End..." line before it exits.
 */
#include "report/utils/log/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>

#include "platform/executable.h"
#include "platform/file.h"

namespace Tallyo {
namespace {

// Set once by SetLogOff and never cleared, so a switched-off log stays off for the process.
std::atomic<bool> g_off{false};
std::atomic<bool> g_process_stopping{false};

const char* LevelName(int32_t level) {
  switch (level) {
    case 2:
      return "Warn";
    case 3:
      return "Error";
    default:
      return "Info";
  }
}

void FillTime(LogEntry& e) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  e.year = tm.tm_year + 1900;
  e.month = tm.tm_mon + 1;
  e.day = tm.tm_mday;
  e.hour = tm.tm_hour;
  e.minute = tm.tm_min;
  e.second = tm.tm_sec;
  // Epoch milliseconds modulo 1000: a time ending in 1234 ms gives 234.
  e.millisecond = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
}

std::string TimeText() {
  LogEntry e;
  FillTime(e);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d:%03d", e.year, e.month, e.day, e.hour,
                e.minute, e.second, e.millisecond);
  return buf;
}

// Keeps at most the first 259 bytes; shorter input is returned whole.
std::string Cut(std::string_view s) { return std::string(s.substr(0, 259)); }

std::filesystem::path ExeDir() { return platform::ExecutableHostPath().parent_path(); }

}  // namespace

void SetLogOff() { g_off.store(true); }
bool LogEnabled() { return !g_off.load(std::memory_order_relaxed) && !g_process_stopping.load(); }

Logger& Logger::Instance() {
  // Kept for the life of the process (never freed), so that logging sites that run during exit find
  // it; at exit it is stopped, and later lines are dropped.
  static Logger* logger = [] {
    auto* l = new Logger(ExeDir() / "tallyo_report.log");
    // Sets g_process_stopping before stopping the logger, so LogLine destructors that run later
    // during exit see LogEnabled false and drop their lines.
    std::atexit([] {
      g_process_stopping.store(true);
      Logger::Instance().Stop();
    });
    return l;
  }();
  return *logger;
}

Logger::Logger(std::filesystem::path path) : path_(std::move(path)) { Start(); }

Logger::~Logger() { Stop(); }

void Logger::Start() {
  writer_ = std::thread([this] { WriterLoop(); });
  Write(0, __FILE__, "Tallyo::Logger::Start", __LINE__, static_cast<int32_t>(::syscall(SYS_gettid)),
        "Start...");
}

void Logger::Write(int32_t level, std::string_view file, std::string_view function, int32_t line,
                   int32_t thread_id, std::string message) {
  LogEntry e;
  e.level = level;
  e.file = Cut(file);
  e.function = Cut(function);
  e.line = line;
  e.thread_id = thread_id;
  FillTime(e);
  e.message = std::move(message);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the mutex the writer swaps the queue with: an entry queued before Stop lands
    // in the final batch, and any entry after it is dropped.
    if (stopping_) return;
    queue_.push_back(std::move(e));
  }
  cv_.notify_one();
}

std::string Logger::FormatLine(const LogEntry& e) {
  std::string_view file = e.file;
  // Keeps only the base name with either separator: "a/b\\c.cpp" becomes "c.cpp".
  size_t slash = file.find_last_of("\\/");
  if (slash != std::string_view::npos) file = file.substr(slash + 1);
  char head[700];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d:%03d [tid=%d][%s][%.*s:%s@:%d] ", e.year,
                e.month, e.day, e.hour, e.minute, e.second, e.millisecond, e.thread_id,
                LevelName(e.level), static_cast<int>(file.size()), file.data(), e.function.c_str(),
                e.line);
  return std::string(head) + e.message + "\r\n";
}

void Logger::Rotate(const std::filesystem::path& path) {
  std::error_code ec;
  // Errors go into ec and are ignored. An old ".bak" is removed first, so the rename replaces it.
  if (!std::filesystem::exists(path, ec)) return;
  auto bak = path;
  bak += ".bak";
  std::filesystem::remove(bak, ec);
  std::filesystem::rename(path, bak, ec);
}

void Logger::WriterLoop() {
  // Never written through a link or into a FIFO at the log's name: what stands there is made a file afresh.
  platform::AppendFile out;
  out.OpenHost(path_, /*truncate=*/false);
  for (;;) {
    std::deque<LogEntry> batch;
    bool stopping;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_ && queue_.empty()) cv_.wait_for(lock, std::chrono::seconds(1));
      batch.swap(queue_);
      stopping = stopping_;
    }
    for (const auto& e : batch) {
      if (out.is_open()) out.Append(FormatLine(e));
    }
    // Checked only after the batch is written, so the last queued entries reach the file before
    // the closing line.
    if (stopping) break;
    // Checked after each batch, so the file can exceed kRotateSize by up to one batch. It then
    // reopens truncated.
    if (out.is_open() && out.Size() > kRotateSize) {
      out.Close();
      Rotate(path_);
      out.OpenHost(path_, /*truncate=*/true);
    }
  }
  if (out.is_open()) {
    out.Append(TimeText() + " End...\r\n");
    out.Close();
  }
  std::error_code ec;
  // The final batch may push the file past the limit; rotating it now lets the next start begin
  // with a fresh file.
  if (std::filesystem::file_size(path_, ec) > kRotateSize && !ec) Rotate(path_);
}

void Logger::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A Stop called on the writer thread skips the join, since a thread cannot join itself.
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

LogLine::LogLine(int32_t level, const char* file, const char* function, int32_t line)
    : level_(level), file_(file), function_(function), line_(line) {
  message_.reserve(512);
}

LogLine::~LogLine() {
  // Checked again when the line ends: a line begun before the log was switched off or stopped is
  // dropped.
  if (!LogEnabled()) return;
  Logger::Instance().Write(level_, file_ ? file_ : "", function_ ? function_ : "", line_,
                           static_cast<int32_t>(::syscall(SYS_gettid)), std::move(message_));
}

}  // namespace Tallyo
