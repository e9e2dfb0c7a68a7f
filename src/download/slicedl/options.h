// What every part of the segmented downloader shares: the result codes, the stop event, the callback
// types, the option record and the verbose output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace slicedl {

enum Result : int32_t {
  SUCCESSED = 0,
  UNKNOWN_ERROR = 1,
  INVALID_URL = 2,
  INVALID_INDEX_FORMAT = 3,
  INVALID_TARGET_FILE_PATH = 4,
  INVALID_THREAD_NUM = 5,
  INVALID_HASH_POLICY = 6,
  INVALID_SLICE_POLICY = 7,
  INVALID_NETWORK_CONN_TIMEOUT = 8,
  INVALID_NETWORK_READ_TIMEOUT = 9,
  INVALID_FETCH_FILE_INFO_RETRY_TIMES = 10,
  ALREADY_DOWNLOADING = 11,
  CANCELED = 12,
  RENAME_TMP_FILE_FAILED = 13,
  OPEN_INDEX_FILE_FAILED = 14,
  TMP_FILE_EXPIRED = 15,
  INIT_CURL_FAILED = 16,
  INIT_CURL_MULTI_FAILED = 17,
  SET_CURL_OPTION_FAILED = 18,
  ADD_CURL_HANDLE_FAILED = 19,
  CREATE_TARGET_FILE_FAILED = 20,
  CREATE_TMP_FILE_FAILED = 21,
  OPEN_TMP_FILE_FAILED = 22,
  URL_DIFFERENT = 23,
  TMP_FILE_SIZE_ERROR = 24,
  TMP_FILE_CANNOT_RW = 25,
  FLUSH_TMP_FILE_FAILED = 26,
  UPDATE_INDEX_FILE_FAILED = 27,
  SLICE_DOWNLOAD_FAILED = 28,
  HASH_VERIFY_NOT_PASS = 29,
  CALCULATE_HASH_FAILED = 30,
  FETCH_FILE_INFO_FAILED = 31,
  REDIRECT_URL_DIFFERENT = 32,
  NOT_CLEARLY_RESULT = 33,
};

// The code's name ("SUCCESSED", ...); "UNKNOWN" for a value outside the list.
const char* ResultName(Result result);

using ResultFunctor = std::function<void(Result)>;
// Total size of the file (-1 when unknown) and the bytes downloaded so far.
using ProgressFunctor = std::function<void(int64_t total, int64_t downloaded)>;
// Bytes received since the previous call (about one second ago).
using SpeedFunctor = std::function<void(int64_t bytes_per_second)>;
using VerboseFunctor = std::function<void(const std::string& text)>;

// A manual-reset event: a flag with a mutex and a condition variable.
class StopEvent {
 public:
  void Signal();
  void Reset();
  bool IsSet() const;
  // Waits until the flag is set or `ms` milliseconds have passed (steady clock); returns the flag.
  bool Wait(int64_t ms) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
  // A copy of set_, written under mu_, so that IsSet (asked per 1024 bytes while hashing) takes no lock.
  std::atomic<bool> set_copy_{false};
};

struct Options {
  Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  bool check_redirect_url = true;
  bool use_content_md5 = false;
  bool fetch_file_info_head_method = true;
  int32_t thread_num = 1;
  int32_t disk_cache_size = 20 * 1024 * 1024;
  int32_t max_speed = -1;
  int32_t min_speed = -1;
  int32_t min_speed_duration = 0;
  int32_t tmp_file_expired_seconds = -1;
  int32_t fetch_file_info_retry = 1;
  int32_t network_conn_timeout = 3000;
  int32_t slice_max_failed_times = 3;
  int32_t slice_policy = 0;
  int64_t slice_policy_value = 0;
  int32_t hash_policy = 0;
  int32_t hash_type = 0;
  std::string hash_value;
  ResultFunctor result_functor;
  ProgressFunctor progress_functor;
  SpeedFunctor speed_functor;
  VerboseFunctor verbose_functor;
  std::unique_ptr<StopEvent> stop_event;
  StopEvent* user_stop_event = nullptr;  // owned by the caller
  std::string url;
  std::string target_file_path;  // absolute Windows path with '\' separators
  std::map<std::string, std::string> extra_headers;
  std::string proxy;
  int32_t partial_slice_policy = 0;
  // Interval of the caches' flush and the index update during the transfer, in milliseconds.
  int32_t index_update_interval_ms = 10000;

  // True when the run's stop event or the caller's stop event is signalled.
  bool StopRequested() const;
};

// Formats `format` with printf rules and hands the whole text to the options' verbose functor (the text
// is formatted, then dropped, when there is none).
void Verbose(const Options* options, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace slicedl
