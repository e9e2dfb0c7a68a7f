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

// Answers to the file-information request that count as success: 200, and 350, which some download
// servers give to a request without a body while still sending the file's headers.
constexpr long kHttpOk = 200;
constexpr long kHttpOkWithoutBody = 350;

// The transfer loop's longest wait for socket activity, fixed once from libcurl's suggestion: no
// suggestion (or under 1 ms) gives kDefaultWaitMs, a suggestion under kMaxSuggestedWaitMs is taken
// as it is, and a longer one is capped at kCappedWaitMs so that the loop still looks at its flags and
// its periodic save about once a second. A stop, pause or resume wakes the wait at once.
constexpr int kDefaultWaitMs = 100;
constexpr long kMaxSuggestedWaitMs = 2000;
constexpr int kCappedWaitMs = 1000;

// While paused, the stop event is looked at this often.
constexpr int64_t kPausePollMs = 50;

// How often a run may start over because the file changed on the server while it ran.
constexpr int kMaxStartOvers = 2;

// Tail splitting: a split leaves each half at least this many bytes. A smaller tail ends sooner on its
// own connection than a new request would get going.
constexpr int64_t kMinSplitPartBytes = 1024 * 1024;

// "ETag" and "Last-Modified" values as sent, without blanks around them.
std::string Trimmed(const std::string& value) {
  size_t b = value.find_first_not_of(" \t");
  size_t e = value.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
}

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

std::shared_future<Result> EntryHandler::Start(Options* options, std::shared_ptr<EntryHandler> previous,
                                               RunSetup setup) {
  options_ = options;
  cancel_ = false;
  paused_ = false;
  state_ = kRunDownloading;
  future_ = promise_.get_future().share();
  run_thread_ = std::thread([this, previous = std::move(previous), setup = std::move(setup)]() mutable {
    if (previous) {
      // The run this one replaces was stopped (or is at its very end); it uses the same options and
      // files, so it ends first. Its object goes here, on this thread, after its thread has ended.
      previous->future().wait();
      previous.reset();
    }
    options_->url = std::move(setup.url);
    options_->target_file_path = std::move(setup.target_file_path);
    options_->result_functor = std::move(setup.result_functor);
    options_->progress_functor = std::move(setup.progress_functor);
    options_->speed_functor = std::move(setup.speed_functor);
    options_->stop_event->Reset();
    // A stop that came while this run waited is kept.
    if (cancel_.load()) options_->stop_event->Signal();
    RunTask();
  });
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
  share_ = curl_share_init();
  if (share_) {
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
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
  // Every handle that used the share is gone before the share goes.
  file_info_curl_.reset();
  if (share_) curl_share_cleanup(share_);
  share_ = nullptr;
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
    info->etag.clear();
    info->last_modified.clear();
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
  } else if (name == "etag") {
    info->etag = Trimmed(value);
  } else if (name == "last-modified") {
    info->last_modified = Trimmed(value);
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
  if (share_) INFO_SETOPT(CURLOPT_SHARE, share_, "CURLOPT_SHARE, share");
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
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective && url != effective)
    info.effective_url = effective;
  long code = 0;
  rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    Verbose(options_, "Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n", static_cast<long>(rc),
            curl_easy_strerror(rc));
    return false;
  }
  if (code != kHttpOk && code != kHttpOkWithoutBody) {
    Verbose(options_, "HTTP response code error, code: %ld.\n", code);
    return false;
  }
  return true;
}

#undef INFO_SETOPT

Result EntryHandler::FetchFileInfoWithRetries(FileInfo& info) {
  for (int attempt = 0; attempt < 1 + std::max(0, options_->fetch_file_info_retry); ++attempt) {
    if (Cancelled()) return CANCELED;
    if (FetchFileInfo(options_->url, info)) return SUCCESSED;
    Verbose(options_, "Fetching file size failed, retry...\n");
  }
  Verbose(options_, "Fetch file size failed.\n");
  return Cancelled() ? CANCELED : FETCH_FILE_INFO_FAILED;
}

Result EntryHandler::PrepareSlices(const FileInfo& info, bool fresh) {
  Verbose(options_, "Content MD5: %s.\n", info.content_md5.c_str());
  Verbose(options_, "Redirect URL: %s.\n", info.redirect_url.c_str());
  if (!slice_manager_) {
    slice_manager_ = std::make_shared<SliceManager>(options_, info.redirect_url);
    has_slice_manager_ = true;
  }
  slice_manager_->set_redirect_url(info.redirect_url);
  slice_manager_->set_effective_url(info.effective_url);
  slice_manager_->set_curl_share(share_);
  slice_manager_->ClearSourceChanged();
  if (fresh || slice_manager_->Load(info.content_length, info.content_md5, info.validator()) != SUCCESSED) {
    slice_manager_->set_file_size(info.content_length);
    slice_manager_->set_content_md5(info.content_md5);
    slice_manager_->set_validator(info.validator());
    return slice_manager_->Cut(info.accept_ranges);
  }
  return SUCCESSED;
}

Result EntryHandler::Run() {
  Verbose(options_, "URL: %s.\n", options_->url.c_str());
  Verbose(options_, "Thread number: %d.\n", options_->thread_num);
  Verbose(options_, "Disk Cache Size: %ld.\n", static_cast<long>(options_->disk_cache_size));
  Verbose(options_, "Target file path: %s.\n", options_->target_file_path.c_str());
  QLOG("download of {} to {} starts, {} threads", options_->url, options_->target_file_path, options_->thread_num);

  for (int round = 0;; ++round) {
    Verbose(options_, "Fetching file size...\n");
    FileInfo info;
    Result fetched = FetchFileInfoWithRetries(info);
    if (fetched != SUCCESSED) return fetched;
    if (Cancelled()) return CANCELED;
    Verbose(options_, "File size: %lld.\n", static_cast<long long>(info.content_length));
    if (info.content_length == 0) {
      std::string parent = ParentFolder(options_->target_file_path);
      if (!MakeFolders(parent) || !CreateFileWithSize(options_->target_file_path, 0)) return CREATE_TARGET_FILE_FAILED;
      // A file that was being downloaded before it became empty leaves nothing behind.
      if (slice_manager_) {
        RemoveFile(slice_manager_->tmp_file_path());
        RemoveFile(slice_manager_->index_file_path());
      }
      return SUCCESSED;
    }
    // After a start-over nothing of the earlier bytes may be resumed.
    Result prepared = PrepareSlices(info, round > 0);
    if (prepared != SUCCESSED) return prepared;
    if (slice_manager_->CheckComplete(false) == SUCCESSED) {
      Verbose(options_, "All of slices have been downloaded.\n");
      // A resumed file is still checked against what is known of it before it becomes the target.
      Result r = slice_manager_->Finish(true, nullptr);
      if (r != SUCCESSED && Cancelled()) return CANCELED;
      return r;
    }
    // In the last round a changed file is not started over again: its ranges keep being refused, and
    // the run ends as failed rather than stitching two versions.
    bool start_over = false;
    Result result = TransferOnNewMulti(round < kMaxStartOvers, start_over);
    if (!start_over) return result;
    Verbose(options_, "The file changed on the server, start over.\n");
  }
}

Result EntryHandler::TransferOnNewMulti(bool may_start_over, bool& start_over) {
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
  Result result = Transfer(multi, may_start_over, start_over);
  {
    std::lock_guard<std::mutex> lock(multi_mu_);
    multi_ = nullptr;
  }
  curl_multi_cleanup(multi);
  return result;
}

Result EntryHandler::StartFirstSlices(CURLM* multi) {
  const auto& slices = slice_manager_->slices();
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
  return SUCCESSED;
}

void EntryHandler::StartReporters() {
  // A start-over keeps the reporters of the first round: they read the same slice manager.
  if (options_->progress_functor && !progress_)
    progress_ = std::make_unique<ProgressHandler>(options_, slice_manager_);
  if (options_->speed_functor && !speed_)
    speed_ = std::make_unique<SpeedHandler>(slice_manager_->TotalDownloaded(), options_, slice_manager_);
}

void EntryHandler::WaitWhilePaused() {
  if (!paused_.load() || options_->stop_event->Wait(kPausePollMs)) return;
  while (!(options_->user_stop_event && options_->user_stop_event->IsSet()) && paused_.load() &&
         !options_->stop_event->Wait(kPausePollMs)) {
  }
}

bool EntryHandler::PollAndPerform(CURLM* multi, int wait_ms, int& running, bool& performed) {
  performed = false;
  CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  if (mc == CURLM_OK) {
    // A pause or a stop that woke the wait: nothing moves until the loop has looked at it.
    if (paused_.load() || options_->StopRequested()) return true;
    mc = curl_multi_perform(multi, &running);
    performed = mc == CURLM_OK;
  }
  if (mc != CURLM_OK) {
    Verbose(options_, "curl_multi_fdset failed, code: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
    return false;
  }
  return true;
}

Result EntryHandler::Transfer(CURLM* multi, bool may_start_over, bool& start_over) {
  Result first = StartFirstSlices(multi);
  if (first != SUCCESSED) return first;
  StartReporters();

  long suggested = -1;
  curl_multi_timeout(multi, &suggested);
  const int wait_ms =
      suggested < 1 ? kDefaultWaitMs : (suggested < kMaxSuggestedWaitMs ? static_cast<int>(suggested) : kCappedWaitMs);
  int running = 0;
  curl_multi_perform(multi, &running);
  Verbose(options_, "Start downloading.\n");
  int64_t noted = NowMs();

  for (;;) {
    WaitWhilePaused();
    if (options_->StopRequested()) break;
    if (NowMs() - noted >= options_->index_update_interval_ms) {
      slice_manager_->FlushAll();
      slice_manager_->UpdateIndex();
      noted = NowMs();
    }
    bool performed = false;
    if (!PollAndPerform(multi, wait_ms, running, performed)) break;
    if (!performed) continue;
    if (running < options_->thread_num) {
      HandleFinished(multi);
      if (may_start_over && slice_manager_->source_changed() && !Cancelled()) {
        // The file on the server is no longer the one of the slices' bytes: none of them is kept.
        DropAllSlices(multi);
        start_over = true;
        return CANCELED;  // replaced by the next round's result
      }
      StartMoreSlices(multi, running);
    }
    if (!(running > 0 || paused_.load())) break;
  }
  return FinishTransfer(multi);
}

std::shared_ptr<Slice> EntryHandler::ChooseNextSlice(int running) {
  const auto& slices = slice_manager_->slices();
  for (const auto& s : slices) {
    if (s->state() == kSliceNotStarted) return s;
  }
  for (const auto& s : slices) {
    if (s->state() != kSliceFailed) continue;
    // Only the first failed slice is looked at: when it has used up its attempts, none is restarted.
    if (s->failed_times() >= options_->slice_max_failed_times) return nullptr;
    Verbose(options_, "Re-download slice<%d>.\n", s->index());
    return s;
  }
  bool downloading = false;
  for (const auto& s : slices) downloading = downloading || s->state() == kSliceDownloading;
  if (downloading) {
    // A connection is free and nothing is left to start: the largest untouched tail of a running slice
    // becomes a slice of its own, so that every connection works until the end.
    return running > 0 ? slice_manager_->SplitLargestTail(kMinSplitPartBytes) : nullptr;
  }
  for (const auto& s : slices) {
    if (s->state() != kSliceEndedOpen) continue;
    if (slice_manager_->file_size() < 0 || slice_manager_->CheckComplete(false) == SUCCESSED) {
      s->set_state(kSliceCompleted);
      return nullptr;
    }
    Verbose(options_, "Re-download slice<%d>.\n", s->index());
    return s;
  }
  return nullptr;
}

void EntryHandler::StartMoreSlices(CURLM* multi, int& running) {
  // Every free connection gets a slice in this pass.
  while (running < options_->thread_num) {
    std::shared_ptr<Slice> chosen = ChooseNextSlice(running);
    if (!chosen) return;
    chosen->set_state(kSliceStarting);
    int64_t cache = options_->disk_cache_size / (running + 1);
    int64_t speed = options_->max_speed == -1 ? -1 : options_->max_speed / (running + 1);
    const bool none_running = running == 0;
    Result r = chosen->Start(multi, cache, speed);
    if (r == SUCCESSED) {
      Verbose(options_, "Slice<%d> start downloading.\n", chosen->index());
      if (none_running) {
        int now_running = 0;
        curl_multi_perform(multi, &now_running);
      }
      // On a fast link that perform may already have finished the slice: its end is read in the next
      // pass. Counting it as running keeps the loop going until then.
      ++running;
    } else {
      // Counted as a failure of the slice (Start did): a start that keeps failing ends the run.
      Verbose(options_, "Slice<%d> start downloading failed: %s.\n", chosen->index(), ResultName(r));
      if (none_running) running = 1;
      return;
    }
  }
}

void EntryHandler::DropAllSlices(CURLM* multi) {
  for (const auto& s : slice_manager_->slices()) {
    if (s->curl()) s->set_state(kSliceFailed);
    s->Stop(multi);
  }
}

Result EntryHandler::FinishTransfer(CURLM* multi) {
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
  const auto& slices = slice_manager_->slices();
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
    // A transfer ended on purpose at the end of a slice whose tail was split off is a complete one.
    const bool ended_at_split = code == CURLE_WRITE_ERROR && slice->ended_at_shortened_end() && slice->IsComplete();
    if (code != CURLE_OK && !ended_at_split) {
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
