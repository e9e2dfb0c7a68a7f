// What the tests of the HTTP helpers and the WinHTTP-style client share: a fresh prefix that trusts the
// test authority, and the "cgi_monitor" events the helpers report.
#pragma once

#include "fixtures/test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "download/cgi_monitor.h"
#include "fixtures/temp_prefix.h"
#include "fixtures/test_ca.h"
#include "platform/prefix.h"

namespace test_support {

// Captures every "cgi_monitor" event while it lives.
class EventLog {
 public:
  EventLog() {
    SetCgiMonitorSink([this](const std::string& name, const CgiParams& params) {
      std::lock_guard lock(mu_);
      events_.emplace_back(name, params);
    });
  }
  ~EventLog() { SetCgiMonitorSink({}); }
  std::vector<std::pair<std::string, CgiParams>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t size() const { return events().size(); }
  CgiParams last() const {
    std::lock_guard lock(mu_);
    return events_.empty() ? CgiParams{} : events_.back().second;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, CgiParams>> events_;
};

using fixtures::ClosedPort;

inline std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

}  // namespace test_support
