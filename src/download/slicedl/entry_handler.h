// One run of the downloader: the file-information request, resuming or cutting, the transfers of the
// slices on one libcurl multi handle, pause and stop, and the final flush, check and move. The run
// executes on a thread of its own, owned by this object and joined by its destructor.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/slicedl/options.h"

namespace slicedl {

class SliceManager;
class ProgressHandler;
class SpeedHandler;

enum RunState : int32_t { kRunIdle = 0, kRunDownloading = 1, kRunPaused = 2 };

// Owns one libcurl easy handle.
class ScopedCurl {
 public:
  ScopedCurl();
  ~ScopedCurl();
  ScopedCurl(const ScopedCurl&) = delete;
  ScopedCurl& operator=(const ScopedCurl&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

// What the file-information request learnt of the file (of the final response only).
struct FileInfo {
  bool accept_ranges = true;
  int64_t content_length = -1;  // -1: unknown
  std::string content_md5;
  std::string redirect_url;
};

class EntryHandler {
 public:
  EntryHandler();
  virtual ~EntryHandler();  // waits for the run thread
  EntryHandler(const EntryHandler&) = delete;
  EntryHandler& operator=(const EntryHandler&) = delete;

  // Resets the stop event and the flags, sets the state to downloading and launches the run. A stop
  // that comes any time after this call is kept.
  std::shared_future<Result> Start(Options* options);
  void Stop();
  // Pause and resume act only while the run has its slice manager; they return whether they acted.
  bool Pause();
  bool Resume();
  int32_t state() const { return state_.load(); }
  void set_state(int32_t state) { state_.store(state); }
  std::shared_future<Result> future() const { return future_; }
  bool running_thread_is_current() const { return run_thread_.get_id() == std::this_thread::get_id(); }

  // One file-information request (exposed for tests).
  bool FetchFileInfo(const std::string& url, FileInfo& info);

 private:
  void RunTask();
  Result Run();
  Result Transfer(CURLM* multi);
  void HandleFinished(CURLM* multi);
  void Wake();
  bool Cancelled() const;
  static size_t WriteHeaderCallback(char* data, size_t size, size_t count, void* user);
  static size_t WriteBodyCallback(char* data, size_t size, size_t count, void* user);
  static int AbortCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::shared_future<Result> future_;
  std::promise<Result> promise_;
  Options* options_ = nullptr;
  std::shared_ptr<SliceManager> slice_manager_;
  std::unique_ptr<ProgressHandler> progress_;
  std::unique_ptr<SpeedHandler> speed_;
  std::shared_ptr<ScopedCurl> file_info_curl_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> has_slice_manager_{false};
  std::atomic<int32_t> state_{kRunIdle};
  std::mutex multi_mu_;  // guards multi_ for wake-ups from other threads
  CURLM* multi_ = nullptr;
  std::thread run_thread_;
};

}  // namespace slicedl
