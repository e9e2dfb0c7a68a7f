// The test server: ranges, TLS trust through the test authority, and its scripted faults.
#include "fixtures/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fixtures/temp_prefix.h"
#include "fixtures/test_ca.h"

namespace {

// Result of one transfer: the curl code, the HTTP status (left at 0 when no response arrived), and
// the body and raw header lines accumulated separately.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// curl write and header callback: appends each chunk to the std::string passed as user data and
// returns the full chunk size, since any other return value makes curl abort the transfer.
size_t Append(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// Runs one blocking GET, with an optional byte range ("first-last" or "first-") and an optional CA
// bundle; an empty string leaves that option unset.
Fetched Fetch(const std::string& url, const std::string& range = {}, const std::string& ca_file = {}) {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // Stops curl from using signals for its timeouts, which matters because the stall test calls
  // Fetch from a second thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(h);
  return f;
}

// Deterministic bytes that vary with position, so a body sent from the wrong offset fails the
// comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(HttpServer, ServesRangesAndLogsRequests) {
  fixtures::HttpServer server;
  std::string data = Pattern(100000);
  server.AddFile("/f.bin", data);
  Fetched whole = Fetch(server.Url("/f.bin"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == data);
  // The query string is part of the request target, yet the file is still found by its path, and
  // the request log stores the target with the query.
  Fetched part = Fetch(server.Url("/f.bin?x=1"), "10-19");
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == data.substr(10, 10));
  EXPECT_NE(part.headers.find("Content-Range: bytes 10-19/100000"), std::string::npos);
  // A range starting at the file size (100000) lies past the last byte, so the server answers 416.
  EXPECT_EQ(Fetch(server.Url("/f.bin"), "100000-").status, 416);
  EXPECT_EQ(Fetch(server.Url("/missing")).status, 404);
  // Filtering by path collects the whole fetch, the ranged fetch and the 416 request, but not
  // /missing, which gives three entries.
  auto log = server.Requests("/f.bin");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].Header("range"), "bytes=10-19");
  EXPECT_EQ(log[1].target, "/f.bin?x=1");
}

TEST(HttpServer, TlsTrustedOnlyThroughTheTestAuthority) {
  fixtures::TempPrefix prefix;
  std::filesystem::path ca = fixtures::UseTestCa(prefix.dir());
  struct Case {
    fixtures::ServerCert cert;
    bool with_ca;
    bool ok;
  } cases[] = {
      {fixtures::ServerCert::kGood, true, true},
      {fixtures::ServerCert::kGood, false, false},
      {fixtures::ServerCert::kWrongHost, true, false},
      {fixtures::ServerCert::kUntrusted, true, false},
  };
  for (const Case& c : cases) {
    // A new server for each case, because the certificate is fixed when the server is built.
    fixtures::HttpServer server({.tls = true, .cert = c.cert});
    server.AddFile("/a", "hello");
    // Pointing curl at a CA file that does not exist leaves it with no trust anchor, so even the
    // good certificate is rejected.
    Fetched f = Fetch(server.Url("/a"), {}, c.with_ca ? ca.string() : std::string("/nonexistent-ca.pem"));
    EXPECT_EQ(f.code == CURLE_OK, c.ok) << static_cast<int>(c.cert) << " " << curl_easy_strerror(f.code);
    if (c.ok) {
      EXPECT_EQ(f.body, "hello");
    }
    // Every case also connects by host name with the test CA, and only the good certificate
    // passes, so it must be valid for both the address and the name.
    Fetched by_name = Fetch(server.LocalhostUrl("/a"), {}, ca.string());
    EXPECT_EQ(by_name.code == CURLE_OK, c.cert == fixtures::ServerCert::kGood);
  }
}

TEST(HttpServer, ScriptedFaults) {
  fixtures::HttpServer server;
  std::string data = Pattern(50000);
  server.AddFile("/f", data);

  // With a fail count of 2, the first two requests get 503 and the third gets the file.
  server.SetFaults("/f", {.method = "", .fail_count = 2, .fail_status = 503});
  EXPECT_EQ(Fetch(server.Url("/f")).status, 503);
  EXPECT_EQ(Fetch(server.Url("/f")).status, 503);
  EXPECT_TRUE(Fetch(server.Url("/f")).body == data);

  server.SetFaults("/f", {.method = "", .ignore_ranges = true});
  Fetched ignored = Fetch(server.Url("/f"), "5-9");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_TRUE(ignored.body == data);

  server.SetFaults("/f", {.method = "", .no_length = true});
  Fetched no_len = Fetch(server.Url("/f"));
  EXPECT_TRUE(no_len.body == data);
  EXPECT_EQ(no_len.headers.find("Content-Length"), std::string::npos);

  // The server sends exactly 1000 body bytes and then closes, so curl receives less than the
  // announced length and reports an error.
  server.SetFaults("/f", {.method = "", .drop_after = 1000});
  Fetched dropped = Fetch(server.Url("/f"));
  EXPECT_NE(dropped.code, CURLE_OK);
  EXPECT_TRUE(dropped.body == data.substr(0, 1000));

  server.SetFaults("/f", {.method = "", .drop_after = 1000, .reset = true});
  EXPECT_NE(Fetch(server.Url("/f")).code, CURLE_OK);

  server.AddRedirect("/r", "/f", 301);
  server.ClearFaults("/f");
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, server.Url("/r").c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  EXPECT_EQ(body, data);
}

TEST(HttpServer, ThrottleAndStall) {
  fixtures::HttpServer server;
  std::string data = Pattern(200000);
  server.AddFile("/f", data);
  // At 1000000 bytes per second, 200000 bytes take about 200 ms; the check allows 150 ms to leave
  // room for timing slack.
  server.SetFaults("/f", {.method = "", .throttle_bytes_per_second = 1000000});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Fetch(server.Url("/f")).body == data);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));

  // A stall without a time limit holds the body until released.
  server.SetFaults("/f", {.method = "", .stall_after = 100});
  Fetched f;
  std::thread t([&] { f = Fetch(server.Url("/f")); });
  // The log already holds the throttled fetch, so a count of 2 means the stalled request has
  // arrived.
  ASSERT_TRUE(server.WaitForRequests("/f", 2, std::chrono::seconds(30)));
  while (server.bytes_sent() < 200000 + 100) std::this_thread::yield();
  // The wait before this releases only after the server has sent the earlier 200000 bytes plus the
  // 100 bytes before the stall.
  server.ReleaseStalls();
  t.join();
  EXPECT_TRUE(f.body == data);
}

}  // namespace
