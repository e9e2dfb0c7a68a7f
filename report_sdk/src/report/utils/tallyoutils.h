// The reporting SDK's small shared tools: UTF-8 repair of parameter values, merging of parameter maps,
// file-system helpers over Windows paths, and the two ini files with their process-wide cache (the
// per-executable event counter and the shared sequence time).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/tallyo_types.h"

class TallyoRequest;

namespace utils {

// A text that holds only valid UTF-8, with its number of code points.
class Utf8String {
 public:
  Utf8String() = default;
  // Throws std::invalid_argument("Invalid UTF-8 string\n") and keeps the old value on invalid input.
  Utf8String& operator=(std::string_view text);
  const std::string& str() const { return text_; }
  size_t length() const { return length_; }

 private:
  std::string text_;
  size_t length_ = 0;
};

// The text when it is valid UTF-8; else its reading in the system's ANSI code page (UTF-8, whose
// reading turns ill-formed bytes into U+FFFD; the prefix setting "system.ansi_code_page" can name
// another, e.g. 936), when that fits twice the text's length plus two bytes; else
// "Invalid UTF-8 String".
std::string EnsureUtf8(const std::string& text);

void MergeParams(ReportParams& dest, const ReportParams& source, bool repair);

// Windows paths (UTF-8). Folders are created through the platform's path mapping.
std::string GetAppDataDir();
bool CreateDirectories(const std::string& windows_path);
bool CreateFileDirectory(const std::string& windows_file_path);
void NormalizeSlashes(std::string& path);
std::string GetExeFileName();

// Paths fixed on the first call, from the app key of the SDK configuration in force then.
const std::string& GetTallyoIniPath();
const std::string& GetQzIniPath();

// Profile (ini) files with the semantics of the platform's private-profile functions: sections and
// keys compared without case, values trimmed, one pair of enclosing quotes removed, at most 259
// characters read; writing a key replaces its line, appends it to its section, or appends the section.
// Writing happens under a lock file beside the ini file, into a temporary file that then replaces it.
std::string ReadProfileString(const std::string& windows_file, std::string_view section,
                              std::string_view key, std::string_view fallback);
bool WriteProfileStrings(const std::string& windows_file, std::string_view section,
                         const std::vector<std::pair<std::string, std::string>>& values);

// Replaces the file's content: written to a temporary file beside it, then renamed over it, so that a
// reader sees the old content or the new one, never a mix. `durable` also syncs the data before the
// rename (for files that must survive a power loss, not for the per-event counter).
bool WriteFileAtomically(const std::string& windows_file, const std::string& content, bool durable = false);

// Takes a flock (LOCK_SH or LOCK_EX) on `fd`, waiting at most `timeout`. False when it could not.
bool LockFileFor(int fd, int operation, std::chrono::milliseconds timeout);

// The ini file's cross-process lock (a lock file beside it), held for the object's life. Waits at most
// kProfileLockWait for another holder; `locked` tells whether it was taken, `busy` whether another
// holder kept it (rather than the lock file being unusable).
inline constexpr std::chrono::milliseconds kProfileLockWait{2000};
class ProfileLock {
 public:
  explicit ProfileLock(const std::string& windows_file);
  ~ProfileLock();
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  bool locked() const { return fd_ >= 0; }
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

class IniStore {
 public:
  static IniStore& Instance();

  std::string Get(const std::string& file, const std::string& section, const std::string& key,
                  const std::string& fallback);
  void Set(const std::string& file, const std::string& section, const std::string& key,
           const std::string& value);
  // Writes the values changed since the last flush back to their files.
  void Flush();

  // The next value of a counter kept in an ini file, shared by every process of the machine that
  // counts in the same file, section and key: no two calls anywhere give out the same value. The
  // counter lives in a named shared object while any process uses it; its first user reads it from
  // the file, and the file is brought to the exact value by `FlushCounters` (the transport does it
  // when it stops), and by each process before it lets go of the object (`CloseCounters`, at exit). Between those, the file holds a ceiling written
  // ahead of the counter (a block of values at a time, kept ahead by `KeepCountersAhead`), so that a
  // run after every user was killed never gives a value out again. A value goes out only once the
  // file covers it: while another process holds the file's lock, the call waits for it.
  // When the shared object cannot be had, the file itself is read, counted and written under its lock.
  std::string Increment(const std::string& file, const std::string& section, const std::string& key);
  // Writes every counter that has moved on since its last write (the larger of the file's value and
  // the counter's, so that no file goes back).
  void FlushCounters();
  // For the transport, every few hundred milliseconds: keeps each counter's ceiling ahead of the
  // values going out, so that the reporting threads seldom write the file.
  void KeepCountersAhead();
  // Flushes and lets go of the shared counters; later calls of Increment work on the file alone.
  void CloseCounters();

 private:
  struct Value {
    std::string text;
    bool dirty = false;
  };
  struct Counter;
  // The counters this process has opened (taken under counters_mutex_, used without it).
  std::vector<std::shared_ptr<Counter>> OpenCounters();
  std::string IncrementInFile(const std::string& file, const std::string& section, const std::string& key);

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::map<std::string, Value>>> cache_;
  std::mutex counters_mutex_;
  std::map<std::string, std::shared_ptr<Counter>> counters_;
  bool counters_closed_ = false;
};

std::string NextLogId();
std::string GetSeqTime();

// One SDK log line about a request (nothing is built while the SDK log is off).
void LogRequest(const std::string& tag, const std::shared_ptr<TallyoRequest>& request);

}  // namespace utils
