/*
 * Runs single HTTP exchanges on the calling thread: POSTs, downloads, HEAD probes and multipart
 * uploads over libcurl, and a GET into a file and a POST over the WinHTTP client. Each libcurl
 * helper takes a fresh easy handle and applies the shared options and the thread's stop hook
 * through ApplyCommon. It performs the transfer through Perform and, except the HEAD probe, times
 * it with a CgiMonitor that reports once at the end. Downloads write into a TempFile beside the
 * target, which Commit renames over the target, so the target is replaced in one step rather than
 * written in place.
 */
#include "download/http_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "download/cgi_monitor.h"
#include "download/curl_setup.h"
#include "download/winhttp_client.h"
#include "platform/prefix.h"
#include "platform/win32_error.h"

namespace fs = std::filesystem;

namespace {

// Handles, lists and forms are owned by unique_ptr, so every early return frees them.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Returns a null handle when curl_easy_init fails; every caller checks it and returns
// CURLE_FAILED_INIT.
CurlHandle NewEasyHandle() {
  download::EnsureCurlGlobalInit();
  return CurlHandle(curl_easy_init());
}

// Appends each chunk to the std::string given as user data, for headers and bodies alike.
// Returning the full size tells libcurl that every byte was taken; any other value would abort the
// transfer.
size_t AppendCallback(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// curl_slist_append returns the list's head, which is the same pointer as before once the list has
// a line. release comes first because reset would free the list it is handed back. On failure the
// list keeps its earlier lines and false is returned.
bool AppendLine(Slist& list, const std::string& line) {
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  if (!l) return false;
  list.release();
  list.reset(l);
  return true;
}

std::string BusinessIdLine() { return std::string(kBusinessIdHeader) + ": " + kBusinessIdValue; }

void ApplyCommon(CURL* curl, const std::string& url, HttpResponse* response) {
  download::ApplyCommonCurlOptions(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendCallback);
  // The header blocks of every response, those of followed redirects included, are appended to the
  // same string.
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response->headers);
  download::ApplyRequestStop(curl);
}

// Downloads and uploads: a connect limit, and an end when the transfer stands still.
void ApplyTransferLimits(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, download::DefaultConnectTimeoutMs());
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, download::DefaultLowSpeedTimeS());
}

void Perform(CURL* curl, HttpResponse* response) {
  CURLcode rc = curl_easy_perform(curl);
  // error_code holds the CURLcode, 0 on success; http_code is the last response status, 0 when no
  // response arrived.
  response->error_code = static_cast<int32_t>(rc);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  response->http_code = static_cast<int32_t>(code);
}

// A file written under a temporary name beside its target and renamed over it at the end.
class TempFile {
 public:
  // errno on failure. A target that is a folder fails as opening it for writing would.
  static std::unique_ptr<TempFile> Create(const fs::path& target, int* error) {
    struct stat st {};
    // Without this check a folder target would fail only at the final rename, after the whole
    // transfer.
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      *error = EISDIR;
      return nullptr;
    }
    // mkostemp fills in the six X's, so pic.png gets a temporary pic.png.~ plus six characters;
    // being in the same folder, the rename at Commit stays on one file system.
    std::string tmpl = target.string() + ".~XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      *error = errno;
      return nullptr;
    }
    ::fchmod(fd, 0644);
    return std::unique_ptr<TempFile>(new TempFile(target, tmpl, fd));
  }

  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    // A file that was never committed is removed, whether the transfer failed or Commit's rename
    // did.
    if (!committed_) ::unlink(temp_.c_str());
  }

  // 0 or errno.
  int Write(std::string_view data) {
    while (!data.empty()) {
      // write may take fewer bytes than asked for or be interrupted; the loop repeats until every
      // byte is written.
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  // Starts the content afresh. 0 or errno.
  int Truncate() {
    // Used when a response body starts over at offset 0, so that earlier bytes do not stay in
    // front of the new ones.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return errno;
    return 0;
  }

  // Closes the file and moves it over the target. 0 or errno.
  int Commit() {
    // Closing before renaming brings out a delayed write error; fd_ is cleared so the destructor
    // does not close it a second time.
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return errno;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
    committed_ = true;
    return 0;
  }

 private:
  TempFile(fs::path target, std::string temp, int fd) : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  fs::path target_;
  std::string temp_;
  int fd_;
  bool committed_ = false;
};

// The target of a libcurl download: the file, and the bytes it may still take.
struct DownloadSink {
  TempFile* file = nullptr;
  std::optional<uint64_t> room;  // none: no bound
  bool exceeded = false;
};

size_t FileWriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const size_t n = size * count;
  // Example: with room 100, a chunk of 60 leaves 40; a following chunk of 50 sets exceeded and
  // returns 0, which libcurl takes as a write error and uses to end the transfer.
  if (sink->room) {
    if (n > *sink->room) {
      sink->exceeded = true;
      return 0;
    }
    *sink->room -= n;
  }
  // A failed write also returns 0 and ends the transfer.
  return sink->file->Write(std::string_view(data, n)) == 0 ? n : 0;
}

// The whole file, or errno.
int ReadWholeFile(const fs::path& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

int32_t StatusNumber(const std::string& text) {
  // from_chars leaves v unchanged when the text does not start with a number, so "" gives 404 and
  // "200 OK" gives 200.
  int32_t v = 404;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace

HttpResponse CurlPerformPost(const std::string& url, const curl_slist* headers, const std::string& body,
                             long timeout_ms, long connect_timeout_ms) {
  CgiMonitor monitor(url, body);
  HttpResponse response;

  // The caller's list, and the business-id header when it lacks one.
  Slist list;
  bool has_business_id = false;
  for (const curl_slist* l = headers; l; l = l->next) {
    // The match is by prefix without regard to ASCII case, so "ziv-access-businessid: x" counts
    // and no second header is added.
    if (base::StartsWithIgnoreAsciiCase(l->data, std::string(kBusinessIdHeader) + ":")) has_business_id = true;
    AppendLine(list, l->data);
  }
  if (!has_business_id) AppendLine(list, BusinessIdLine());

  CurlHandle curl = NewEasyHandle();
  if (!curl) {
    response.error_code = CURLE_FAILED_INIT;
    // A handle that cannot be created still yields one event, with CURLE_FAILED_INIT.
    monitor.Report(response);
    return response;
  }
  CURL* c = curl.get();
  ApplyCommon(c, url, &response);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // The services' bodies carry the device id and the machine facts: a request that starts on https
  // never continues in the clear.
  if (download::UrlScheme(url) == "https") curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  // The size is set before the data, so libcurl sends body.size() bytes instead of stopping at the
  // first zero byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // A time-out of 0 or below takes the default.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? timeout_ms : download::DefaultTotalTimeoutMs());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   connect_timeout_ms > 0 ? connect_timeout_ms : download::DefaultConnectTimeoutMs());
  Perform(c, &response);
  // The handle is freed before the event, so the measured time includes closing its connection.
  curl.reset();
  monitor.Report(response);
  return response;
}

HttpResponse HttpPostByCurl(const std::string& url, const std::string& body, long timeout_ms,
                            long connect_timeout_ms) {
  Slist list;
  // A header without a value: libcurl then sends no Content-Type at all, not even its form type.
  AppendLine(list, "Content-Type: ");
  AppendLine(list, "Content-Length: " + std::to_string(body.size()));
  // The business-id line is already in the list, so CurlPerformPost finds it and adds none of its
  // own.
  AppendLine(list, BusinessIdLine());
  return CurlPerformPost(url, list.get(), body, timeout_ms, connect_timeout_ms);
}

HttpResponse HttpDownloadByCurl(const std::string& url, const std::string& target_path,
                                std::optional<DownloadLimits> limits) {
  CgiMonitor monitor(url);
  HttpResponse response;
  auto host = platform::ToHostPath(target_path);
  // ENOENT is the error when the path has no host equivalent; otherwise Create sets the errno.
  int error = ENOENT;
  std::unique_ptr<TempFile> file = host ? TempFile::Create(*host, &error) : nullptr;
  // No event is sent here: the monitor goes out of scope without Report, since no request was
  // made.
  if (!file) {
    response.error_code = error;
    response.http_code = 0;
    return response;
  }
  CurlHandle curl = NewEasyHandle();
  if (!curl) {
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return response;
  }
  CURL* c = curl.get();
  ApplyCommon(c, url, &response);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  DownloadSink sink{file.get(), std::nullopt, false};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FileWriteCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  ApplyTransferLimits(c);
  if (limits) {
    if (limits->total_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits->total_timeout_ms);
    if (limits->max_bytes > 0) {
      // An announced length past the bound ends the transfer before the body; a streamed body is
      // counted as it arrives.
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits->max_bytes));
      sink.room = limits->max_bytes;
    }
  }
  Perform(c, &response);
  curl.reset();
  // libcurl reports the sink's refusal as a write error; the flag replaces it with the size error
  // that the limits promise.
  if (sink.exceeded) response.error_code = CURLE_FILESIZE_EXCEEDED;
  if (!limits || !response.Failed()) {
    // Without bounds the file replaces the target whatever the outcome: the caller judges a partial
    // one. Under bounds only a whole reply does; the temporary file goes with `file`.
    if (int err = file->Commit(); err != 0 && response.error_code == 0) response.error_code = err;
  }
  monitor.Report(response);
  return response;
}

// No CgiMonitor is created, so this probe adds no timing event and does not advance the request
// counter.
HttpResponse HttpHeadByCurl(const std::string& url) {
  HttpResponse response;
  CurlHandle curl = NewEasyHandle();
  if (!curl) {
    response.error_code = CURLE_FAILED_INIT;
    return response;
  }
  CURL* c = curl.get();
  ApplyCommon(c, url, &response);
  // NOBODY makes libcurl send HEAD and wait for no body.
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, download::DefaultTotalTimeoutMs());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, download::DefaultConnectTimeoutMs());
  Perform(c, &response);
  return response;
}

HttpResponse HttpUploadFileByCurl(const std::string& url, const std::string& file_path) {
  HttpResponse response;
  std::string content;
  auto host = platform::ToHostPath(file_path);
  int error = host ? ReadWholeFile(*host, &content) : ENOENT;
  if (error != 0) {
    response.error_code = error;
    response.http_code = 0;
    return response;
  }

  CurlHandle curl = NewEasyHandle();
  // The event never carries more than a prefix of the body: a package of megabytes is not copied.
  CgiMonitor monitor(url, Utf8Prefix(content, kCgiMonitorTextLimit));
  if (!curl) {
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return response;
  }
  CURL* c = curl.get();
  // The form is built for this handle; the parts are named as they stand, with the file's bytes in
  // the part "file".
  std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(c));
  curl_mimepart* part = curl_mime_addpart(form.get());
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form.get());
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form.get());
  curl_mime_name(part, "file");
  curl_mime_filename(part, "data");
  // What a file part carries by default.
  curl_mime_type(part, "application/octet-stream");
  curl_mime_data(part, content.data(), content.size());

  Slist list;
  AppendLine(list, BusinessIdLine());
  // An empty Expect line keeps libcurl from sending Expect: 100-continue and waiting for the
  // server's answer on larger bodies.
  AppendLine(list, "Expect:");

  ApplyCommon(c, url, &response);
  curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  ApplyTransferLimits(c);
  Perform(c, &response);
  // The handle is released before form, the mime structure it was using, which is freed only at
  // the end of the scope.
  curl.reset();
  monitor.Report(response);
  return response;
}

HttpResponse HttpGetByWinHttp(const std::string& url, const std::string& target_path,
                              std::function<void(double)> progress, std::optional<WinHttpTimeouts> timeouts,
                              std::optional<DownloadLimits> limits) {
  CgiMonitor monitor(url);
  HttpResponse response;
  WinHttpClient client(url, std::move(progress));
  if (timeouts) client.SetTimeouts(timeouts->resolve_ms, timeouts->connect_ms, timeouts->send_ms, timeouts->receive_ms);
  if (limits && limits->total_timeout_ms > 0) {
    // The client takes a 32-bit value, so longer limits are capped at INT32_MAX.
    client.SetTotalTimeout(static_cast<int32_t>(std::min<long>(limits->total_timeout_ms, INT32_MAX)));
  }
  const uint64_t max_bytes = limits ? limits->max_bytes : 0;

  // The body goes straight into a temporary file beside the target, created with the first byte, so
  // that an empty body writes nothing and a large one is not held in memory.
  auto host = platform::ToHostPath(target_path);
  std::unique_ptr<TempFile> file;
  // The writer returns 0 to go on, or an error code (errno or a platform code) that ends the
  // request.
  client.SetBodyWriter([&](uint64_t offset, std::string_view chunk) -> uint32_t {
    if (!file) {
      int error = ENOENT;
      if (host) file = TempFile::Create(*host, &error);
      if (!file) return static_cast<uint32_t>(error);
    } else if (offset == 0) {
      if (int err = file->Truncate()) return static_cast<uint32_t>(err);
    }
    // The test subtracts instead of adding, so offset plus size cannot overflow. Example:
    // max_bytes 1000 and offset 900 leave 100, so a chunk of 200 ends the request.
    if (max_bytes > 0 && (offset > max_bytes || chunk.size() > max_bytes - offset)) {
      return static_cast<uint32_t>(platform::ERROR_FILE_TOO_LARGE);
    }
    return static_cast<uint32_t>(file->Write(chunk));
  });

  bool ok = client.SendHttpRequest(true, "GET");
  response.headers = client.response_headers();
  response.http_code = StatusNumber(client.GetStatusCode());
  response.error_code = static_cast<int32_t>(client.last_error());
  // Under bounds only a successful reply replaces the target.
  if (limits && response.Failed()) ok = false;
  // An empty body creates no file, so the target is left as it was.
  if (ok && file) {
    if (int err = file->Commit(); err != 0) response.error_code = err;
  }
  // A temporary file that was not committed is removed here, before the event.
  file.reset();
  monitor.Report(response);
  return response;
}

HttpResponse HttpPostByWinHttp(const std::string& url, const std::string& body, const std::string& content_type) {
  CgiMonitor monitor(url, body);
  HttpResponse response;
  WinHttpClient client(url);
  client.SetPostData(body);
  // The headers go to the client as one CRLF-separated block.
  client.SetRequestHeaders("Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: " + content_type +
                           "\r\n" + kBusinessIdHeader + ": " + kBusinessIdValue + "\r\n");
  // The return value is not used; the outcome is read from the status, reply and error accessors
  // below.
  client.SendHttpRequest(false, "POST");
  response.http_code = StatusNumber(client.GetStatusCode());
  response.body = client.response_text();
  response.headers = client.response_headers();
  response.error_code = static_cast<int32_t>(client.last_error());
  monitor.Report(response);
  return response;
}
