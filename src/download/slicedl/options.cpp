/*
 * Names the result codes, implements the stop event and the options' combined stop check, and
 * formats verbose text. The stop event keeps its flag under a mutex for waiters and also in an
 * atomic copy that readers poll without locking. Verbose formats into a buffer that grows until
 * the whole text fits.
 */
#include "download/slicedl/options.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace slicedl {

// Each listed code returns its enumerator name; a value outside the list leaves the switch and
// gets "UNKNOWN".
const char* ResultName(Result result) {
  switch (result) {
#define SLICEDL_NAME(x) \
  case x:               \
    return #x;
    SLICEDL_NAME(SUCCESSED)
    SLICEDL_NAME(UNKNOWN_ERROR)
    SLICEDL_NAME(INVALID_URL)
    SLICEDL_NAME(INVALID_INDEX_FORMAT)
    SLICEDL_NAME(INVALID_TARGET_FILE_PATH)
    SLICEDL_NAME(INVALID_THREAD_NUM)
    SLICEDL_NAME(INVALID_HASH_POLICY)
    SLICEDL_NAME(INVALID_SLICE_POLICY)
    SLICEDL_NAME(INVALID_NETWORK_CONN_TIMEOUT)
    SLICEDL_NAME(INVALID_NETWORK_READ_TIMEOUT)
    SLICEDL_NAME(INVALID_FETCH_FILE_INFO_RETRY_TIMES)
    SLICEDL_NAME(ALREADY_DOWNLOADING)
    SLICEDL_NAME(CANCELED)
    SLICEDL_NAME(RENAME_TMP_FILE_FAILED)
    SLICEDL_NAME(OPEN_INDEX_FILE_FAILED)
    SLICEDL_NAME(TMP_FILE_EXPIRED)
    SLICEDL_NAME(INIT_CURL_FAILED)
    SLICEDL_NAME(INIT_CURL_MULTI_FAILED)
    SLICEDL_NAME(SET_CURL_OPTION_FAILED)
    SLICEDL_NAME(ADD_CURL_HANDLE_FAILED)
    SLICEDL_NAME(CREATE_TARGET_FILE_FAILED)
    SLICEDL_NAME(CREATE_TMP_FILE_FAILED)
    SLICEDL_NAME(OPEN_TMP_FILE_FAILED)
    SLICEDL_NAME(URL_DIFFERENT)
    SLICEDL_NAME(TMP_FILE_SIZE_ERROR)
    SLICEDL_NAME(TMP_FILE_CANNOT_RW)
    SLICEDL_NAME(FLUSH_TMP_FILE_FAILED)
    SLICEDL_NAME(UPDATE_INDEX_FILE_FAILED)
    SLICEDL_NAME(SLICE_DOWNLOAD_FAILED)
    SLICEDL_NAME(HASH_VERIFY_NOT_PASS)
    SLICEDL_NAME(CALCULATE_HASH_FAILED)
    SLICEDL_NAME(FETCH_FILE_INFO_FAILED)
    SLICEDL_NAME(REDIRECT_URL_DIFFERENT)
    SLICEDL_NAME(NOT_CLEARLY_RESULT)
#undef SLICEDL_NAME
  }
  return "UNKNOWN";
}

// Both flags change under mu_, and the waiters are woken only after the lock is released.
void StopEvent::Signal() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    set_copy_ = true;
  }
  cv_.notify_all();
}

// Waiters woken here find set_ false, so they keep waiting until their deadline.
void StopEvent::Reset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = false;
    set_copy_ = false;
  }
  cv_.notify_all();
}

bool StopEvent::IsSet() const { return set_copy_.load(); }

bool StopEvent::Wait(int64_t ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  // A negative wait counts as zero, so the call just reports the flag.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  cv_.wait_until(lock, deadline, [this] { return set_; });
  return set_;
}

Options::Options() : stop_event(std::make_unique<StopEvent>()) {}

bool Options::StopRequested() const {
  // A missing run event or a null caller event counts as not signalled.
  return (stop_event && stop_event->IsSet()) || (user_stop_event && user_stop_event->IsSet());
}

void Verbose(const Options* options, const char* format, ...) {
  if (!format) return;
  std::vector<char> buf(1024);
  for (;;) {
    // The argument list is started again on each pass, because vsnprintf has used up the previous
    // one.
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    if (n < 0) return;
    // n excludes the terminator, so n equal to the buffer size needs another pass. For 1500
    // characters, 1501 bytes round up to 2048.
    if (static_cast<size_t>(n) < buf.size()) break;
    if (buf.size() >= 2147483646u - 1024) return;
    // Grow in steps of 1024 bytes to the first size that holds the text.
    size_t need = static_cast<size_t>(n) + 1;
    buf.resize((need + 1023) / 1024 * 1024);
  }
  if (options && options->verbose_functor) options->verbose_functor(std::string(buf.data()));
}

}  // namespace slicedl
