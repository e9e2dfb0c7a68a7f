// A synchronous HTTP/HTTPS client with WinHTTP's semantics and error numbers: the installer's fallback
// transport, kept apart from the primary libcurl helpers on an easy handle of its own.
//
// One client makes one request: it tries the send up to three times, and after a send that fails it
// tries the user's proxy (the prefix settings "winhttp.proxy" and "winhttp.proxy_bypass" stand in for
// the user's system proxy configuration). It keeps the status text, the raw response headers, the body
// bytes and, on request, the body as UTF-8 text decoded by the reply's charset.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32_error.h"

namespace winhttp {

// The Windows error numbers that the client records as its last error (ERROR_WINHTTP_TIMEOUT, ...).
using namespace platform::win32_errors;

// The Windows error that WinHTTP gives for what a libcurl transfer ended with.
uint32_t ErrorFromCurl(CURLcode code);

}  // namespace winhttp

class WinHttpClient {
 public:
  // Called with the percentage read so far (only when the reply announces its length).
  using ProgressCallback = std::function<void(double percent)>;
  // Takes the body in place of the body buffer. `offset` is where `chunk` starts in the body of the
  // current attempt; 0 starts the body afresh (a new attempt). Returns 0, or an error number that ends
  // the request and becomes the last error.
  using BodyWriter = std::function<uint32_t(uint64_t offset, std::string_view chunk)>;

  static constexpr int kAttempts = 3;
  static constexpr std::size_t kHostBuffer = 260;   // characters, the terminating zero included
  static constexpr std::size_t kPathBuffer = 1300;  // path and query, the terminating zero included
  static constexpr std::size_t kInitialBodyBuffer = 10240;

  explicit WinHttpClient(std::string url, ProgressCallback progress = {});
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // Extra header block, lines ended by CR LF; a header named twice is sent once, its values joined by
  // "; ". Each attempt sends the block once (a retry replaces, never repeats, the headers).
  void SetRequestHeaders(std::string headers) { request_headers_ = std::move(headers); }
  void SetPostData(std::string data) { post_data_ = std::move(data); }
  // Milliseconds; 0 or less is no limit. Defaults: 0, 60,000, 30,000, 30,000. Send and receive are
  // limits on silence while the request goes out and while the reply comes in.
  void SetTimeouts(int32_t resolve_ms, int32_t connect_ms, int32_t send_ms, int32_t receive_ms);
  void SetBodyWriter(BodyWriter writer) { body_writer_ = std::move(writer); }
  // A bound on the whole request, every attempt included, in ms from the start of
  // `SendHttpRequest`; 0 or less is none (the default). A request that passes it ends with
  // ERROR_WINHTTP_TIMEOUT and is not tried again.
  void SetTotalTimeout(int32_t total_ms) { total_timeout_ = total_ms; }

  // Performs the request with the verb "GET" or "POST" ("get" and "post" are accepted too). `raw`
  // keeps only the body bytes; otherwise the body is also converted to the response text.
  bool SendHttpRequest(bool raw, std::string_view verb);

  // The status code as text, "404" when no response was received.
  std::string GetStatusCode() const;
  // Reports progress to the callback; false when there is none or the length is unknown.
  bool OnProgress(uint64_t bytes_read);

  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  const std::string& response_headers() const { return response_headers_; }
  // UTF-8 text of the body (empty unless a non-raw request succeeded).
  const std::string& response_text() const { return response_text_; }
  const std::string& body() const { return body_; }
  uint64_t body_length() const { return body_length_; }
  const std::string& charset() const { return charset_; }
  uint32_t content_length() const { return content_length_; }
  uint32_t last_error() const { return last_error_; }
  const std::string& user_agent() const { return user_agent_; }

 private:
  struct Attempt;
  enum class Outcome { kOk, kSendFailed, kReceiveFailed, kWriterFailed };

  Outcome Exchange(const std::string& target, const std::string& verb, const std::string& scheme);
  bool OpenSession();
  void ParseHeaders();
  void ConvertBody();
  bool UseSystemProxy();

  static size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
  static size_t WriteCallback(char* data, size_t size, size_t count, void* user);
  static int TransferCallback(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                              curl_off_t ulnow);

  CURL* session_ = nullptr;
  std::string url_;
  std::string host_;
  std::string response_headers_;
  std::string response_text_;
  std::string charset_ = "utf-8";
  std::string body_;
  uint64_t body_length_ = 0;
  ProgressCallback progress_;
  uint32_t content_length_ = 0;
  std::string request_headers_;
  std::string post_data_;
  uint32_t last_error_ = 0;
  std::string status_text_;
  std::string user_agent_ = "quenlix_install";
  int32_t resolve_timeout_ = 0;
  int32_t connect_timeout_ = 60000;
  int32_t send_timeout_ = 30000;
  int32_t receive_timeout_ = 30000;
  int32_t total_timeout_ = 0;
  // The end of the request in progress under `total_timeout_`.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  BodyWriter body_writer_;
  std::string proxy_;
  std::string proxy_bypass_;

  // State of the attempt in progress.
  Attempt* attempt_ = nullptr;
};
