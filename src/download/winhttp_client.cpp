/*
 * Runs one HTTP GET or POST over a reused libcurl easy handle and hands back the reply in the form
 * a WinHTTP client would: WinHTTP error numbers, a status text, headers and a UTF-8 body.
 * SendHttpRequest checks the verb and splits the URL, then runs up to kAttempts calls of Exchange,
 * switching to the configured proxy after a failure that happened before the request was sent.
 * Each Exchange resets the handle, sets every option again and performs the transfer, while the
 * header, write and transfer callbacks fill the reply members and the Attempt that `attempt_`
 * points at. Status, headers and body are read from the members after SendHttpRequest returns.
 */
#include "download/winhttp_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <regex>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/utf.h"
#include "download/curl_setup.h"
#include "platform/codepage.h"
#include "platform/prefix.h"

namespace winhttp {

// Any code not listed here becomes ERROR_WINHTTP_INTERNAL_ERROR, so a caller cannot tell those
// codes apart.
uint32_t ErrorFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_TOO_MANY_REDIRECTS: return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_ABORTED_BY_CALLBACK: return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return ERROR_WINHTTP_CONNECTION_ERROR;
    default: return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

}  // namespace winhttp

using namespace winhttp;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Count of UTF-16 units of a UTF-8 text (the unit of the client's fixed buffers).
std::size_t Utf16Length(std::string_view s) {
  // Counts lead and ASCII bytes, plus one more for each four-byte lead: "a€😀" gives 1 + 1 + 2 = 4
  // units. Bytes that are not valid UTF-8 are counted by the same rule.
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;       // a lead byte or ASCII: one unit
    if ((c & 0xF8) == 0xF0) ++n;       // four-byte sequences need a surrogate pair
  }
  return n;
}

// The header block as a list of (name, value), a name given twice joined with "; ".
std::vector<std::pair<std::string, std::string>> ParseHeaderBlock(std::string_view block) {
  // Lines without a colon, or starting with one, are skipped. The first spelling of a name is
  // kept, and an empty repeat is ignored: "X: a\nx: b\nX:" gives ("X", "a; b").
  std::vector<std::pair<std::string, std::string>> headers;
  while (!block.empty()) {
    auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
    line = Trim(line);
    auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos || colon == 0) continue;
    std::string name(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    auto it = std::find_if(headers.begin(), headers.end(), [&](auto& h) { return base::EqualsIgnoreAsciiCase(h.first, name); });
    if (it == headers.end()) {
      headers.emplace_back(std::move(name), std::move(value));
    } else if (!value.empty()) {
      // An empty first value is taken over by the next non-empty one, with no separator.
      it->second = it->second.empty() ? value : it->second + "; " + value;
    }
  }
  return headers;
}

// Every distinct captured value of `pattern` in `text`, left to right; values that differ only in case
// count as one.
std::vector<std::string> CollectMatches(const std::string& text, const std::regex& pattern) {
  // The pattern's first capture group is collected, and the first spelling of a repeated value
  // wins.
  std::vector<std::string> values;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    std::string v = (*it)[1].str();
    bool seen = std::any_of(values.begin(), values.end(), [&](const std::string& x) { return base::EqualsIgnoreAsciiCase(x, v); });
    if (!seen) values.push_back(std::move(v));
  }
  return values;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Per-exchange state that lives on Exchange's stack; `attempt_` points at it only while
// curl_easy_perform runs, so callbacks must check it for null.
struct WinHttpClient::Attempt {
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_dl = -1;
  curl_off_t last_ul = -1;
  bool idle_timeout = false;
  bool stopped = false;
  uint32_t writer_error = 0;
};

WinHttpClient::WinHttpClient(std::string url, ProgressCallback progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

WinHttpClient::~WinHttpClient() {
  if (session_) curl_easy_cleanup(session_);
}

void WinHttpClient::SetTimeouts(int32_t resolve_ms, int32_t connect_ms, int32_t send_ms, int32_t receive_ms) {
  resolve_timeout_ = resolve_ms;
  connect_timeout_ = connect_ms;
  send_timeout_ = send_ms;
  receive_timeout_ = receive_ms;
}

// Repeated calls keep the first handle; global libcurl setup has to come before the first easy
// handle is created.
bool WinHttpClient::OpenSession() {
  if (session_) return true;
  download::EnsureCurlGlobalInit();
  session_ = curl_easy_init();
  if (!session_) {
    last_error_ = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  return true;
}

// A failed or never-sent request leaves the status text empty, and the caller then sees "404".
std::string WinHttpClient::GetStatusCode() const { return status_text_.empty() ? "404" : status_text_; }

// The percentage uses the last Content-Length: 512 of 2048 bytes reports 25. No report is made
// when that length is unknown or over 32 bits (stored as 0).
bool WinHttpClient::OnProgress(uint64_t bytes_read) {
  if (progress_ && content_length_ != 0) {
    progress_(static_cast<double>(bytes_read) * 100.0 / static_cast<double>(content_length_));
    return true;
  }
  return false;
}

bool WinHttpClient::SendHttpRequest(bool raw, std::string_view verb_in) {
  if (url_.empty()) {
    last_error_ = ERROR_PATH_NOT_FOUND;
    return false;
  }
  std::string verb;
  // Only all-upper or all-lower spellings are accepted; "Get" is refused with
  // ERROR_INVALID_PARAMETER.
  if (verb_in == "GET" || verb_in == "get") {
    verb = "GET";
  } else if (verb_in == "POST" || verb_in == "post") {
    verb = "POST";
  } else {
    last_error_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (!OpenSession()) return false;
  deadline_.reset();
  // One deadline covers every attempt and retry; TransferCallback and the retry loop both check
  // it.
  if (total_timeout_ > 0) deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_timeout_);

  // Split the URL; the parts must fit the client's buffers.
  CURLU* parts = curl_url();
  if (!parts) return false;
  std::string target;
  std::string scheme;
  bool cracked = false;
  // Any scheme is allowed to parse here so that the http/https check below is the one that refuses
  // it.
  if (curl_url_set(parts, CURLUPART_URL, url_.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *s = nullptr, *h = nullptr, *p = nullptr, *q = nullptr, *port = nullptr;
    curl_url_get(parts, CURLUPART_SCHEME, &s, 0);
    curl_url_get(parts, CURLUPART_HOST, &h, 0);
    curl_url_get(parts, CURLUPART_PATH, &p, 0);
    curl_url_get(parts, CURLUPART_QUERY, &q, 0);
    curl_url_get(parts, CURLUPART_PORT, &port, 0);
    scheme = s ? s : "";
    // A URL without a path is sent as "/", and the query is kept after it.
    std::string path = std::string(p ? p : "/") + (q ? std::string("?") + q : std::string());
    if ((scheme == "http" || scheme == "https") && h && *h && Utf16Length(h) < kHostBuffer &&
        Utf16Length(path) < kPathBuffer) {
      host_ = h;
      // The URL is rebuilt from scheme, host, optional port and path, so user information and a
      // fragment are not sent.
      target = scheme + "://" + host_ + (port ? std::string(":") + port : std::string()) + path;
      cracked = true;
    }
    curl_free(s);
    curl_free(h);
    curl_free(p);
    curl_free(q);
    curl_free(port);
  }
  curl_url_cleanup(parts);
  if (!cracked) return false;

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Outcome outcome = Exchange(target, verb, scheme);
    if (outcome == Outcome::kOk) {
      if (!raw) ConvertBody();
      // The request succeeded: what earlier attempts recorded no longer describes it.
      last_error_ = 0;
      return true;
    }
    if (outcome == Outcome::kWriterFailed) return false;
    // A stopped request is not tried again, nor one whose time is up.
    if (last_error_ == ERROR_WINHTTP_OPERATION_CANCELLED) return false;
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      last_error_ = ERROR_WINHTTP_TIMEOUT;
      return false;
    }
    // Only a failure before the request went out switches to the configured proxy; a receive
    // failure is tried again on the same route.
    if (outcome == Outcome::kSendFailed) UseSystemProxy();
  }
  return false;
}

bool WinHttpClient::UseSystemProxy() {
  std::string proxy = platform::GetSetting("winhttp.proxy", "");
  if (proxy.empty()) return false;
  std::string bypass = platform::GetSetting("winhttp.proxy_bypass", "");
  if (Utf16Length(proxy) >= kHostBuffer || Utf16Length(bypass) >= kHostBuffer) {
    // The proxy texts are held in buffers of 260 characters: a longer one is not used.
    last_error_ = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  proxy_ = proxy;
  // The bypass list separates hosts by ';' or blanks; "<local>" (hosts without a dot) has no
  // counterpart and is dropped.
  std::string list;
  std::string_view rest = bypass;
  // Splits on ';', blanks and ',', then joins with commas for CURLOPT_NOPROXY: "*.corp; <local>
  // intra" becomes "*.corp,intra".
  while (!rest.empty()) {
    auto end = rest.find_first_of("; \t,");
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (item.empty() || item == "<local>") continue;
    if (!list.empty()) list += ',';
    list += item;
  }
  proxy_bypass_ = list;
  return true;
}

WinHttpClient::Outcome WinHttpClient::Exchange(const std::string& target, const std::string& verb,
                                               const std::string& scheme) {
  CURL* curl = session_;
  // Clears every option of the previous attempt (a POST body, a proxy) while the handle keeps its
  // connections for reuse.
  curl_easy_reset(curl);
  response_headers_.clear();
  response_text_.clear();
  status_text_.clear();
  body_.clear();
  body_length_ = 0;
  charset_ = "utf-8";
  content_length_ = 0;

  Attempt state;
  state.last_activity = std::chrono::steady_clock::now();
  attempt_ = &state;

  download::ApplyCommonCurlOptions(curl);
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
  // Redirects are followed as WinHTTP does by default: never from HTTPS down to HTTP.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  if (!proxy_.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy_bypass_.c_str());
  }

  // Resolve time is added only when both limits are set: connect 20000 and resolve 5000 give 25000
  // ms; connect 0 gives the one-day limit whatever the resolve value.
  long connect_ms = connect_timeout_ > 0 ? connect_timeout_ : 0;
  if (connect_ms > 0 && resolve_timeout_ > 0) connect_ms += resolve_timeout_;
  // 0 is libcurl's own default of 300 s; a connect without limit is as long as a day.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms > 0 ? connect_ms : 86400000L);

  // Headers: the caller's block once per attempt, and none of libcurl's own that WinHTTP would not send.
  auto parsed = ParseHeaderBlock(request_headers_);
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    // curl_slist_append returns the list head, or null when it fails; on null the old list stays
    // owned and that line is simply left out.
    curl_slist* l = curl_slist_append(list.get(), line.c_str());
    if (l) {
      list.release();
      list.reset(l);
    }
  };
  bool has_type = false;
  for (auto& [name, value] : parsed) {
    if (base::EqualsIgnoreAsciiCase(name, "Content-Type")) has_type = true;
    // "Name;" is libcurl's form for sending a header with an empty value; "Name:" would remove it
    // instead.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Header lines with nothing after the colon stop libcurl from sending its own Expect and Accept
  // headers.
  add("Expect:");
  add("Accept:");
  if (verb == "POST") {
    if (!has_type) add("Content-Type:");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl reads the body from `post_data_` in place, so it must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_data_.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_data_.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WinHttpClient::HeaderCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WinHttpClient::WriteCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &WinHttpClient::TransferCallback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  // Any body_writer_ streams the body out, so no buffer is needed then.
  if (!body_writer_) body_.reserve(kInitialBodyBuffer);

  CURLcode rc = curl_easy_perform(curl);
  attempt_ = nullptr;

  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // Any completed HTTP exchange counts as kOk here, whatever its status code; the final progress
    // call covers the last chunk, since WriteCallback reports before adding it.
    if (code > 0) status_text_ = std::to_string(code);
    OnProgress(body_length_);
    return Outcome::kOk;
  }
  // A writer failure keeps the status code it arrived with and is never retried.
  if (state.writer_error != 0) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) status_text_ = std::to_string(code);
    last_error_ = state.writer_error;
    return Outcome::kWriterFailed;
  }
  last_error_ = state.stopped        ? ERROR_WINHTTP_OPERATION_CANCELLED
                : state.idle_timeout ? ERROR_WINHTTP_TIMEOUT
                                     : ErrorFromCurl(rc);
  // The URL itself was checked: a refused scheme can only come from a redirect.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) last_error_ = ERROR_WINHTTP_REDIRECT_FAILED;
  // A reply that did not arrive whole is no reply.
  response_headers_.clear();
  body_.clear();
  body_length_ = 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // No pretransfer time means the request never reached the sending stage (resolve, connect or TLS
  // failed).
  return pretransfer == 0 ? Outcome::kSendFailed : Outcome::kReceiveFailed;
}

size_t WinHttpClient::HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<WinHttpClient*>(user);
  std::string_view line(data, size * count);
  // Each status line after a redirect or a 1xx reply drops what the earlier response recorded.
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim reply): only the last one is kept.
    self->response_headers_.clear();
    self->charset_ = "utf-8";
    self->content_length_ = 0;
  }
  self->response_headers_.append(line);
  // The blank line ends a header block, so the charset and length are parsed once per response.
  if (line == "\r\n" || line == "\n") self->ParseHeaders();
  if (self->attempt_) self->attempt_->last_activity = std::chrono::steady_clock::now();
  return size * count;
}

void WinHttpClient::ParseHeaders() {
  static const std::regex charset_re("charset=([A-Za-z0-9\\-_]+)");
  // Both patterns match case-sensitively anywhere in the block, and the length only with exactly
  // one space after the colon; the first distinct match is used.
  static const std::regex length_re("Content-Length: ([0-9]+)");
  auto charsets = CollectMatches(response_headers_, charset_re);
  if (!charsets.empty()) charset_ = charsets.front();
  auto lengths = CollectMatches(response_headers_, length_re);
  if (!lengths.empty()) {
    uint64_t v = 0;
    auto& t = lengths.front();
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // A length beyond 32 bits cannot be held: progress is then not reported.
    content_length_ = (ec == std::errc() && v <= UINT32_MAX) ? static_cast<uint32_t>(v) : 0;
  }
}

size_t WinHttpClient::WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<WinHttpClient*>(user);
  size_t n = size * count;
  // Reports the bytes received before this chunk.
  self->OnProgress(self->body_length_);
  if (self->body_writer_) {
    uint32_t err = self->body_writer_(self->body_length_, std::string_view(data, n));
    // Returning fewer bytes than given makes libcurl abort the transfer; the recorded error then
    // turns the result into kWriterFailed.
    if (err != 0) {
      if (self->attempt_) self->attempt_->writer_error = err;
      return 0;
    }
  } else {
    // Grows by doubling while keeping one spare byte: with capacity 1024 (not below
    // kInitialBodyBuffer) and 3000 bytes needed, it reserves 4096.
    if (self->body_.capacity() < self->body_.size() + n + 1) {
      std::size_t cap = std::max(self->body_.capacity(), kInitialBodyBuffer);
      while (cap < self->body_.size() + n + 1) cap *= 2;
      self->body_.reserve(cap);
    }
    self->body_.append(data, n);
  }
  self->body_length_ += n;
  return n;
}

int WinHttpClient::TransferCallback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal,
                                    curl_off_t ulnow) {
  auto* self = static_cast<WinHttpClient*>(user);
  Attempt* a = self->attempt_;
  if (!a) return 0;
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; the flags set here decide
  // the error Exchange reports.
  if (download::RequestStopRequested()) {
    a->stopped = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  // Running past the total deadline is reported as a time-out, like an idle transfer.
  if (self->deadline_ && now >= *self->deadline_) {
    a->idle_timeout = true;
    return 1;
  }
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(self->session_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // The first call always lands here because the counters start at -1, which starts the idle
  // clock.
  if (pretransfer == 0 || dlnow != a->last_dl || ulnow != a->last_ul) {
    // Still connecting (the connect time-out applies), or bytes moved.
    a->last_dl = dlnow;
    a->last_ul = ulnow;
    a->last_activity = now;
    return 0;
  }
  // The send limit applies while the upload is unfinished, the receive limit afterwards: with
  // 30000 ms and no new bytes for 31 s the transfer stops as timed out.
  int32_t limit = (ultotal > 0 && ulnow < ultotal) ? self->send_timeout_ : self->receive_timeout_;
  if (limit > 0 && now - a->last_activity > std::chrono::milliseconds(limit)) {
    a->idle_timeout = true;
    return 1;
  }
  return 0;
}

void WinHttpClient::ConvertBody() {
  response_text_.clear();
  if (body_.empty()) return;
  // Only a charset that starts with "utf-8" is taken as UTF-8; every other declared charset,
  // "utf8" included, is read in the ANSI code page.
  std::string lower = charset_;
  lower = base::ToLowerAscii(lower);
  if (lower.starts_with("utf-8")) {
    response_text_ = base::SanitizeUtf8(body_);
    return;
  }
  // When the code page cannot be converted, the response text stays empty while `body_` still
  // holds the bytes.
  if (auto text = platform::CodePageToUtf8(body_, platform::AnsiCodePage())) response_text_ = std::move(*text);
}
