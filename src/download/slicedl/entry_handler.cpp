#include "download/slicedl/entry_handler.h"

#include <strings.h>

#include <chrono>
#include <cstring>

#include "common/log/install_logger.h"
#include "download/slicedl/curl_common.h"
#include "download/slicedl/file_util.h"
#include "download/slicedl/reporters.h"
#include "download/slicedl/slice.h"
#include "download/slicedl/slice_manager.h"

namespace slicedl {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Content-Length: decimal digits only (blanks around allowed); anything else is "unknown".
int64_t ParseLength(const std::string& value) {
  size_t b = value.find_first_not_of(" \t");
  size_t e = value.find_last_not_of(" \t");
  if (b == std::string::npos) return -1;
  std::string digits = value.substr(b, e - b + 1);
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

// A file-information request that hears nothing for this long gives up (a server that accepts the
// connection and never answers must not hold the run before it has any reporter).
constexpr long kFileInfoLowSpeedSeconds = 30;

}  // namespace

ScopedCurl::ScopedCurl() {
  EnsureCurlGlobalInit();
  curl_ = curl_easy_init();
}

ScopedCurl::~ScopedCurl() {
  if (curl_) curl_easy_cleanup(curl_);
}

EntryHandler::EntryHandler() = default;

EntryHandler::~EntryHandler() {
  if (run_thread_.joinable()) run_thread_.join();
}

std::shared_future<Result> EntryHandler::Start(Options* options) {
  options_ = options;
  options_->stop_event->Reset();
  cancel_ = false;
  paused_ = false;
  state_ = kRunDownloading;
  future_ = promise_.get_future().share();
  run_thread_ = std::thread([this] { RunTask(); });
  return future_;
}

bool EntryHandler::Cancelled() const {
  return cancel_.load() || (options_->user_stop_event && options_->user_stop_event->IsSet());
}

void EntryHandler::Wake() {
  std::lock_guard<std::mutex> lock(multi_mu_);
  if (multi_) curl_multi_wakeup(multi_);
}

void EntryHandler::Stop() {
  cancel_ = true;
  if (options_) options_->stop_event->Signal();
  state_ = kRunIdle;
  Wake();
}

bool EntryHandler::Pause() {
  if (!has_slice_manager_.load()) return false;
  paused_ = true;
  state_ = kRunPaused;
  Wake();
  return true;
}

bool EntryHandler::Resume() {
  if (!has_slice_manager_.load()) return false;
  paused_ = false;
  state_ = kRunDownloading;
  Wake();
  return true;
}

void EntryHandler::RunTask() {
  Result result = Run();
  // Every end of a run, early or not, returns the run to idle.
  state_ = kRunIdle;
  paused_ = false;
  options_->stop_event->Signal();
  speed_.reset();
  progress_.reset();
  has_slice_manager_ = false;
  if (slice_manager_) {
    slice_manager_->Release();
    slice_manager_.reset();
  }
  QLOG("download of {} ended: {}", options_->url, ResultName(result));
  if (options_->result_functor) options_->result_functor(result);
  promise_.set_value(result);
}

size_t EntryHandler::WriteBodyCallback(char*, size_t size, size_t count, void*) { return size * count; }

size_t EntryHandler::WriteHeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* info = static_cast<FileInfo*>(user);
  size_t n = size * count;
  if (!info) return static_cast<size_t>(-1);
  if (n < 2) return n;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // Each response starts from nothing: a value of a redirect response must not pass for the file's.
    info->accept_ranges = true;
    info->content_length = -1;
    info->content_md5.clear();
    return n;
  }
  size_t colon = line.find(": ");
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string value = line.substr(colon + 2);
  if (value.size() >= 2) value.resize(value.size() - 2);
  if (name == "content-length") {
    info->content_length = ParseLength(value);
  } else if (name == "content-md5") {
    info->content_md5 = value;
  } else if (name == "accept-ranges") {
    if (strcasecmp(value.c_str(), "none") == 0) info->accept_ranges = false;
  }
  return n;
}

int EntryHandler::AbortCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<EntryHandler*>(user)->Cancelled() ? 1 : 0;
}

#define INFO_SETOPT(opt, value, text)                                                                    \
  do {                                                                                                   \
    CURLcode rc_ = curl_easy_setopt(curl, opt, value);                                                   \
    if (rc_ != CURLE_OK)                                                                                 \
      Verbose(options_, "curl_easy_setopt(curl, " text ") failed, return: %ld.\n", static_cast<long>(rc_)); \
  } while (0)

bool EntryHandler::FetchFileInfo(const std::string& url, FileInfo& info) {
  if (!file_info_curl_) file_info_curl_ = std::make_shared<ScopedCurl>();
  CURL* curl = file_info_curl_->get();
  if (!curl) {
    Verbose(options_, "curl_easy_init failed.\n");
    return false;
  }
  curl_easy_reset(curl);
  INFO_SETOPT(CURLOPT_VERBOSE, 0L, "CURLOPT_VERBOSE, 0L");
  INFO_SETOPT(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL, 1L");
  INFO_SETOPT(CURLOPT_URL, url.c_str(), "CURLOPT_URL, url.c_str()");
  if (options_->fetch_file_info_head_method) {
    INFO_SETOPT(CURLOPT_NOBODY, 1L, "CURLOPT_NOBODY, 1L");
  } else {
    INFO_SETOPT(CURLOPT_NOBODY, 0L, "CURLOPT_NOBODY, 0L");
  }
  INFO_SETOPT(CURLOPT_FOLLOWLOCATION, 1L, "CURLOPT_FOLLOWLOCATION, 1L");
  ApplyTransportSecurity(curl, options_, "curl");
  INFO_SETOPT(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_->network_conn_timeout),
              "CURLOPT_CONNECTTIMEOUT_MS, options_->network_conn_timeout");
  INFO_SETOPT(CURLOPT_LOW_SPEED_LIMIT, 1L, "CURLOPT_LOW_SPEED_LIMIT, 1L");
  INFO_SETOPT(CURLOPT_LOW_SPEED_TIME, kFileInfoLowSpeedSeconds, "CURLOPT_LOW_SPEED_TIME, 30L");
  INFO_SETOPT(CURLOPT_WRITEFUNCTION, &EntryHandler::WriteBodyCallback,
              "CURLOPT_WRITEFUNCTION, __WriteBodyCallback");
  INFO_SETOPT(CURLOPT_HEADERFUNCTION, &EntryHandler::WriteHeaderCallback,
              "CURLOPT_HEADERFUNCTION, __WriteHeaderCallback");
  INFO_SETOPT(CURLOPT_HEADERDATA, static_cast<void*>(&info), "CURLOPT_HEADERDATA, (void*)&fileInfo");
  // A stop ends a request in progress at once.
  INFO_SETOPT(CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS, 0L");
  INFO_SETOPT(CURLOPT_XFERINFOFUNCTION, &EntryHandler::AbortCallback, "CURLOPT_XFERINFOFUNCTION, AbortCallback");
  INFO_SETOPT(CURLOPT_XFERINFODATA, static_cast<void*>(this), "CURLOPT_XFERINFODATA, this");
  if (!options_->proxy.empty()) INFO_SETOPT(CURLOPT_PROXY, options_->proxy.c_str(), "CURLOPT_PROXY, options_->proxy.c_str()");
  curl_slist* headers = MakeHeaderList(options_);
  if (headers) INFO_SETOPT(CURLOPT_HTTPHEADER, headers, "CURLOPT_HTTPHEADER, headerChunk");
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    Verbose(options_, "curl_easy_perform failed, CURLcode: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
    return false;
  }
  char* redirect = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) info.redirect_url = redirect;
  long code = 0;
  rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    Verbose(options_, "Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n", static_cast<long>(rc),
            curl_easy_strerror(rc));
    return false;
  }
  if (code != 200 && code != 350) {
    Verbose(options_, "HTTP response code error, code: %ld.\n", code);
    return false;
  }
  return true;
}

#undef INFO_SETOPT

Result EntryHandler::Run() {
  Verbose(options_, "URL: %s.\n", options_->url.c_str());
  Verbose(options_, "Thread number: %d.\n", options_->thread_num);
  Verbose(options_, "Disk Cache Size: %ld.\n", static_cast<long>(options_->disk_cache_size));
  Verbose(options_, "Target file path: %s.\n", options_->target_file_path.c_str());
  Verbose(options_, "Fetching file size...\n");
  QLOG("download of {} to {} starts, {} threads", options_->url, options_->target_file_path, options_->thread_num);

  FileInfo info;
  bool fetched = false;
  for (int attempt = 0; attempt < 1 + std::max(0, options_->fetch_file_info_retry); ++attempt) {
    if (Cancelled()) return CANCELED;
    if (FetchFileInfo(options_->url, info)) {
      fetched = true;
      break;
    }
    Verbose(options_, "Fetching file size failed, retry...\n");
  }
  if (!fetched) {
    Verbose(options_, "Fetch file size failed.\n");
    return Cancelled() ? CANCELED : FETCH_FILE_INFO_FAILED;
  }
  if (Cancelled()) return CANCELED;
  Verbose(options_, "File size: %lld.\n", static_cast<long long>(info.content_length));
  if (info.content_length == 0) {
    std::string parent = ParentFolder(options_->target_file_path);
    if (!MakeFolders(parent) || !CreateFileWithSize(options_->target_file_path, 0)) return CREATE_TARGET_FILE_FAILED;
    return SUCCESSED;
  }
  Verbose(options_, "Content MD5: %s.\n", info.content_md5.c_str());
  Verbose(options_, "Redirect URL: %s.\n", info.redirect_url.c_str());
  slice_manager_ = std::make_shared<SliceManager>(options_, info.redirect_url);
  has_slice_manager_ = true;
  if (slice_manager_->Load(info.content_length, info.content_md5) != SUCCESSED) {
    slice_manager_->set_file_size(info.content_length);
    slice_manager_->set_content_md5(info.content_md5);
    Result cut = slice_manager_->Cut(info.accept_ranges);
    if (cut != SUCCESSED) return cut;
  }
  if (slice_manager_->CheckComplete(false) == SUCCESSED) {
    Verbose(options_, "All of slices have been downloaded.\n");
    // A resumed file is still checked against what is known of it before it becomes the target.
    Result r = slice_manager_->Finish(true, nullptr);
    if (r != SUCCESSED && Cancelled()) return CANCELED;
    return r;
  }

  CURLM* multi = curl_multi_init();
  if (!multi) {
    Verbose(options_, "curl_multi_init failed.\n");
    return INIT_CURL_MULTI_FAILED;
  }
  // Each slice gets a connection of its own: multiplexing them over one HTTP/2 connection would undo
  // the point of parallel ranges (servers and CDNs limit the speed per connection).
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  {
    std::lock_guard<std::mutex> lock(multi_mu_);
    multi_ = multi;
  }
  Result result = Transfer(multi);
  {
    std::lock_guard<std::mutex> lock(multi_mu_);
    multi_ = nullptr;
  }
  curl_multi_cleanup(multi);
  return result;
}

Result EntryHandler::Transfer(CURLM* multi) {
  auto& slices = slice_manager_->slices();
  const int32_t thread_num = options_->thread_num;
  int64_t waiting = 0;
  for (const auto& s : slices) {
    if (!s->IsComplete() && s->state() == kSliceNotStarted) ++waiting;
  }
  int64_t limit = std::min<int64_t>(thread_num, waiting);
  int64_t cache_per_slice = limit > 0 ? options_->disk_cache_size / limit : options_->disk_cache_size;
  int64_t speed_per_slice =
      options_->max_speed == -1 ? -1 : (limit > 0 ? options_->max_speed / limit : options_->max_speed);
  Verbose(options_, "Disk cache per slice: %lld.\n", static_cast<long long>(cache_per_slice));
  Verbose(options_, "Max speed per slice: %lld.\n", static_cast<long long>(speed_per_slice));
  if (thread_num < 1) {
    Verbose(options_, "No available slice.\n");
    return UNKNOWN_ERROR;
  }
  int started = 0;
  for (int32_t i = 0; i < thread_num; ++i) {
    std::shared_ptr<Slice> next;
    for (const auto& s : slices) {
      if (s->state() == kSliceNotStarted) {
        next = s;
        break;
      }
    }
    if (!next) break;
    next->set_state(kSliceStarting);
    Result r = next->Start(multi, cache_per_slice, speed_per_slice);
    if (r != SUCCESSED) {
      Verbose(options_, "Slice<%d> start downloading failed: %s.\n", next->index(), ResultName(r));
      for (const auto& s : slices) {
        if (s->curl()) curl_multi_remove_handle(multi, s->curl());
      }
      return r;
    }
    Verbose(options_, "Slice<%d> start downloading.\n", next->index());
    ++started;
  }
  if (started == 0) {
    Verbose(options_, "No available slice.\n");
    return UNKNOWN_ERROR;
  }
  if (options_->progress_functor) progress_ = std::make_unique<ProgressHandler>(options_, slice_manager_);
  if (options_->speed_functor)
    speed_ = std::make_unique<SpeedHandler>(slice_manager_->TotalDownloaded(), options_, slice_manager_);

  long suggested = -1;
  curl_multi_timeout(multi, &suggested);
  const int wait_ms = suggested < 1 ? 100 : (suggested < 2000 ? static_cast<int>(suggested) : 1000);
  int running = 0;
  curl_multi_perform(multi, &running);
  Verbose(options_, "Start downloading.\n");
  int64_t noted = NowMs();

  for (;;) {
    if (paused_.load() && !options_->stop_event->Wait(50)) {
      while (!(options_->user_stop_event && options_->user_stop_event->IsSet()) && paused_.load() &&
             !options_->stop_event->Wait(50)) {
      }
    }
    if (options_->StopRequested()) break;
    if (NowMs() - noted >= options_->index_update_interval_ms) {
      slice_manager_->FlushAll();
      slice_manager_->UpdateIndex();
      noted = NowMs();
    }
    CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      Verbose(options_, "curl_multi_fdset failed, code: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
      break;
    }
    if (paused_.load() || options_->StopRequested()) continue;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      Verbose(options_, "curl_multi_fdset failed, code: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
      break;
    }
    if (running < thread_num) {
      HandleFinished(multi);
      std::shared_ptr<Slice> chosen;
      for (const auto& s : slices) {
        if (s->state() == kSliceNotStarted) {
          chosen = s;
          break;
        }
      }
      if (!chosen) {
        std::shared_ptr<Slice> failed;
        for (const auto& s : slices) {
          if (s->state() == kSliceFailed) {
            failed = s;
            break;
          }
        }
        if (failed) {
          if (failed->failed_times() < options_->slice_max_failed_times) {
            Verbose(options_, "Re-download slice<%d>.\n", failed->index());
            chosen = failed;
          }
        } else {
          bool downloading = false;
          for (const auto& s : slices) downloading = downloading || s->state() == kSliceDownloading;
          if (!downloading) {
            for (const auto& s : slices) {
              if (s->state() != kSliceEndedOpen) continue;
              if (slice_manager_->file_size() < 0 || slice_manager_->CheckComplete(false) == SUCCESSED) {
                s->set_state(kSliceCompleted);
              } else {
                Verbose(options_, "Re-download slice<%d>.\n", s->index());
                chosen = s;
              }
              break;
            }
          }
        }
      }
      if (chosen) {
        chosen->set_state(kSliceStarting);
        // The running slices share the cache: a restart takes its share, but never more than the
        // running ones have left over.
        int64_t in_use = 0;
        for (const auto& s : slices) in_use += s->cache_size();
        int64_t cache = std::min<int64_t>(options_->disk_cache_size / (running + 1),
                                          std::max<int64_t>(0, options_->disk_cache_size - in_use));
        int64_t speed = options_->max_speed == -1 ? -1 : options_->max_speed / (running + 1);
        bool none_running = running == 0;
        Result r = chosen->Start(multi, cache, speed);
        if (none_running) {
          if (r == SUCCESSED) {
            curl_multi_perform(multi, &running);
            Verbose(options_, "Slice<%d> start downloading.\n", chosen->index());
            // On a fast link that perform may already have finished the slice: its end is read in the
            // next pass, which also starts the slices still waiting. Ending the loop here would drop it.
            running = std::max(running, 1);
          } else {
            // Counted as a failure of the slice (Start did): a start that keeps failing ends the run.
            Verbose(options_, "Slice<%d> start downloading failed: %s.\n", chosen->index(), ResultName(r));
            running = 1;
          }
        }
      }
    }
    if (!(running > 0 || paused_.load())) break;
  }

  Verbose(options_, "Downloading end.\n");
  // Whatever is still in flight is ended by the finish (the slices' stop).
  Result finish = slice_manager_->Finish(true, multi);
  state_ = kRunIdle;
  if (finish == SUCCESSED) {
    Verbose(options_, "All success!\n");
    return SUCCESSED;
  }
  if (Cancelled()) return CANCELED;
  return finish;
}

void EntryHandler::HandleFinished(CURLM* multi) {
  auto& slices = slice_manager_->slices();
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    std::shared_ptr<Slice> slice;
    for (const auto& s : slices) {
      if (s->curl() == easy) {
        slice = s;
        break;
      }
    }
    if (!slice) continue;
    if (code != CURLE_OK) {
      Verbose(options_, "Slice<%d> download failed %ld(%s).\n", slice->index(), static_cast<long>(code),
              curl_easy_strerror(code));
      slice->set_state(kSliceFailed);
      slice->AddFailure();
    } else if (!slice->response_ok()) {
      // An error page, or a response that is not the asked range: nothing of it was taken.
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      Verbose(options_, "Slice<%d> got a response that is not its range, code: %ld.\n", slice->index(), status);
      slice->set_state(kSliceFailed);
      slice->AddFailure();
    } else if (slice->end() >= 0) {
      if (slice->IsComplete()) {
        slice->set_state(kSliceCompleted);
      } else {
        slice->set_state(kSliceFailed);
        slice->AddFailure();
      }
    } else if (slice->present() == slice->request_offset() &&
               (slice->request_offset() > 0 || slice_manager_->file_size() >= 0)) {
      // An open transfer that ended at once without a byte: restarting it as it is would go on for ever.
      Verbose(options_, "Slice<%d> ended without data.\n", slice->index());
      slice->set_state(kSliceFailed);
      slice->AddFailure();
    } else {
      slice->set_state(kSliceEndedOpen);
    }
    slice->Stop(multi);
  }
}

}  // namespace slicedl
