// The request helpers against a real server: headers sent, time-outs, redirect rules, TLS, downloads
// into files, multipart uploads, the WinHTTP-side helpers and the timing event of each.
#include "download/http_helpers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "download/curl_setup.h"
#include "fixtures/http_server.h"
#include "platform/win32_error.h"
#include "http_test_support.h"

namespace fs = std::filesystem;

namespace {

using fixtures::HttpServer;
using fixtures::ServerCert;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, because
// nothing is copied into the buffer.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates any missing parent folders first, then replaces the file's content; the ofstream
// truncates, so an older, longer file leaves no tail behind.
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Each test gets its own temporary prefix, which maps Windows-style paths to a host folder, plus a
// log of the timing events the helpers emit. Tests pass Windows paths such as dl_dir_ to the
// helpers and check the files at prefix_.Host(...).
class HttpHelpersTest : public ::testing::Test {
 protected:
  // Trusts the test CA under this prefix so TLS servers pass verification by default. Downloads is
  // created because the download tests write there, while their failure cases rely on sub-folders
  // that do not exist.
  void SetUp() override {
    fixtures::UseTestCa(prefix_.dir());
    fs::create_directories(prefix_.Host("C:\\Users\\Public") / "Downloads");
  }

  // Names in `dir` other than `keep`: left-over temporary files.
  static std::vector<std::string> Others(const fs::path& dir, const std::string& keep) {
    std::vector<std::string> names;
    // Lists only direct entries, not sub-folders. A file name is never empty, so with an empty
    // `keep` every name is listed; the bounded-download test uses it that way.
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != keep) names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Declared before events_, so it is built first and destroyed last.
  fixtures::TempPrefix prefix_;
  test_support::EventLog events_;
  // A Windows-style path handed to the helpers; prefix_.Host(dl_dir_) is where the bytes land on
  // the host.
  const std::string dl_dir_ = "C:\\Users\\Public\\Downloads";
};

// The "echo:" prefix lets a test tell the reply from the sent body. The Content-Type header gives
// the tests a known line to find in the returned headers.
fixtures::HttpResponse Echo(const fixtures::HttpRequest& req) {
  fixtures::HttpResponse r;
  r.body = "echo:" + req.body;
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

TEST_F(HttpHelpersTest, PostByCurlSendsTheServiceHeaders) {
  HttpServer server({.tls = true});
  server.AddHandler("/api", Echo);
  // push_back adds a NUL byte at the end, so the body must be sent and echoed as bytes, not as a C
  // string.
  std::string body = "{\"channel\":1,\"bin\":\"\x01\x00\x02\"}";
  body.push_back('\0');
  HttpResponse r = HttpPostByCurl(server.Url("/api"), body, 2000, 2000);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "echo:" + body);
  EXPECT_NE(r.headers.find("Content-Type: text/plain"), std::string::npos);
  auto req = server.Requests("/api").at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, body);
  // No Content-Type header is sent with this POST.
  EXPECT_EQ(req.headers.count("content-type"), 0u);
  EXPECT_EQ(req.Header("content-length"), std::to_string(body.size()));  // one header, not "n, n"
  EXPECT_EQ(req.Header("ziv-access-businessid"), "pc_pmo");

  // Each call emits exactly one timing event. On success it carries the method, the result and the
  // URL, but no request body.
  ASSERT_EQ(events_.size(), 1u);
  CgiParams e = events_.last();
  EXPECT_EQ(e["cgi_request_method"], "Post");
  EXPECT_EQ(e["cgi_request_result"], "0");
  EXPECT_EQ(e["cgi_request_url"], server.Url("/api"));
  EXPECT_EQ(e.count("cgi_request_body"), 0u);
}

// The caller's header list is passed as is. The second call adds its own business-id header, so
// the helper must keep that value rather than add its default. The test frees the list only after
// both calls, so the list stays the caller's.
TEST_F(HttpHelpersTest, CurlPerformPostAddsTheBusinessIdOnlyWhenMissing) {
  HttpServer server;
  server.AddHandler("/recall", Echo);
  curl_slist* own = curl_slist_append(nullptr, "X-Own: 1");
  HttpResponse r = CurlPerformPost(server.Url("/recall"), own, "q");
  own = curl_slist_append(own, "Ziv-Access-Businessid: other");
  HttpResponse r2 = CurlPerformPost(server.Url("/recall"), own, "q");
  curl_slist_free_all(own);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r2.http_code, 200);
  auto reqs = server.Requests("/recall");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("x-own"), "1");
  EXPECT_EQ(reqs[0].Header("ziv-access-businessid"), "pc_pmo");
  EXPECT_EQ(reqs[1].Header("ziv-access-businessid"), "other");
}

// A 503 is not a transport error: error_code stays 0, but the event reports result -1. The event's
// texts are cut to kCgiMonitorTextLimit, while the caller's body stays whole.
TEST_F(HttpHelpersTest, FailureEventsOfAPost) {
  HttpServer server;
  std::string big_reply(1 << 20, 'r');
  server.AddHandler("/fail", [&](const fixtures::HttpRequest&) {
    fixtures::HttpResponse r;
    r.status = 503;
    r.body = big_reply;
    return r;
  });
  std::string big_body(1 << 20, 'b');
  HttpResponse r = HttpPostByCurl(server.Url("/fail"), big_body);
  EXPECT_EQ(r.http_code, 503);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body.size(), big_reply.size());  // the caller gets it whole; the event a prefix
  CgiParams e = events_.last();
  EXPECT_EQ(e["cgi_request_result"], "-1");
  EXPECT_EQ(e["cgi_request_http_code"], "503");
  EXPECT_EQ(e["cgi_request_error_code"], "0");
  EXPECT_EQ(e["cgi_request_body"], big_body.substr(0, kCgiMonitorTextLimit));
  EXPECT_EQ(e["cgi_request_response_body"], big_reply.substr(0, kCgiMonitorTextLimit));
  // The event also keeps the raw response headers, status line included.
  EXPECT_NE(e["cgi_request_response_header"].find("HTTP/1.1 503"), std::string::npos);
}

// The server holds back its headers for 30 s, so each case must end on its own limit long before
// that.
TEST_F(HttpHelpersTest, TimeOuts) {
  HttpServer server;
  server.AddHandler("/slow", Echo);
  server.SetFaults("/slow", {.header_delay = std::chrono::seconds(30)});
  auto t0 = std::chrono::steady_clock::now();
  HttpResponse given = HttpPostByCurl(server.Url("/slow"), "x", 500, 2000);
  EXPECT_EQ(given.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(events_.last()["cgi_request_error_code"], std::to_string(CURLE_OPERATION_TIMEDOUT));

  // No time-out given: the default total limit applies.
  platform::SetSetting("http.total_timeout_ms", "700");
  // Zero for both limits means none was given, so the 700 ms default from the setting applies.
  HttpResponse defaulted = HttpPostByCurl(server.Url("/slow"), "x", 0, 0);
  EXPECT_EQ(defaulted.error_code, CURLE_OPERATION_TIMEDOUT);

  // A download that stands still ends by the low-speed limit.
  platform::SetSetting("http.low_speed_time_s", "1");
  server.AddFile("/stall", test_support::Pattern(100000));
  server.SetFaults("/stall", {.stall_after = 1000});
  HttpResponse stalled = HttpDownloadByCurl(server.Url("/stall"), dl_dir_ + "\\stall.bin");
  EXPECT_EQ(stalled.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(stalled.http_code, 200);
  // t0 was taken before the first case, so this bounds all three cases together, under the
  // server's 30 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
}

// A negative time-out is a mistake and gives the default, not a limit of 1 ms; one too large for any
// clock is no end rather than a wrapped number.
TEST_F(HttpHelpersTest, DefaultTimeOutsReadAsMilliseconds) {
  // Each value sets both limits. "1500" is taken as is. "-5" and "soon" fall back to 30000 connect
  // and 120000 total. A number past any long saturates to LONG_MAX.
  struct Case {
    const char* value;
    long connect;
    long total;
  } cases[] = {
      {"1500", 1500, 1500},
      {"-5", 30000, 120000},
      {"soon", 30000, 120000},
      {"99999999999999999999", LONG_MAX, LONG_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(platform::SetSetting("http.connect_timeout_ms", c.value));
    ASSERT_TRUE(platform::SetSetting("http.total_timeout_ms", c.value));
    EXPECT_EQ(download::DefaultConnectTimeoutMs(), c.connect);
    EXPECT_EQ(download::DefaultTotalTimeoutMs(), c.total);
  }
}

TEST_F(HttpHelpersTest, RedirectRules) {
  HttpServer server;
  server.AddHandler("/target", Echo);
  server.AddFile("/file", "the file");
  server.AddRedirect("/post-moved", "/target", 307);
  server.AddRedirect("/file-moved", "/file", 302);
  server.AddRedirect("/to-ftp", "ftp://127.0.0.1/file", 302);
  server.AddRedirect("/to-file", "file:///etc/hostname", 302);
  // This builds the chain hop0 → hop1 → … → hop11. From hop0 that is 11 redirects, one over the
  // limit; from hop1 it is exactly 10, which is allowed.
  for (int i = 0; i < 11; ++i) server.AddRedirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1), 307);
  server.AddHandler("/hop11", Echo);

  // The POST follows (a 307 keeps the method and the body).
  HttpResponse post = HttpPostByCurl(server.Url("/post-moved"), "abc");
  EXPECT_EQ(post.http_code, 200);
  EXPECT_EQ(post.body, "echo:abc");

  // The download does not: it ends with the 3xx status.
  HttpResponse dl = HttpDownloadByCurl(server.Url("/file-moved"), dl_dir_ + "\\f.bin");
  EXPECT_EQ(dl.http_code, 302);
  EXPECT_EQ(dl.error_code, 0);
  EXPECT_TRUE(server.Requests("/file").empty());

  // Only HTTP and HTTPS, and no more than ten hops.
  EXPECT_EQ(HttpPostByCurl(server.Url("/to-ftp"), "x").error_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(HttpPostByCurl(server.Url("/to-file"), "x").error_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(HttpPostByCurl(server.Url("/hop0"), "x").error_code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(HttpPostByCurl(server.Url("/hop1"), "x").http_code, 200);
  // Not even as the first address.
  EXPECT_EQ(HttpPostByCurl("file:///etc/hostname", "x").error_code, CURLE_UNSUPPORTED_PROTOCOL);

  // A POST that started on https (the services' bodies carry the device id) never goes on in the clear.
  HttpServer secure({.tls = true});
  // One redirect leaves TLS for the plain server and the other stays on it, so the scheme of the
  // next hop is what decides.
  secure.AddRedirect("/to-http", server.Url("/target"), 307);
  secure.AddRedirect("/to-https", secure.Url("/echo"), 307);
  secure.AddHandler("/echo", Echo);
  EXPECT_EQ(HttpPostByCurl(secure.Url("/to-http"), "guid").error_code, CURLE_UNSUPPORTED_PROTOCOL);
  // The one request at /target is the plain POST that followed /post-moved earlier; the refused
  // https-to-http hop added none.
  EXPECT_TRUE(server.Requests("/target").size() == 1u);  // only the earlier plain POST
  EXPECT_EQ(HttpPostByCurl(secure.Url("/to-https"), "guid").body, "echo:guid");
}

// The HEAD request: status and headers after redirects, the default total time-out, the thread's stop,
// and no timing event.
TEST_F(HttpHelpersTest, HeadRequest) {
  // /silent never answers within the test, so only a time-out or the stop flag can end requests to
  // it.
  HttpServer server;
  server.AddFile("/file", "0123456789");
  server.AddRedirect("/moved", "/file", 302);
  server.AddFile("/silent", "x");
  server.SetFaults("/silent", {.header_delay = std::chrono::seconds(60)});

  const HttpResponse moved = HttpHeadByCurl(server.Url("/moved"));
  EXPECT_EQ(moved.http_code, 200);
  EXPECT_EQ(moved.error_code, 0);
  EXPECT_NE(moved.headers.find("Content-Length: 10"), std::string::npos);
  // The HEAD request reaches the redirect's target, and the result reports the final 200 with the
  // target's length.
  ASSERT_EQ(server.Requests("/file").size(), 1u);
  EXPECT_EQ(server.Requests("/file")[0].method, "HEAD");
  EXPECT_EQ(HttpHeadByCurl(server.Url("/missing")).http_code, 404);
  // HEAD requests add no timing events.
  EXPECT_EQ(events_.size(), 0u);

  const auto t0 = std::chrono::steady_clock::now();
  platform::SetSetting("http.total_timeout_ms", "700");
  const HttpResponse timed_out = HttpHeadByCurl(server.Url("/silent"));
  EXPECT_EQ(timed_out.error_code, CURLE_OPERATION_TIMEDOUT);
  // No status arrived before the time-out, so http_code stays 0.
  EXPECT_EQ(timed_out.http_code, 0);

  // A total limit of ten minutes leaves only the stop flag to end the next request inside the
  // test's bound.
  platform::SetSetting("http.total_timeout_ms", "600000");
  std::atomic<bool> stop{false};
  // Waits for the second request to /silent (the first was the timed-out one), so the flag is set
  // while the HEAD is in flight.
  std::thread stopper([&] {
    server.WaitForRequests("/silent", 2, std::chrono::seconds(30));
    stop = true;
  });
  HttpResponse stopped;
  {
    // The flag applies to requests made on this thread inside this scope; the request ends with
    // CURLE_ABORTED_BY_CALLBACK.
    download::ScopedRequestStop scope(&stop);
    stopped = HttpHeadByCurl(server.Url("/silent"));
  }
  stopper.join();
  EXPECT_EQ(stopped.error_code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// The cases cover a trusted certificate, a good one whose CA is not trusted, a certificate from
// another CA, and one for another host. All three transports must agree on each.
TEST_F(HttpHelpersTest, TlsFailsWithAnUntrustedOrWrongHostCertificate) {
  struct Case {
    ServerCert cert;
    bool trust_ca;
    bool ok;
  } cases[] = {
      {ServerCert::kGood, true, true},
      {ServerCert::kGood, false, false},
      {ServerCert::kUntrusted, true, false},
      {ServerCert::kWrongHost, true, false},
  };
  fs::path ca = fixtures::UseTestCa(prefix_.dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cert));
    // Pointing the CA file at a path that does not exist leaves the client with no trusted CA.
    platform::SetSetting("https.ca_file", c.trust_ca ? ca.string() : (prefix_.dir() / "none.pem").string());
    // A fresh server per case, so Requests() holds only this case's requests.
    HttpServer server({.tls = true, .cert = c.cert});
    server.AddHandler("/api", Echo);
    server.AddFile("/f", "data");
    HttpResponse post = HttpPostByCurl(server.Url("/api"), "x");
    HttpResponse dl = HttpDownloadByCurl(server.Url("/f"), dl_dir_ + "\\tls.bin");
    HttpResponse win = HttpPostByWinHttp(server.Url("/api"), "x", "application/json");
    EXPECT_EQ(post.error_code == 0 && post.http_code == 200, c.ok) << post.error_code;
    EXPECT_EQ(dl.error_code == 0 && dl.http_code == 200, c.ok) << dl.error_code;
    EXPECT_EQ(win.error_code == 0 && win.http_code == 200, c.ok) << win.error_code;
    if (!c.ok) {
      EXPECT_NE(post.error_code, 0);
      EXPECT_EQ(post.http_code, 0);
      // A failed handshake means no request reached the server at all.
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

// Six threads run at once. Each one posts, then downloads: odd ones use curl, even ones WinHTTP.
// Each thread writes only its own two result slots, so the vector needs no lock.
TEST_F(HttpHelpersTest, HelpersRunOnSeveralThreadsAtOnce) {
  HttpServer server({.tls = true});
  server.AddHandler("/api", Echo);
  server.AddFile("/img", test_support::Pattern(50000));
  constexpr int kThreads = 6;
  std::vector<HttpResponse> results(kThreads * 2);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[2 * i] = HttpPostByCurl(server.Url("/api"), "n" + std::to_string(i));
      results[2 * i + 1] = i % 2 ? HttpDownloadByCurl(server.Url("/img"), dl_dir_ + "\\img" + std::to_string(i))
                                 : HttpGetByWinHttp(server.Url("/img"), dl_dir_ + "\\img" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[2 * i].body, "echo:n" + std::to_string(i));
    EXPECT_EQ(results[2 * i + 1].http_code, 200);
    EXPECT_TRUE(ReadFile(prefix_.Host(dl_dir_) / ("img" + std::to_string(i))) == test_support::Pattern(50000));
  }
  // Two calls per thread, each with one event: twelve in all, none lost when threads run together.
  EXPECT_EQ(events_.size(), static_cast<std::size_t>(kThreads * 2));
}

TEST_F(HttpHelpersTest, NoProxyFromTheEnvironment) {
  HttpServer server;
  server.AddHandler("/api", Echo);
  // A proxy on a closed port: any request sent through it would fail to connect.
  std::string dead = "http://127.0.0.1:" + std::to_string(test_support::ClosedPort());
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(var, dead.c_str(), 1);
  }
  HttpResponse r = HttpPostByCurl(server.Url("/api"), "x");
  HttpResponse w = HttpPostByWinHttp(server.Url("/api"), "x", "text/plain");
  // The variables are removed before the checks, so a failed expectation cannot leave them set for
  // later tests.
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(w.http_code, 200);
}

// The target already holds longer old content. It must end up holding exactly the downloaded
// bytes, with no temporary file left beside it.
TEST_F(HttpHelpersTest, DownloadByCurlIntoAFile) {
  HttpServer server({.tls = true});
  std::string data = test_support::Pattern(700000);
  server.AddFile("/pkg.7z", data);
  std::string target = dl_dir_ + "\\pkg.7z";
  fs::path host = prefix_.Host(dl_dir_) / "pkg.7z";
  WriteFile(host, "old content that is longer than nothing");
  HttpResponse r = HttpDownloadByCurl(server.Url("/pkg.7z"), target);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  // The body went to the file, so the result's body is empty.
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(ReadFile(host) == data);
  EXPECT_TRUE(Others(host.parent_path(), "pkg.7z").empty());
  CgiParams e = events_.last();
  EXPECT_EQ(e["cgi_request_method"], "Download");
  EXPECT_EQ(e["cgi_request_result"], "0");

  // An error page is written too (the caller judges it), and reported as a failure.
  HttpResponse missing = HttpDownloadByCurl(server.Url("/nope"), target);
  EXPECT_EQ(missing.http_code, 404);
  EXPECT_EQ(events_.last()["cgi_request_result"], "-1");
  EXPECT_EQ(events_.last()["cgi_request_body"], "null");
  EXPECT_TRUE(Others(host.parent_path(), "pkg.7z").empty());
}

// A download under bounds, over either transport: a body past the byte bound (announced or streamed
// without a length) and a server that stops sending both end the transfer, with no file left at the
// target nor beside it; a body within the bounds is written whole.
TEST_F(HttpHelpersTest, BoundedDownloadsEndAtTheirBoundsAndLeaveNoPartialFile) {
  HttpServer server({.tls = true});
  // 3 << 20 is 3 MiB, three times the 1 << 20 in the limits.
  const std::string big = test_support::Pattern(3 << 20);
  server.AddFile("/announced", big);
  server.AddFile("/streamed", big);
  server.SetFaults("/streamed", {.no_length = true});
  server.AddFile("/stalled", test_support::Pattern(100000));
  server.SetFaults("/stalled", {.stall_after = 1000});
  server.AddFile("/small", test_support::Pattern(5000));
  const DownloadLimits limits{1500, 1 << 20};
  using Download = HttpResponse (*)(const std::string&, const std::string&, std::optional<DownloadLimits>);
  // Both lambdas capture nothing, so they convert to the same function-pointer type and both
  // transports run through one case table.
  const Download curl = [](const std::string& url, const std::string& target, std::optional<DownloadLimits> l) {
    return HttpDownloadByCurl(url, target, l);
  };
  const Download winhttp = [](const std::string& url, const std::string& target, std::optional<DownloadLimits> l) {
    return HttpGetByWinHttp(url, target, {}, std::nullopt, l);
  };
  struct Case {
    const char* name;
    Download download;
    const char* path;
    int32_t error;
  } cases[] = {
      {"curl, announced", curl, "/announced", CURLE_FILESIZE_EXCEEDED},
      {"curl, streamed", curl, "/streamed", CURLE_FILESIZE_EXCEEDED},
      {"curl, stalled", curl, "/stalled", CURLE_OPERATION_TIMEDOUT},
      {"winhttp, announced", winhttp, "/announced", platform::ERROR_FILE_TOO_LARGE},
      {"winhttp, streamed", winhttp, "/streamed", platform::ERROR_FILE_TOO_LARGE},
      {"winhttp, stalled", winhttp, "/stalled", static_cast<int32_t>(platform::ERROR_WINHTTP_TIMEOUT)},
  };
  const fs::path folder = prefix_.Host(dl_dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so the single-request check below counts only this case.
    server.ClearRequests();
    const auto t0 = std::chrono::steady_clock::now();
    const HttpResponse r = c.download(server.Url(c.path), dl_dir_ + "\\picture.png", limits);
    EXPECT_EQ(r.error_code, c.error);
    EXPECT_TRUE(r.Failed());
    // A bound against a hang, not a speed figure: without the time bound the stall lasts for good.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    // The << message is evaluated only when the check fails, so front() is called only when the
    // folder holds a leftover file.
    EXPECT_TRUE(fs::is_empty(folder)) << Others(folder, "").front();
    // A request whose time is up is not tried again.
    EXPECT_EQ(server.Requests(c.path).size(), 1u);
    // A download within the bounds to the same target still succeeds after the failure, so the
    // failure leaves nothing that blocks the next one.
    const HttpResponse small = c.download(server.Url("/small"), dl_dir_ + "\\picture.png", limits);
    EXPECT_FALSE(small.Failed());
    EXPECT_EQ(ReadFile(folder / "picture.png"), test_support::Pattern(5000));
    // Removed so the next case starts with an empty folder.
    fs::remove(folder / "picture.png");
  }
  // Lets the stalled replies finish, so the server can shut down.
  server.ReleaseStalls();
}

// Each target fails when it is opened, before any request is made. error_code carries the errno
// value and http_code stays 0.
TEST_F(HttpHelpersTest, DownloadTargetThatCannotBeCreated) {
  HttpServer server;
  server.AddFile("/f", "data");
  fs::create_directories(prefix_.Host(dl_dir_) / "a-folder");
  WriteFile(prefix_.Host(dl_dir_) / "a-file", "x");
  struct Case {
    std::string target;
    int error;
  } cases[] = {
      {dl_dir_ + "\\no-such-folder\\f.bin", ENOENT},
      {dl_dir_ + "\\a-file\\f.bin", ENOTDIR},
      {dl_dir_ + "\\a-folder", EISDIR},
      {"relative\\f.bin", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = HttpDownloadByCurl(server.Url("/f"), c.target);
    EXPECT_EQ(r.error_code, c.error);
    EXPECT_EQ(r.http_code, 0);
  }
  // No request was sent and no event was emitted for any of these targets.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(events_.size(), 0u);
}

TEST_F(HttpHelpersTest, UploadFileAsMultipartForm) {
  HttpServer server({.tls = true});
  // A 500 reply makes the upload a failure, so the event below carries its body.
  server.AddHandler("/upload", [](const fixtures::HttpRequest&) {
    fixtures::HttpResponse r;
    r.status = 500;
    r.body = "{\"ret\":-1}";
    return r;
  });
  std::string content = test_support::Pattern(200000);
  std::string path = "C:\\ProgramData\\diag\\package.7z";
  WriteFile(prefix_.Host(path), content);
  HttpResponse r = HttpUploadFileByCurl(server.Url("/upload"), path);
  EXPECT_EQ(r.http_code, 500);
  EXPECT_EQ(r.body, "{\"ret\":-1}");
  auto req = server.Requests("/upload").at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("ziv-access-businessid"), "pc_pmo");
  EXPECT_NE(req.Header("content-type").find("multipart/form-data; boundary="), std::string::npos);
  const std::string& b = req.body;
  auto at = [&](const std::string& s) { return b.find(s); };
  // The form field names end with a colon as they stand. Each value follows the blank line of its
  // part, and the file part carries the whole content.
  ASSERT_NE(at("name=\"cache-control:\"\r\n\r\nno-cache\r\n"), std::string::npos);
  ASSERT_NE(at("name=\"content-type:\"\r\n\r\nmultipart/form-data\r\n"), std::string::npos);
  ASSERT_NE(at("name=\"file\"; filename=\"data\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content),
            std::string::npos);
  // The parts must come in this order: cache-control, then content-type, then the file.
  EXPECT_LT(at("cache-control:"), at("content-type:"));
  EXPECT_LT(at("content-type:"), at("name=\"file\""));

  // The failure event carries (a prefix of) the uploaded bytes.
  CgiParams e = events_.last();
  EXPECT_EQ(e["cgi_request_method"], "Post");
  EXPECT_EQ(e["cgi_request_body"], Utf8Prefix(content, kCgiMonitorTextLimit));
  EXPECT_EQ(e["cgi_request_http_code"], "500");
}

// A missing file and a folder both fail with their errno before any request, and with no event.
TEST_F(HttpHelpersTest, UploadOfAFileThatCannotBeReadFails) {
  HttpServer server;
  server.AddHandler("/upload", Echo);
  fs::create_directories(prefix_.Host("C:\\ProgramData\\diag"));
  HttpResponse missing = HttpUploadFileByCurl(server.Url("/upload"), "C:\\ProgramData\\diag\\none.7z");
  HttpResponse folder = HttpUploadFileByCurl(server.Url("/upload"), "C:\\ProgramData\\diag");
  EXPECT_EQ(missing.error_code, ENOENT);
  EXPECT_EQ(folder.error_code, EISDIR);
  EXPECT_EQ(missing.http_code, 0);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(events_.size(), 0u);
}

TEST_F(HttpHelpersTest, GetByWinHttpIntoAFile) {
  HttpServer server({.tls = true});
  std::string data = test_support::Pattern(500000);
  server.AddFile("/c.7z", data);
  server.AddFile("/empty", "");
  fs::path folder = prefix_.Host(dl_dir_);
  std::vector<double> progress;
  // The callback receives percentages; the last one must be exactly 100.
  HttpResponse r = HttpGetByWinHttp(server.Url("/c.7z"), dl_dir_ + "\\c.7z", [&](double p) { progress.push_back(p); });
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.body.empty());
  EXPECT_NE(r.headers.find("Content-Length: 500000\r\n"), std::string::npos);
  EXPECT_TRUE(ReadFile(folder / "c.7z") == data);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
  EXPECT_EQ(events_.last()["cgi_request_method"], "Download");
  EXPECT_EQ(events_.last()["cgi_request_result"], "0");

  // A reply broken off is tried again; the file holds the whole body once, not pieces of two attempts.
  server.SetFaults("/c.7z", {.drop_after = 100000, .drop_count = 1});
  HttpResponse retried = HttpGetByWinHttp(server.Url("/c.7z"), dl_dir_ + "\\c.7z");
  EXPECT_EQ(retried.http_code, 200);
  EXPECT_EQ(retried.error_code, 0);
  EXPECT_TRUE(ReadFile(folder / "c.7z") == data);
  // Three requests: the earlier full download, the one cut off, and its retry.
  EXPECT_EQ(server.Requests("/c.7z").size(), 3u);
  server.ClearFaults("/c.7z");

  // An empty body writes nothing.
  HttpResponse empty = HttpGetByWinHttp(server.Url("/empty"), dl_dir_ + "\\empty.bin");
  EXPECT_EQ(empty.http_code, 200);
  // An empty body leaves no file at all, not even an empty one.
  EXPECT_FALSE(fs::exists(folder / "empty.bin"));

  // A target that cannot be written is a failure, not a success.
  HttpResponse blocked = HttpGetByWinHttp(server.Url("/c.7z"), dl_dir_ + "\\missing\\c.7z");
  // The missing sub-folder is reported as ENOENT, with a failure event.
  EXPECT_EQ(blocked.error_code, ENOENT);
  EXPECT_EQ(events_.last()["cgi_request_result"], "-1");

  // Custom time-outs, and a host that cannot be reached: status 404.
  HttpResponse unreachable =
      HttpGetByWinHttp("http://127.0.0.1:" + std::to_string(test_support::ClosedPort()) + "/x", dl_dir_ + "\\x",
                       {}, WinHttpTimeouts{0, 5000, 5000, 5000});
  // A host that refuses the connection is reported with status 404, and no file is created.
  EXPECT_EQ(unreachable.http_code, 404);
  EXPECT_FALSE(fs::exists(folder / "x"));
  // Of the earlier targets only c.7z remains; no temporary files are left behind.
  EXPECT_EQ(Others(folder, "c.7z"), std::vector<std::string>{});
}

TEST_F(HttpHelpersTest, PostByWinHttp) {
  // The code page setting is set before the call, since the reply's charset is not UTF-8.
  platform::SetSetting("system.ansi_code_page", "936");
  HttpServer server;
  server.AddHandler("/api", [](const fixtures::HttpRequest& req) {
    fixtures::HttpResponse r;
    r.body = "\xD6\xD0:" + req.body;
    r.headers.emplace_back("Content-Type", "text/plain; charset=GBK");
    return r;
  });
  HttpResponse r = HttpPostByWinHttp(server.Url("/api"), "{\"q\":1}", "application/json");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  // The reply's first bytes come back converted, so they differ from what the handler sent, while
  // the echoed request body is unchanged.
  EXPECT_EQ(r.body, "\xE4\xB8\xAD:{\"q\":1}");
  auto req = server.Requests("/api").at(0);
  EXPECT_EQ(req.method, "POST");
  // Seven is the byte length of {"q":1}.
  EXPECT_EQ(req.Header("content-length"), "7");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  EXPECT_EQ(req.Header("ziv-access-businessid"), "pc_pmo");
  EXPECT_EQ(req.body, "{\"q\":1}");
  EXPECT_EQ(events_.last()["cgi_request_method"], "Post");

  HttpResponse refused =
      HttpPostByWinHttp("http://127.0.0.1:" + std::to_string(test_support::ClosedPort()) + "/api", "x", "text/plain");
  // A refused connection gives status 404 and a non-zero error code. The failure event records
  // both, with the body that was sent.
  EXPECT_EQ(refused.http_code, 404);
  EXPECT_EQ(refused.error_code, 12029);
  CgiParams e = events_.last();
  EXPECT_EQ(e["cgi_request_http_code"], "404");
  EXPECT_EQ(e["cgi_request_error_code"], "12029");
  EXPECT_EQ(e["cgi_request_body"], "x");
}

}  // namespace
