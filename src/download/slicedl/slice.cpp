#include "download/slicedl/slice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download/slicedl/curl_common.h"
#include "download/slicedl/slice_manager.h"
#include "download/slicedl/target_file.h"

namespace slicedl {

Slice::Slice(int32_t index, int64_t begin, int64_t end, int64_t capacity, std::shared_ptr<SliceManager> manager)
    : index_(index), begin_(begin), end_(end), capacity_(capacity), slice_manager_(std::move(manager)) {
  state_ = (end >= 0 && end - begin_ + 1 == capacity) ? kSliceCompleted : kSliceNotStarted;
}

Slice::~Slice() {
  if (curl_) curl_easy_cleanup(curl_);
  if (header_chunk_) curl_slist_free_all(header_chunk_);
}

int64_t Slice::UntouchedTail() const {
  const int64_t e = end_.load();
  if (e < 0) return 0;
  return std::max<int64_t>(0, e - (begin_ + present()) + 1);
}

void Slice::ShortenTo(int64_t new_end) {
  std::lock_guard<std::mutex> lock(mu_);
  if (new_end >= begin_ + present() - 1 && new_end < end_.load()) end_ = new_end;
}

Result Slice::FailStart(Result r) {
  if (header_chunk_) curl_slist_free_all(header_chunk_);
  header_chunk_ = nullptr;
  curl_easy_cleanup(curl_);
  curl_ = nullptr;
  cache_size_ = 0;
  state_ = kSliceFailed;
  AddFailure();
  return r;
}

#define SLICE_SETOPT(opt, value, text)                                                                \
  do {                                                                                                \
    CURLcode rc_ = curl_easy_setopt(curl_, opt, value);                                               \
    if (rc_ != CURLE_OK)                                                                              \
      Verbose(options, "curl_easy_setopt(curl_, " text ") failed, return: %ld.\n", static_cast<long>(rc_)); \
  } while (0)

Result Slice::Start(CURLM* multi, int64_t cache_size, int64_t max_speed) {
  if (!slice_manager_ || !slice_manager_->options()) return UNKNOWN_ERROR;
  const Options* options = slice_manager_->options();
  state_ = kSliceDownloading;
  cache_size_ = cache_size > 0 ? cache_size : 0;
  EnsureCurlGlobalInit();
  curl_ = curl_easy_init();
  if (!curl_) {
    Verbose(options, "curl_easy_init failed.\n");
    cache_size_ = 0;
    state_ = kSliceFailed;
    AddFailure();
    return INIT_CURL_FAILED;
  }
  // A slice that failed before goes back to the address it was given: the end of a redirect chain
  // may have been a short-lived one.
  const std::string url = slice_manager_->TransferUrl(failed_times_ > 0);
  SLICE_SETOPT(CURLOPT_VERBOSE, 0L, "CURLOPT_VERBOSE, 0L");
  SLICE_SETOPT(CURLOPT_URL, url.c_str(),
               "CURLOPT_URL, (redirect_url.length() > 0 ? redirect_url.c_str() : url.c_str())");
  if (!options->proxy.empty())
    SLICE_SETOPT(CURLOPT_PROXY, options->proxy.c_str(), "CURLOPT_PROXY, slice_manager_->options()->proxy.c_str()");
  SLICE_SETOPT(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL, 1L");
  SLICE_SETOPT(CURLOPT_FOLLOWLOCATION, 1L, "CURLOPT_FOLLOWLOCATION, 1L");
  ApplyTransportSecurity(curl_, options, "curl_");
  if (CURLSH* share = slice_manager_->curl_share()) SLICE_SETOPT(CURLOPT_SHARE, share, "CURLOPT_SHARE, share");
  if (options->min_speed == -1) {
    SLICE_SETOPT(CURLOPT_LOW_SPEED_LIMIT, 0L, "CURLOPT_LOW_SPEED_LIMIT, 0L");
    SLICE_SETOPT(CURLOPT_LOW_SPEED_TIME, 0L, "CURLOPT_LOW_SPEED_TIME, 0L");
  } else {
    SLICE_SETOPT(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options->min_speed),
                 "CURLOPT_LOW_SPEED_LIMIT, slice_manager_->options()->min_speed");
    SLICE_SETOPT(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options->min_speed_duration),
                 "CURLOPT_LOW_SPEED_TIME, slice_manager_->options()->min_speed_duration");
  }
  SLICE_SETOPT(CURLOPT_NOPROGRESS, 1L, "CURLOPT_NOPROGRESS, 1L");
  if (max_speed > 0)
    SLICE_SETOPT(CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(max_speed),
                 "CURLOPT_MAX_RECV_SPEED_LARGE, (curl_off_t)max_speed");
  SLICE_SETOPT(CURLOPT_FORBID_REUSE, 0L, "CURLOPT_FORBID_REUSE, 0L");
  // Larger receive blocks: fewer callbacks and system calls per megabyte.
  SLICE_SETOPT(CURLOPT_BUFFERSIZE, kReceiveBufferBytes, "CURLOPT_BUFFERSIZE, kReceiveBufferBytes");
  SLICE_SETOPT(CURLOPT_WRITEFUNCTION, &Slice::WriteBodyCallback, "CURLOPT_WRITEFUNCTION, __SliceWriteBodyCallback");
  SLICE_SETOPT(CURLOPT_WRITEDATA, this, "CURLOPT_WRITEDATA, this");
  SLICE_SETOPT(CURLOPT_HEADERFUNCTION, &Slice::HeaderCallback, "CURLOPT_HEADERFUNCTION, __SliceHeaderCallback");
  SLICE_SETOPT(CURLOPT_HEADERDATA, this, "CURLOPT_HEADERDATA, this");

  request_offset_ = begin_ + capacity_.load();
  request_end_ = end_.load();
  status_ = 0;
  has_content_range_ = false;
  response_ok_ = false;
  ended_at_shortened_end_ = false;
  const bool ranged = request_end_ >= 0 || request_offset_ > 0;
  // With the file's validator, a range is taken only from the same file: a server whose file changed
  // answers with all of the new one (200), which the run treats as "start over".
  const std::string& validator = slice_manager_->validator();
  sent_if_range_ = ranged && UsableForIfRange(validator);
  if (header_chunk_) curl_slist_free_all(header_chunk_);
  header_chunk_ = MakeHeaderList(options);
  if (sent_if_range_) {
    std::string line = "If-Range: " + validator;
    if (curl_slist* next = curl_slist_append(header_chunk_, line.c_str())) {
      header_chunk_ = next;
    } else {
      sent_if_range_ = false;
    }
  }
  if (header_chunk_) SLICE_SETOPT(CURLOPT_HTTPHEADER, header_chunk_, "CURLOPT_HTTPHEADER, header_chunk_");

  if (request_end_ < 0) {
    Verbose(options, "Slice<%d>, Range: %lld-INFINITE.\n", index_, static_cast<long long>(request_offset_));
    CURLcode rc = curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request_offset_));
    if (rc != CURLE_OK) {
      Verbose(options, "CURLOPT_RESUME_FROM_LARGE failed: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
      return FailStart(SET_CURL_OPTION_FAILED);
    }
  } else {
    char range[64];
    std::snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(request_offset_),
                  static_cast<long long>(request_end_));
    CURLcode rc = curl_easy_setopt(curl_, CURLOPT_RANGE, range);
    Verbose(options, "Slice<%d>, Range: %s.\n", index_, range);
    if (rc != CURLE_OK) {
      Verbose(options, "CURLOPT_RANGE failed: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
      return FailStart(SET_CURL_OPTION_FAILED);
    }
  }
  CURLMcode mrc = curl_multi_add_handle(multi, curl_);
  if (mrc != CURLM_OK) {
    Verbose(options, "curl_multi_add_handle failed: %ld(%s).\n", static_cast<long>(mrc), curl_multi_strerror(mrc));
    return FailStart(ADD_CURL_HANDLE_FAILED);
  }
  return SUCCESSED;
}

#undef SLICE_SETOPT

Result Slice::Stop(CURLM* multi) {
  const Options* options = slice_manager_ ? slice_manager_->options() : nullptr;
  if (curl_) {
    if (multi) {
      CURLMcode mrc = curl_multi_remove_handle(multi, curl_);
      if (mrc != CURLM_OK && mrc != CURLM_CALL_MULTI_PERFORM)
        Verbose(options, "curl_multi_remove_handle failed: %ld(%s).\n", static_cast<long>(mrc),
                curl_multi_strerror(mrc));
    }
    if (header_chunk_) {
      curl_slist_free_all(header_chunk_);
      header_chunk_ = nullptr;
    }
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  int32_t policy = options ? options->partial_slice_policy : 0;
  int32_t s = state_.load();
  // A slice that ended open (no known end, transfer finished without error) keeps its bytes: they are
  // the whole of what the server sent, and dropping them would lose them for good.
  bool drop = (policy == 0 && (s == kSliceDownloading || s == kSliceFailed)) || (policy == 1 && s == kSliceFailed);
  std::lock_guard<std::mutex> lock(mu_);
  if (drop) capacity_ = 0;
  cache_size_ = 0;
  // Every received byte was written when it arrived; nothing is left to flush.
  return SUCCESSED;
}

size_t Slice::WriteBodyCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<Slice*>(user)->OnBody(data, size * count);
}

size_t Slice::OnBody(const char* data, size_t n) {
  if (n == 0 || !data) return n;
  std::lock_guard<std::mutex> lock(mu_);
  // Only the body of the response that carries the asked range is taken.
  if (!response_ok_) return 0;
  auto file = slice_manager_ ? slice_manager_->tmp_file() : nullptr;
  if (!file) return 0;
  const int64_t at = begin_ + capacity_.load();
  const int64_t end = end_.load();
  int64_t take = static_cast<int64_t>(n);
  if (end >= 0 && at + take > end + 1) {
    // Bytes beyond what was asked belong to nothing: refused. Bytes beyond a shortened end belong to
    // the slice split off this one: the transfer ends here, with what belongs to this slice written.
    if (end >= request_end_) return 0;
    take = end + 1 - at;
    ended_at_shortened_end_ = true;
  }
  int64_t written = take > 0 ? file->Write(at, data, take) : 0;
  capacity_ += written;
  if (written != take) {
    Verbose(slice_manager_->options(), "Warning: only write a part of buffer to file: %lld/%lld.\n",
            static_cast<long long>(written), static_cast<long long>(take));
    ended_at_shortened_end_ = false;
    return 0;
  }
  return take == static_cast<int64_t>(n) ? n : 0;
}

size_t Slice::HeaderCallback(char* data, size_t size, size_t count, void* user) {
  static_cast<Slice*>(user)->OnHeader(data, size * count);
  return size * count;
}

namespace {

// "bytes first-last/total" (total may be "*"); false when the value has another form.
bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total) {
  long long a = 0, b = 0, t = -1;
  int consumed = 0;
  if (std::sscanf(value.c_str(), " bytes %lld-%lld/%lld%n", &a, &b, &t, &consumed) == 3) {
  } else if (std::sscanf(value.c_str(), " bytes %lld-%lld/*%n", &a, &b, &consumed) == 2 && consumed > 0) {
    t = -1;
  } else {
    return false;
  }
  if (a < 0 || b < a || (t >= 0 && b >= t)) return false;
  first = a;
  last = b;
  total = t;
  return true;
}

}  // namespace

void Slice::OnHeader(const char* data, size_t n) {
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim answer): nothing of the previous one counts.
    status_ = 0;
    size_t sp = line.find(' ');
    if (sp != std::string::npos) status_ = std::strtol(line.c_str() + sp + 1, nullptr, 10);
    has_content_range_ = false;
    response_ok_ = false;
    return;
  }
  if (line.empty()) {
    EndResponseHeaders();
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "content-range") {
    has_content_range_ = ParseContentRange(line.substr(colon + 1), range_first_, range_last_, range_total_);
  }
}

void Slice::EndResponseHeaders() {
  const int64_t file_size = slice_manager_ ? slice_manager_->file_size() : -1;
  bool ok = false;
  if (status_ == 206 && has_content_range_) {
    ok = range_first_ == request_offset_ && (request_end_ < 0 || range_last_ == request_end_) &&
         (file_size < 0 || range_total_ == file_size);
  } else if (status_ == 200) {
    // The whole resource: right only for a slice that is the whole file and has nothing yet.
    ok = request_offset_ == 0 && begin_ == 0 && (request_end_ < 0 || (file_size >= 0 && request_end_ == file_size - 1));
    // The whole resource in answer to a range sent with If-Range: the file is no longer the one whose
    // validator was sent.
    if (!ok && sent_if_range_ && slice_manager_) slice_manager_->MarkSourceChanged();
  }
  response_ok_ = ok;
}

}  // namespace slicedl
