// The "cgi_monitor" timing event: its keys on success and failure, the request counter, the bounded
// texts of failure events and the duration.
#include "download/cgi_monitor.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/codepage.h"
#include "http_test_support.h"
#include "base/utf.h"

namespace {

// A response with only a status.
HttpResponse WithStatus(int32_t http_code) {
  HttpResponse r;
  r.http_code = http_code;
  return r;
}

std::set<std::string> Keys(const CgiParams& p) {
  std::set<std::string> keys;
  for (auto& [k, v] : p) keys.insert(k);
  return keys;
}

const std::set<std::string> kSuccessKeys = {"cgi_request_url",    "cgi_request_method", "cgi_request_comsume",
                                            "cgi_request_result", "type",               "count"};
const std::set<std::string> kFailureKeys = {
    "cgi_request_url",      "cgi_request_method",          "cgi_request_comsume",        "cgi_request_result",
    "type",                 "count",                       "cgi_request_body",           "cgi_request_http_code",
    "cgi_request_error_code", "cgi_request_response_body", "cgi_request_response_header"};

TEST(CgiMonitor, SuccessAndFailureForms) {
  struct Case {
    int32_t http_code;
    int32_t error_code;
    bool failed;
  } cases[] = {
      {200, 0, false}, {399, 0, false}, {0, 0, false}, {400, 0, true},
      {404, 0, true},  {200, 28, true}, {0, -3, true}, {500, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.http_code) + "/" + std::to_string(c.error_code));
    CgiMonitor post("https://svc.example/api", "{\"a\":1}");
    HttpResponse r{.body = "reply", .headers = "HTTP/1.1 x\r\n", .http_code = c.http_code, .error_code = c.error_code};
    CgiParams p = post.BuildParams(r, 7, 12);
    EXPECT_EQ(p["cgi_request_url"], "https://svc.example/api");
    EXPECT_EQ(p["cgi_request_method"], "Post");
    EXPECT_EQ(p["cgi_request_comsume"], "12");
    EXPECT_EQ(p["type"], "1");
    EXPECT_EQ(p["count"], "7");
    if (!c.failed) {
      EXPECT_EQ(Keys(p), kSuccessKeys);
      EXPECT_EQ(p["cgi_request_result"], "0");
    } else {
      EXPECT_EQ(Keys(p), kFailureKeys);
      EXPECT_EQ(p["cgi_request_result"], "-1");
      EXPECT_EQ(p["cgi_request_body"], "{\"a\":1}");
      EXPECT_EQ(p["cgi_request_http_code"], std::to_string(c.http_code));
      EXPECT_EQ(p["cgi_request_error_code"], std::to_string(c.error_code));
      EXPECT_EQ(p["cgi_request_response_body"], "reply");
      EXPECT_EQ(p["cgi_request_response_header"], "HTTP/1.1 x\r\n");
    }
  }
  CgiMonitor download("http://h/f");
  EXPECT_STREQ(download.method(), "Download");
  EXPECT_EQ(download.BuildParams(WithStatus(404), 1, 0)["cgi_request_body"], "null");
}

// An address may carry user information; the event never does, in any of its texts. The rest of each
// text stays as it was.
TEST(CgiMonitor, NoEventTextCarriesTheUserInformationOfAnAddress) {
  CgiMonitor post("https://user:s3cr3t@svc.example:8443/api?x=1", R"({"next":"https:\/\/a:s3cr3t@cdn.example\/f"})");
  const HttpResponse r{.body = "moved to https://b:s3cr3t@cdn.example/g",
                       .headers = "HTTP/1.1 302 Found\r\nLocation: ftp://c:s3cr3t@mirror.example/h\r\n",
                       .http_code = 302,
                       .error_code = 47};
  CgiParams p = post.BuildParams(r, 1, 0);
  ASSERT_EQ(Keys(p), kFailureKeys);
  for (const auto& [key, value] : p) {
    EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << key;
    EXPECT_EQ(value.find("user"), std::string::npos) << key;
  }
  EXPECT_EQ(p["cgi_request_url"], "https://svc.example:8443/api?x=1");
  EXPECT_EQ(p["cgi_request_body"], R"({"next":"https:\/\/cdn.example\/f"})");
  EXPECT_EQ(p["cgi_request_response_body"], "moved to https://cdn.example/g");
  EXPECT_EQ(p["cgi_request_response_header"], "HTTP/1.1 302 Found\r\nLocation: ftp://mirror.example/h\r\n");
  EXPECT_EQ(CgiMonitor("http://u:s3cr3t@h/file.7z").BuildParams(WithStatus(200), 1, 0)["cgi_request_url"],
            "http://h/file.7z");
}

TEST(CgiMonitor, FailureEventsCarryBoundedTexts) {
  std::string big(1 << 20, 'x');
  // Two-byte characters, so that the limit falls inside one of them.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "\xC3\xA9";
  text = "a" + text;
  CgiMonitor m("http://h/", big);
  CgiParams p = m.BuildParams(HttpResponse{.body = text, .headers = big, .http_code = 500}, 1, 0);
  EXPECT_EQ(p["cgi_request_body"], big.substr(0, kCgiMonitorTextLimit));
  EXPECT_EQ(p["cgi_request_response_header"].size(), kCgiMonitorTextLimit);
  const std::string& cut = p["cgi_request_response_body"];
  EXPECT_LE(cut.size(), kCgiMonitorTextLimit);
  EXPECT_GE(cut.size(), kCgiMonitorTextLimit - 3);
  EXPECT_EQ(base::SanitizeUtf8(cut), cut) << "the cut splits a character";
  EXPECT_EQ(text.substr(0, cut.size()), cut);
}

TEST(CgiMonitor, ReportCountsEveryEventOnceAcrossThreads) {
  fixtures::TempPrefix prefix;
  test_support::EventLog log;
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) CgiMonitor("http://h/").Report(WithStatus(200));
    });
  }
  for (auto& t : threads) t.join();
  auto events = log.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<long long> counts;
  for (auto& [name, params] : events) {
    EXPECT_EQ(name, "cgi_monitor");
    counts.insert(std::stoll(params.at("count")));
  }
  // Distinct and consecutive: each event took its own value of the one counter.
  ASSERT_EQ(counts.size(), events.size());
  EXPECT_EQ(*counts.rbegin() - *counts.begin() + 1, static_cast<long long>(events.size()));
  EXPECT_GE(*counts.begin(), 1);
}

TEST(CgiMonitor, DurationIsMeasuredFromConstruction) {
  fixtures::TempPrefix prefix;
  test_support::EventLog log;
  CgiMonitor m("http://h/", "body");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the measured interval itself
  m.Report(WithStatus(200));
  EXPECT_GE(std::stoll(log.last().at("cgi_request_comsume")), 60);
}

TEST(TextCodec, AnsiCodePages) {
  EXPECT_EQ(platform::CodePageToUtf8("\xD6\xD0", 936), "\xE4\xB8\xAD");
  EXPECT_EQ(platform::CodePageToUtf8("caf\xE9", 1252), "caf\xC3\xA9");
  EXPECT_FALSE(platform::CodePageToUtf8("x", 59999).has_value());

  fixtures::TempPrefix prefix;
  EXPECT_EQ(platform::AnsiCodePage(), 65001u);  // UTF-8 unless the prefix names another
  platform::SetSetting("system.ansi_code_page", "1252");
  EXPECT_EQ(platform::AnsiCodePage(), 1252u);
}

}  // namespace
