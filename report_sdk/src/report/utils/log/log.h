// The reporting SDK's own log, "tallyo_report.log" beside the executable: one queue, one writer thread,
// rotation to a single ".bak" copy above 8 MiB. Active only in debug: once the SDK is started without
// debug, no line is built and the file is never created.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace Tallyo {

// Switches the log off for the rest of the process (the SDK started without debug).
void SetLogOff();
// Logging is enabled while the log is neither switched off nor stopped at process exit.
bool LogEnabled();

struct LogEntry {
  int32_t level = 0;
  std::string file;      // at most 259 characters
  std::string function;  // at most 259 characters
  int32_t line = 0;
  int32_t thread_id = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  std::string message;  // UTF-8
};

class Logger {
 public:
  // The process-wide logger, writing beside the running executable; started on first use, stopped
  // (its last batch and the " End..." line written, the writer joined) at process exit.
  static Logger& Instance();

  // A logger of its own file (tests); stopped by its destructor.
  explicit Logger(std::filesystem::path path);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(int32_t level, std::string_view file, std::string_view function, int32_t line,
             int32_t thread_id, std::string message);
  // Writes what is queued and the closing line, and joins the writer. Later writes are dropped.
  void Stop();

  static void Rotate(const std::filesystem::path& path);
  static std::string FormatLine(const LogEntry& entry);

  static constexpr uint64_t kRotateSize = 8ull * 1024 * 1024;
  const std::filesystem::path& path() const { return path_; }

 private:
  void Start();
  void WriterLoop();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<LogEntry> queue_;
  bool stopping_ = false;
  std::thread writer_;
};

// Builds one line at a logging site and hands it to the logger when it ends.
class LogLine {
 public:
  LogLine(int32_t level, const char* file, const char* function, int32_t line);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  LogLine& operator<<(std::string_view text) {
    message_.append(text);
    return *this;
  }
  LogLine& operator<<(const char* text) { return *this << std::string_view(text ? text : ""); }
  LogLine& operator<<(const std::string& text) { return *this << std::string_view(text); }
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  LogLine& operator<<(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      message_.append(value ? "true" : "false");
    } else {
      message_.append(std::to_string(value));
    }
    return *this;
  }

 private:
  int32_t level_;
  const char* file_;
  const char* function_;
  int32_t line_;
  std::string message_;
};

}  // namespace Tallyo

// TLOG(3) << "db query error:" << e.what();  Nothing is built while logging is disabled.
#define TLOG(level)               \
  if (!::Tallyo::LogEnabled()) {  \
  } else                          \
    ::Tallyo::LogLine((level), __FILE__, __func__, __LINE__)
