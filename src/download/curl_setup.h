// What every libcurl transfer of the installer shares: one global initialisation, HTTP and HTTPS only
// (also for redirects), TLS verification of certificate and host name, the CA file of the setting
// "https.ca_file" (the system's store without it), and no proxy taken from the environment.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <string>
#include <string_view>

namespace download {

// curl_global_init, once per process (thread-safe).
void EnsureCurlGlobalInit();

// Applies the shared options to an easy handle. Redirects are not enabled here.
void ApplyCommonCurlOptions(CURL* curl);

// Time-outs for requests whose caller gives none, so that a silent server cannot hang a run. Each can
// be changed through a prefix setting (milliseconds unless noted):
//   "http.connect_timeout_ms"  connect, including name resolution and the TLS handshake (30,000)
//   "http.total_timeout_ms"    whole exchange of a service request (120,000)
//   "http.low_speed_time_s"    downloads and uploads end when fewer than 1 byte/s moved for this
//                              many seconds (60)
long DefaultConnectTimeoutMs();
long DefaultTotalTimeoutMs();
long DefaultLowSpeedTimeS();

// The most redirects a request follows.
inline constexpr long kMaxRedirects = 10;

// The scheme of a URL in lower case ("" when it has none).
std::string UrlScheme(std::string_view url);

// A stop flag for the requests of the calling thread: while an object lives, every request helper and
// WinHTTP client running on this thread ends its transfer soon after the flag turns true (libcurl's
// CURLE_ABORTED_BY_CALLBACK; the WinHTTP client's ERROR_WINHTTP_OPERATION_CANCELLED). Scopes nest; the
// innermost flag counts. The flag must outlive the scope.
class ScopedRequestStop {
 public:
  explicit ScopedRequestStop(const std::atomic<bool>* stop);
  ~ScopedRequestStop();
  ScopedRequestStop(const ScopedRequestStop&) = delete;
  ScopedRequestStop& operator=(const ScopedRequestStop&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Whether the calling thread's stop flag is set (false without a scope).
bool RequestStopRequested();

// Installs a progress function on the handle that ends the transfer when the calling thread's stop
// flag is set. For handles performed on the thread that applied it.
void ApplyRequestStop(CURL* curl);

}  // namespace download
