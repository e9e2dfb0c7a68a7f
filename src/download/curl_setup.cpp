/*
 * Sets up the libcurl state that every transfer shares: a once-only global initialisation, the
 * protocol, TLS, CA and proxy options of an easy handle, default time-outs read from prefix
 * settings, and a per-thread stop flag. ScopedRequestStop installs the flag for the calling
 * thread, and ApplyRequestStop hooks a handle to a progress callback that polls it.
 */
#include "download/curl_setup.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>

#include "base/ascii.h"
#include "platform/prefix.h"

namespace download {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ApplyCommonCurlOptions(CURL* curl) {
  // Signals are not safe with several transfer threads; resolver time-outs work without them.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto ca = platform::GetSetting("https.ca_file"); ca && !ca->empty()) {
    // The configured file is the whole trust: the system's folder of authorities is not consulted.
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // An empty proxy turns off every proxy, the environment's too.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
}

namespace {
// Each thread sees only its own flag; null means no scope is active.
thread_local const std::atomic<bool>* t_request_stop = nullptr;

// A non-zero return from libcurl's transfer-info callback aborts the transfer. The callback data
// is unused, because the flag is read on the thread that performs the transfer.
int StopProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return RequestStopRequested() ? 1 : 0; }
}  // namespace

// The previous flag is saved and restored by the destructor, which is how a nested scope falls
// back to the outer flag.
ScopedRequestStop::ScopedRequestStop(const std::atomic<bool>* stop) : previous_(t_request_stop) {
  t_request_stop = stop;
}

ScopedRequestStop::~ScopedRequestStop() { t_request_stop = previous_; }

bool RequestStopRequested() {
  const std::atomic<bool>* stop = t_request_stop;
  return stop != nullptr && stop->load(std::memory_order_acquire);
}

void ApplyRequestStop(CURL* curl) {
  // libcurl calls the progress function only while progress is switched on.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &StopProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
}

long DefaultConnectTimeoutMs() {
  // A setting of 0 or below is raised to 1, because libcurl reads a zero time-out as no limit at
  // all.
  return static_cast<long>(std::max(1LL, platform::GetSettingMs("http.connect_timeout_ms", 30000, LONG_MAX)));
}

long DefaultTotalTimeoutMs() {
  return static_cast<long>(std::max(1LL, platform::GetSettingMs("http.total_timeout_ms", 120000, LONG_MAX)));
}

long DefaultLowSpeedTimeS() {
  return static_cast<long>(std::max(1LL, platform::GetSettingInt("http.low_speed_time_s", 60)));
}

std::string UrlScheme(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos) return {};
  std::string scheme(url.substr(0, pos));
  scheme = base::ToLowerAscii(scheme);
  return scheme;
}

}  // namespace download
