// What the tests of the HTTP helpers and the WinHTTP-style client share: a fresh prefix that trusts the
// test authority, and the "cgi_monitor" events the helpers report.
#pragma once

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

// A port of 127.0.0.1 on which nothing listens.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

}  // namespace test_support
