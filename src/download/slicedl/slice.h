// One byte range of a download: its transfer, its memory cache and its byte counters.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "download/slicedl/options.h"

namespace slicedl {

class SliceManager;

enum SliceState : int32_t {
  kSliceNotStarted = 0,
  kSliceStarting = 1,
  kSliceDownloading = 2,
  kSliceFailed = 3,
  kSliceCompleted = 4,
  kSliceEndedOpen = 5,
};

class Slice {
 public:
  Slice(int32_t index, int64_t begin, int64_t end, int64_t capacity, std::shared_ptr<SliceManager> manager);
  virtual ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // Starts the transfer of the missing part of the range on `multi`.
  Result Start(CURLM* multi, int64_t cache_size, int64_t max_speed);
  // Ends the transfer (removing it from `multi` when given) and writes or drops the cached bytes.
  Result Stop(CURLM* multi);
  // Writes the cache to the temporary file.
  bool Flush();

  int32_t index() const { return index_; }
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  int64_t capacity() const { return capacity_.load(); }
  int64_t cache_used() const { return cache_used_.load(); }
  // Size of the cache the running transfer has (0 without one); the run task's view.
  int64_t cache_size() const { return cache_size_; }
  // Bytes of the slice that are present: on disk and in the cache.
  int64_t present() const { return capacity_.load() + cache_used_.load(); }
  bool IsComplete() const { return end_ >= 0 && end_ - begin_ + 1 == present(); }
  int32_t state() const { return state_.load(); }
  void set_state(int32_t s) { state_.store(s); }
  int32_t failed_times() const { return failed_times_; }
  void AddFailure() { ++failed_times_; }
  CURL* curl() const { return curl_; }
  // True when the last response of the transfer was the range that was asked for (checked when its
  // headers end); the body of any other response is refused.
  bool response_ok() const { return response_ok_; }
  // Offset the running (or last) transfer started at.
  int64_t request_offset() const { return request_offset_; }

 private:
  static size_t WriteBodyCallback(char* data, size_t size, size_t count, void* user);
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
  size_t OnBody(const char* data, size_t n);
  void OnHeader(const char* data, size_t n);
  // Writes the cache at begin + capacity; returns false when not all of it was written.
  bool WriteCacheLocked(int64_t& written, int64_t& cached);
  void FreeCache();

  int32_t index_;
  int64_t begin_;
  int64_t end_;
  std::atomic<int64_t> capacity_;
  CURL* curl_ = nullptr;
  curl_slist* header_chunk_ = nullptr;
  int64_t cache_size_ = 0;
  std::atomic<int64_t> cache_used_{0};
  char* cache_ = nullptr;
  std::atomic<int32_t> state_{kSliceNotStarted};
  int32_t failed_times_ = 0;
  std::shared_ptr<SliceManager> slice_manager_;
  std::mutex mu_;

  // The response being received.
  int64_t request_offset_ = 0;
  long status_ = 0;
  bool has_content_range_ = false;
  int64_t range_first_ = -1, range_last_ = -1, range_total_ = -1;
  bool response_ok_ = false;
  bool headers_done_ = false;
};

}  // namespace slicedl
