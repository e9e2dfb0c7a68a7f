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

class Slice;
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
  // The file's validator: its ETag, else its Last-Modified (empty: the server gave neither).
  std::string etag;
  std::string last_modified;
  std::string validator() const { return etag.empty() ? last_modified : etag; }
  // Where the request ended after following redirects (empty when it was not redirected).
  std::string effective_url;
};

// What a start hands to its run: stored into the options by the run itself, once the previous run on
// the same options has ended.
struct RunSetup {
  std::string url;
  std::string target_file_path;
  ResultFunctor result_functor;
  ProgressFunctor progress_functor;
  SpeedFunctor speed_functor;
};

class EntryHandler {
 public:
  EntryHandler();
  virtual ~EntryHandler();  // waits for the run thread
  EntryHandler(const EntryHandler&) = delete;
  EntryHandler& operator=(const EntryHandler&) = delete;

  // Sets the state to downloading and launches the run task. The task first waits for `previous` (the
  // run object this one replaces) to end and releases it, so a start never waits for a run that may be
  // waiting for its caller (a restart from the old run's own speed or result callback); then it stores
  // `setup` into the options, resets the stop event and runs. A stop that comes any time after this
  // call is kept.
  std::shared_future<Result> Start(Options* options, std::shared_ptr<EntryHandler> previous, RunSetup setup);
  void Stop();
  // Pause and resume act only while the run has its slice manager; they return whether they acted.
  bool Pause();
  bool Resume();
  int32_t state() const { return state_.load(); }
  void set_state(int32_t state) { state_.store(state); }
  std::shared_future<Result> future() const { return future_; }

  // One file-information request (exposed for tests).
  bool FetchFileInfo(const std::string& url, FileInfo& info);

 private:
  void RunTask();
  Result Run();
  // The file-information request with its retries.
  Result FetchFileInfoWithRetries(FileInfo& info);
  // Resumes from the index or cuts afresh (`fresh`: never resume).
  Result PrepareSlices(const FileInfo& info, bool fresh);
  // The transfer phase on a new multi handle. With `may_start_over`, a file that changed on the server
  // ends it at once with `start_over` set (its result then does not count).
  Result TransferOnNewMulti(bool may_start_over, bool& start_over);
  Result Transfer(CURLM* multi, bool may_start_over, bool& start_over);
  // Steps of the transfer phase.
  Result StartFirstSlices(CURLM* multi);
  void StartReporters();
  void WaitWhilePaused();
  // Waits for socket activity (at most `wait_ms`) and lets the transfers move; `performed` is false
  // when a pause or stop came first. False when libcurl failed: the loop ends.
  bool PollAndPerform(CURLM* multi, int wait_ms, int& running, bool& performed);
  void HandleFinished(CURLM* multi);
  std::shared_ptr<Slice> ChooseNextSlice(int running);
  void StartMoreSlices(CURLM* multi, int& running);
  Result FinishTransfer(CURLM* multi);
  void DropAllSlices(CURLM* multi);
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
  CURLSH* share_ = nullptr;  // DNS and TLS sessions of the run's transfers; outlives every handle using it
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
