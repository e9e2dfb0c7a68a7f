// The "cgi_monitor" timing event: every exchange made through the HTTP request helpers is measured and
// reported once, so that the duration and the failures of the installer's requests can be seen.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "download/http_response.h"

// An event's parameters (the same ordered map of UTF-8 texts that the report front takes).
using CgiParams = std::map<std::string, std::string>;

// Failure events carry at most this many bytes of the request body, the response body and the
// response headers each (cut at a UTF-8 character boundary), so that one event always fits the
// collector's frame.
inline constexpr std::size_t kCgiMonitorTextLimit = 4096;

class CgiMonitor {
 public:
  // A download: method "Download", body "null".
  explicit CgiMonitor(std::string url);
  // A POST or an upload: method "Post" with its request body.
  CgiMonitor(std::string url, std::string body);

  // Builds the event from this record and the response and hands it to the report front as
  // "cgi_monitor". Takes the next value of the process-wide request counter.
  void Report(const HttpResponse& response);

  // The parameter map of the event, with the given counter value and duration.
  CgiParams BuildParams(const HttpResponse& response, int64_t count, int64_t consume_ms) const;

  int64_t start_ms() const { return start_ms_; }
  const std::string& url() const { return url_; }
  const char* method() const { return method_; }
  const std::string& body() const { return body_; }

 private:
  int64_t start_ms_;  // wall clock at construction, ms
  std::chrono::steady_clock::time_point start_;  // the duration is measured on the steady clock
  std::string url_;
  const char* method_;
  std::string body_;
};

// Where the events go. The HTTP layer does not know the reports: the start-up installs the sink that
// hands the events to the report front (`InstallCgiMonitorReportSink`, install_report/cgi_report_sink.h);
// tests install one of their own. Without a sink (or with an empty function) events are dropped.
using CgiMonitorSink = std::function<void(const std::string& name, const CgiParams& params)>;
void SetCgiMonitorSink(CgiMonitorSink sink);

// The longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 character.
std::string Utf8Prefix(const std::string& text, std::size_t limit);
