// One byte range of a download: its transfer and its byte counters.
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

// Received bytes are written straight from libcurl's receive buffer into the temporary file at the
// slice's offset: one copy, into the page cache, which batches the disk writes. The slice's share of
// `disk_cache_size` is still worked out and reported, but no second buffer is filled, so the bytes
// "in the cache" (cache_used) are always 0 and everything present is on disk (capacity).
class Slice {
 public:
  Slice(int32_t index, int64_t begin, int64_t end, int64_t capacity, std::shared_ptr<SliceManager> manager);
  virtual ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // Starts the transfer of the missing part of the range on `multi`. `cache_size` is the slice's share
  // of the disk cache (kept for the report only, see above).
  Result Start(CURLM* multi, int64_t cache_size, int64_t max_speed);
  // Ends the transfer (removing it from `multi` when given) and keeps or drops the received bytes.
  Result Stop(CURLM* multi);
  // Nothing waits in memory: true.
  bool Flush() { return true; }

  int32_t index() const { return index_; }
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_.load(); }
  int64_t capacity() const { return capacity_.load(); }
  int64_t cache_used() const { return 0; }
  // Bytes of the slice that are present.
  int64_t present() const { return capacity_.load(); }
  bool IsComplete() const {
    const int64_t e = end_.load();
    return e >= 0 && e - begin_ + 1 == present();
  }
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

  // Bytes of the range that no transfer has reached yet: end - (begin + present) + 1, 0 without an end.
  int64_t UntouchedTail() const;
  // Gives the slice a new, earlier last byte (a tail split: the bytes after it became a slice of their
  // own). The running transfer asked for more; it is ended once it reaches the new end.
  void ShortenTo(int64_t new_end);
  // True when the transfer was ended on purpose because it reached its shortened end.
  bool ended_at_shortened_end() const { return ended_at_shortened_end_; }

 private:
  static size_t WriteBodyCallback(char* data, size_t size, size_t count, void* user);
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
  size_t OnBody(const char* data, size_t n);
  void OnHeader(const char* data, size_t n);
  void EndResponseHeaders();
  // Frees the transfer's handle and header list; the state becomes failed. Yields `r`.
  Result FailStart(Result r);

  const int32_t index_;
  const int64_t begin_;
  std::atomic<int64_t> end_;
  std::atomic<int64_t> capacity_;
  CURL* curl_ = nullptr;
  curl_slist* header_chunk_ = nullptr;
  int64_t cache_size_ = 0;
  std::atomic<int32_t> state_{kSliceNotStarted};
  int32_t failed_times_ = 0;
  std::shared_ptr<SliceManager> slice_manager_;
  std::mutex mu_;  // guards the counter updates against a concurrent stop

  // The response being received (run task only).
  int64_t request_offset_ = 0;
  int64_t request_end_ = -1;   // the last byte asked for (-1: to the end of the resource)
  bool sent_if_range_ = false;  // the request carried If-Range with the file's validator
  long status_ = 0;
  bool has_content_range_ = false;
  int64_t range_first_ = -1, range_last_ = -1, range_total_ = -1;
  bool response_ok_ = false;
  bool ended_at_shortened_end_ = false;
};

}  // namespace slicedl
