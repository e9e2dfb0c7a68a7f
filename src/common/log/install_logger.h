// The installer's log: one plain-text file per user in the temporary folder, appended to by every run
// between a start banner and an end banner. A logging call formats its line on the calling thread and
// queues it; one writer thread writes the queued lines. No levels, no rotation. URLs in a line lose
// their user information ("user:secret@") before it is queued.
//
//   QLOG("download {} finished with {}", name, code);
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <ios>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file.h"

uint32_t CurrentThreadId();

// The bracketed time stamp of now, "[MM-DD hh:mm:ss.mmm] " (local time, with its trailing blank).
std::string FormatLogTimestamp();

class LogFormat {
 public:
  LogFormat(std::string_view format, const char* function, uint32_t thread_id = CurrentThreadId(),
            std::source_location location = std::source_location::current())
      : format_(format),
        thread_id_(thread_id),
        line_(location.line()),
        column_(location.column()),
        file_(location.file_name()),
        function_(function) {}

  template <typename... Args>
  void Emit(Args&&... args) const;

  std::string_view format() const { return format_; }
  uint32_t thread_id() const { return thread_id_; }
  uint32_t line() const { return line_; }
  uint32_t column() const { return column_; }
  const char* file() const { return file_; }
  const char* function() const { return function_; }

 private:
  std::string_view format_;
  uint32_t thread_id_;
  uint32_t line_;
  uint32_t column_;
  const char* file_;
  const char* function_;
};

class InstallLogger {
 public:
  static InstallLogger& Instance();

  // Opens <temp>\Halvern\Quenlix\<name>.log; `mode` is added to output and binary (std::ios::trunc
  // empties it, anything else appends). Starts the writer and queues the start banner. Called once per
  // process (the start-up routine uses OpenOnce). Never written through a link: a link, FIFO, socket or
  // device at the log's name is removed and the log made afresh, and the log's first line says what
  // was there; with a folder at the name the lines are discarded.
  void Open(std::string_view name, std::ios::openmode mode);
  void OpenOnce(std::string_view name, std::ios::openmode mode);
  // Queues the end banner, stops and joins the writer and writes what is left. Never from the writer.
  void Close();

  template <typename... Args>
  void Log(const LogFormat& record, Args&&... args) {
    if (!enabled_.load(std::memory_order_acquire)) return;
    std::string message = fmt::vformat(record.format(), fmt::make_format_args(args...));
    std::string line = fmt::format("{}[{}.{}][{}]: {}", FormatLogTimestamp(), record.thread_id(), ProcessId(),
                                   record.function(), message);
    Push(std::move(line));
  }

  // Queues a complete line (the banners).
  void Enqueue(std::string_view text);
  // Waits, at most `limit`, until every line queued so far is in the file: for a process about to end
  // without its shutdown. Any thread but the writer.
  void Flush(std::chrono::milliseconds limit);

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  // Host path of the open log file (empty before Open).
  std::string host_path() const;

 private:
  InstallLogger() = default;
  static uint32_t ProcessId();
  void Push(std::string line);
  void WriterLoop();
  void WriteLines(std::deque<std::string>& lines);

  std::string path_;
  platform::AppendFile file_;
  std::atomic<bool> enabled_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;  // with mutex_: the writer has written what it took
  bool writing_ = false;             // guarded by mutex_: the writer holds lines not yet written
  std::thread writer_;
  std::once_flag open_once_;
  std::deque<std::string> pending_;
};

template <typename... Args>
void LogFormat::Emit(Args&&... args) const {
  InstallLogger::Instance().Log(*this, std::forward<Args>(args)...);
}

// Logs one line attributed to the calling function.
#define QLOG(format, ...) LogFormat((format), __func__).Emit(__VA_ARGS__)
