// The installer's HTTP request helpers: a POST, a download into a file and a multipart upload over
// libcurl, and a GET into a file and a POST over the WinHTTP client. Each runs the whole exchange on
// the calling thread, never retries (callers retry and fall back), and reports one "cgi_monitor"
// timing event.
//
// Every request speaks only HTTP and HTTPS (also when redirected), verifies the server's certificate
// and host name, and ignores proxies of the environment. A request to which the caller gives no
// time-out gets the defaults of curl_setup.h. Paths are Windows paths of the prefix (UTF-8).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "download/http_response.h"

// The header that the maker's services expect on every POST.
inline constexpr const char kBusinessIdHeader[] = "Ziv-Access-Businessid";
inline constexpr const char kBusinessIdValue[] = "pc_pmo";

// POST of `body` with the business-id header and neither a Content-Type header nor libcurl's default
// form type. Time-outs in ms; 0 takes the defaults. Follows redirects.
HttpResponse HttpPostByCurl(const std::string& url, const std::string& body, long timeout_ms = 0,
                            long connect_timeout_ms = 0);

// POST of `body` with the caller's header list (not taken over; the business-id header is added when
// the list lacks it). Time-outs as above.
HttpResponse CurlPerformPost(const std::string& url, const curl_slist* headers, const std::string& body,
                             long timeout_ms = 0, long connect_timeout_ms = 0);

// Bounds of a download whose body is small by nature, such as a picture from an address a service
// names. A download under bounds replaces its target only when it succeeded (status below 400, no
// error): a failed or cut one leaves no partial file behind.
struct DownloadLimits {
  // The whole exchange, connect included (ms); 0 is none.
  long total_timeout_ms = 0;
  // The most body bytes taken; a longer body, announced or streamed, ends the transfer. 0 is none.
  uint64_t max_bytes = 0;
};

// GET into the file `target_path` (written as the bytes arrive, under a temporary name that replaces
// the target when the transfer ends). Redirects are not followed. When the file cannot be created:
// `error_code` = errno, `http_code` 0, no request and no event. Without `limits` the transfer ends only
// when it stands still, and the file replaces the target whatever the outcome (the caller judges a
// partial one); with them a body past `max_bytes` ends it with CURLE_FILESIZE_EXCEEDED and the time
// limit with CURLE_OPERATION_TIMEDOUT.
HttpResponse HttpDownloadByCurl(const std::string& url, const std::string& target_path,
                                std::optional<DownloadLimits> limits = std::nullopt);

// HEAD request (redirects followed) that reports the outcome only: `error_code` is libcurl's result,
// `http_code` the last status (0 without a response), `headers` the header block. The connect and
// total time-outs of curl_setup.h apply, and so does the thread's request stop. A diagnostic probe: it
// reports no timing event.
HttpResponse HttpHeadByCurl(const std::string& url);

// Multipart POST of the file `file_path` as the part "file" (file name "data"), with the business-id
// header (the diagnosis upload goes to the maker's services). When the file cannot be read: `error_code` = errno, `http_code` 0, no request and no event.
HttpResponse HttpUploadFileByCurl(const std::string& url, const std::string& file_path);

// Time-outs of the WinHTTP client, ms, in this order.
struct WinHttpTimeouts {
  int32_t resolve_ms = 0;
  int32_t connect_ms = 60000;
  int32_t send_ms = 30000;
  int32_t receive_ms = 30000;
};

// GET over the WinHTTP client into `target_path`; the body is written only when it is not empty.
// `progress` gets the percentage read. `http_code` is 404 when no response came; `error_code` is the
// client's last error, or errno when the target cannot be written. With `limits`: the client's time
// for the whole request, a body past `max_bytes` ends it with ERROR_FILE_TOO_LARGE, and the target is
// replaced only by a successful reply.
HttpResponse HttpGetByWinHttp(const std::string& url, const std::string& target_path,
                              std::function<void(double)> progress = {},
                              std::optional<WinHttpTimeouts> timeouts = std::nullopt,
                              std::optional<DownloadLimits> limits = std::nullopt);

// POST over the WinHTTP client with Content-Length, Content-Type and the business-id header; the reply
// text is decoded by its charset into `body`.
HttpResponse HttpPostByWinHttp(const std::string& url, const std::string& body, const std::string& content_type);
