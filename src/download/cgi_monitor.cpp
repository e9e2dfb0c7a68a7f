/*
 * Measures each HTTP exchange from the construction of a CgiMonitor to its Report, turns the
 * record and the response into a flat parameter map, and hands it to the installed sink. The sink
 * and the request counter are shared by all threads; events are numbered in the order they are
 * reported.
 */
#include "download/cgi_monitor.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "common/url_util.h"

namespace {

// fetch_add returns the old value, so the first event carries count 1, the next 2, and so on.
std::atomic<int64_t> g_request_count{1};

std::mutex g_sink_mutex;
CgiMonitorSink g_sink;

int64_t WallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The sink is copied under the lock and called outside it, so a slow sink does not hold up other
// reports or SetCgiMonitorSink.
void Deliver(const std::string& name, const CgiParams& params) {
  CgiMonitorSink sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) sink(name, params);
}

}  // namespace

CgiMonitor::CgiMonitor(std::string url)
    : start_ms_(WallClockMs()),
      start_(std::chrono::steady_clock::now()),
      url_(std::move(url)),
      method_("Download"),
      body_("null") {}

CgiMonitor::CgiMonitor(std::string url, std::string body)
    : start_ms_(WallClockMs()),
      start_(std::chrono::steady_clock::now()),
      url_(std::move(url)),
      method_("Post"),
      body_(std::move(body)) {}

// The user information ("user:secret@") of every URL in the event's texts is taken out: the collector
// never learns credentials that an address carried.
CgiParams CgiMonitor::BuildParams(const HttpResponse& response, int64_t count, int64_t consume_ms) const {
  CgiParams params;
  params["cgi_request_url"] = HideUrlCredentials(url_);
  params["cgi_request_method"] = method_;
  params["cgi_request_comsume"] = std::to_string(consume_ms);
  // Success is the default; the failure branch below overwrites it with -1 and adds the diagnostic
  // texts.
  params["cgi_request_result"] = "0";
  params["type"] = "1";
  params["count"] = std::to_string(count);
  if (response.Failed()) {
    params["cgi_request_result"] = "-1";
    params["cgi_request_body"] = Utf8Prefix(HideUrlCredentials(body_), kCgiMonitorTextLimit);
    params["cgi_request_http_code"] = std::to_string(response.http_code);
    params["cgi_request_error_code"] = std::to_string(response.error_code);
    params["cgi_request_response_body"] = Utf8Prefix(HideUrlCredentials(response.body), kCgiMonitorTextLimit);
    params["cgi_request_response_header"] = Utf8Prefix(HideUrlCredentials(response.headers), kCgiMonitorTextLimit);
  }
  return params;
}

void CgiMonitor::Report(const HttpResponse& response) {
  using namespace std::chrono;
  int64_t consume = duration_cast<milliseconds>(steady_clock::now() - start_).count();
  int64_t count = g_request_count.fetch_add(1);
  CgiParams params = BuildParams(response, count, consume);
  // The body is dropped once the event is built, so body() is empty afterwards and a second Report
  // would carry no request body.
  body_.clear();
  Deliver("cgi_monitor", params);
}

void SetCgiMonitorSink(CgiMonitorSink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

std::string Utf8Prefix(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the character that crosses the limit.
  std::size_t back = 0;
  // Example: limit 5 on the bytes a b c d C3 A9 x gives text[5] = A9, a continuation byte, so end
  // steps back to 4 and the result is "abcd".
  while (end > 0 && back < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if (back == 4) end = limit;  // not UTF-8 at all: a plain byte cut
  return text.substr(0, end);
}
