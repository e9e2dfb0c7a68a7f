// The WinHTTP-style client: verbs, the body and its progress, charsets, retries, redirects, TLS,
// time-outs, the proxy fallback and WinHTTP's error numbers.
#include "download/winhttp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "fixtures/http_server.h"
#include "http_test_support.h"

namespace {

using namespace winhttp;
using fixtures::HttpServer;
using fixtures::ServerCert;

// Each test gets its own prefix, set up so that its HTTPS clients accept certificates from the
// test authority; only servers built with another certificate choice fail the handshake.
class WinHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fixtures::UseTestCa(prefix_.dir()); }
  fixtures::TempPrefix prefix_;
};

// A refused verb sends nothing, while a lower-case "get" is accepted, so the verb check is not
// case-sensitive for known verbs.
TEST_F(WinHttpClientTest, RefusesUnknownVerbsAndEmptyUrls) {
  HttpServer server;
  server.AddFile("/a", "x");
  WinHttpClient put(server.Url("/a"));
  EXPECT_FALSE(put.SendHttpRequest(true, "put"));
  EXPECT_EQ(put.last_error(), ERROR_INVALID_PARAMETER);
  // With no reply received the status code reads "404", here and in every failure below.
  EXPECT_EQ(put.GetStatusCode(), "404");
  WinHttpClient empty("");
  EXPECT_FALSE(empty.SendHttpRequest(true, "GET"));
  EXPECT_EQ(empty.last_error(), ERROR_PATH_NOT_FOUND);
  WinHttpClient lower(server.Url("/a"));
  EXPECT_TRUE(lower.SendHttpRequest(true, "get"));
  // One request for the three clients shows that neither "put" nor the empty URL reached the
  // server.
  EXPECT_EQ(server.Requests("/a").size(), 1u);  // nothing was sent for "put"
  EXPECT_EQ(server.Requests("/a")[0].Header("user-agent"), "quenlix_install");
}

// The progress callback gets percentages that start at 0, end at 100 and never go down.
TEST_F(WinHttpClientTest, ReadsLargeBodiesWholeWithProgress) {
  HttpServer server({.tls = true});
  std::string data = test_support::Pattern(300000);
  server.AddFile("/big", data);
  std::vector<double> progress;
  WinHttpClient client(server.Url("/big"), [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(client.SendHttpRequest(true, "GET"));
  EXPECT_EQ(client.GetStatusCode(), "200");
  EXPECT_TRUE(client.body() == data);
  EXPECT_EQ(client.body_length(), data.size());
  EXPECT_EQ(client.content_length(), data.size());
  EXPECT_EQ(client.last_error(), 0u);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_DOUBLE_EQ(progress.front(), 0.0);
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // response_headers keeps the raw status line and header block, including the blank line that
  // ends it.
  EXPECT_NE(client.response_headers().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(client.response_headers().ends_with("\r\n\r\n"));
  EXPECT_EQ(client.host(), "127.0.0.1");

  // Without a Content-Length there is nothing to take a percentage of.
  server.SetFaults("/big", {.no_length = true});
  // With no_length the body still arrives whole, but with no total to divide by the callback is
  // never called.
  progress.clear();
  WinHttpClient no_length(server.Url("/big"), [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(no_length.SendHttpRequest(true, "GET"));
  EXPECT_TRUE(no_length.body() == data);
  EXPECT_TRUE(progress.empty());
}

// The system code page is set first, so a gbk reply is converted through it into the expected
// text.
TEST_F(WinHttpClientTest, ConvertsTheReplyByItsCharset) {
  platform::SetSetting("system.ansi_code_page", "936");
  HttpServer server;
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"text/plain; charset=gbk", "\xD6\xD0", "\xE4\xB8\xAD"},
      {"text/plain; charset=utf-8", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"text/plain; charset=UTF-8", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"text/plain", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},  // utf-8 unless the reply names another
      {"text/plain; charset=utf-8", "a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    // Each pass registers "/t" again with the case's body and content type.
    server.AddFile("/t", c.body, c.content_type);
    WinHttpClient client(server.Url("/t"));
    // A false first argument asks for text conversion; the raw client below, with true, leaves
    // response_text empty.
    ASSERT_TRUE(client.SendHttpRequest(false, "GET"));
    EXPECT_EQ(client.response_text(), c.text);
    WinHttpClient raw(server.Url("/t"));
    ASSERT_TRUE(raw.SendHttpRequest(true, "GET"));
    EXPECT_TRUE(raw.response_text().empty());
  }
}

// The first two replies fail after their headers, so the client needs three attempts to get the
// payload.
TEST_F(WinHttpClientTest, RetriesSendTheHeadersOnceAndASuccessClearsTheError) {
  HttpServer server;
  server.AddFile("/r", "payload");
  // The first two replies break off after their headers.
  server.SetFaults("/r", {.drop_after = 0, .drop_count = 2});
  WinHttpClient client(server.Url("/r"));
  client.SetPostData("hello");
  client.SetRequestHeaders("Content-Length: 5\r\nX-Tag: a\r\nX-Tag: b\r\n");
  ASSERT_TRUE(client.SendHttpRequest(true, "POST"));
  EXPECT_EQ(client.body(), "payload");
  // A later success resets last_error to 0, though the first two attempts failed.
  EXPECT_EQ(client.last_error(), 0u);
  auto requests = server.Requests("/r");
  ASSERT_EQ(requests.size(), 3u);
  // Every retry repeats the method, body and caller's headers; repeated X-Tag lines reach the
  // server joined as "a; b", and the client adds no Content-Type or Expect header.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("content-length"), "5");
    EXPECT_EQ(r.Header("x-tag"), "a; b");
    EXPECT_EQ(r.headers.count("content-type"), 0u);
    EXPECT_EQ(r.headers.count("expect"), 0u);
    EXPECT_EQ(r.body, "hello");
  }
}

// With drop_after and no drop_count every reply is cut, so all three attempts fail and no partial
// body is kept.
TEST_F(WinHttpClientTest, ABodyCutShortOnEveryAttemptIsAFailure) {
  HttpServer server;
  server.AddFile("/cut", test_support::Pattern(50000));
  server.SetFaults("/cut", {.drop_after = 1000});
  WinHttpClient client(server.Url("/cut"));
  EXPECT_FALSE(client.SendHttpRequest(true, "GET"));
  EXPECT_EQ(client.last_error(), ERROR_WINHTTP_CONNECTION_ERROR);
  EXPECT_EQ(client.GetStatusCode(), "404");
  EXPECT_TRUE(client.body().empty());
  // Three requests means the client gave up after three attempts, as in the retry test above.
  EXPECT_EQ(server.Requests("/cut").size(), 3u);
}

// A closed port gives CANNOT_CONNECT, while an unknown authority and a certificate for another
// host both give SECURE_FAILURE.
TEST_F(WinHttpClientTest, ErrorNumbers) {
  HttpServer untrusted({.tls = true, .cert = ServerCert::kUntrusted});
  HttpServer wrong_host({.tls = true, .cert = ServerCert::kWrongHost});
  untrusted.AddFile("/a", "x");
  wrong_host.AddFile("/a", "x");
  struct Case {
    std::string url;
    uint32_t error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(test_support::ClosedPort()) + "/a", ERROR_WINHTTP_CANNOT_CONNECT},
      {untrusted.Url("/a"), ERROR_WINHTTP_SECURE_FAILURE},
      {wrong_host.Url("/a"), ERROR_WINHTTP_SECURE_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    WinHttpClient client(c.url);
    EXPECT_FALSE(client.SendHttpRequest(true, "GET"));
    EXPECT_EQ(client.last_error(), c.error);
    EXPECT_EQ(client.GetStatusCode(), "404");
  }
  // Both TLS servers record no request, since the handshake fails before any request is sent.
  EXPECT_TRUE(untrusted.Requests().empty());
  EXPECT_TRUE(wrong_host.Requests().empty());
  // Schemes other than HTTP and HTTPS, and parts too long for their buffers, are never sent.
  for (std::string url : {std::string("ftp://127.0.0.1/a"), std::string("file:///etc/passwd"),
                          "http://" + std::string(260, 'h') + "/", "http://127.0.0.1/" + std::string(1300, 'p')}) {
    // A 260-character host and a 1300-character path are refused like foreign schemes; the message
    // shows only the first 40 characters.
    WinHttpClient client(url);
    EXPECT_FALSE(client.SendHttpRequest(true, "GET")) << url.substr(0, 40);
    EXPECT_EQ(client.GetStatusCode(), "404");
  }
}

// Outcomes that tests cannot provoke without a network (name resolution) or at all, by table.
TEST(WinHttpErrors, FromCurlCodes) {
  // Curl codes mapped to error numbers; the last row shows a code with no entry of its own falling
  // back to INTERNAL_ERROR.
  struct Case {
    CURLcode code;
    uint32_t error;
  } cases[] = {
      {CURLE_OK, 0},
      {CURLE_COULDNT_RESOLVE_HOST, ERROR_WINHTTP_NAME_NOT_RESOLVED},
      {CURLE_COULDNT_CONNECT, ERROR_WINHTTP_CANNOT_CONNECT},
      {CURLE_OPERATION_TIMEDOUT, ERROR_WINHTTP_TIMEOUT},
      {CURLE_PEER_FAILED_VERIFICATION, ERROR_WINHTTP_SECURE_FAILURE},
      {CURLE_SSL_CONNECT_ERROR, ERROR_WINHTTP_SECURE_FAILURE},
      {CURLE_TOO_MANY_REDIRECTS, ERROR_WINHTTP_REDIRECT_FAILED},
      {CURLE_UNSUPPORTED_PROTOCOL, ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {CURLE_URL_MALFORMAT, ERROR_WINHTTP_INVALID_URL},
      {CURLE_RECV_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
      {CURLE_PARTIAL_FILE, ERROR_WINHTTP_CONNECTION_ERROR},
      {CURLE_WEIRD_SERVER_REPLY, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
      {CURLE_FTP_WEIRD_227_FORMAT, ERROR_WINHTTP_INTERNAL_ERROR},
  };
  // curl_easy_strerror names the code in the failure message.
  for (const Case& c : cases) EXPECT_EQ(ErrorFromCurl(c.code), c.error) << curl_easy_strerror(c.code);
}

// The server holds its headers back for 30 seconds; with these time-outs all three attempts must
// end within 25 seconds in total, so even one full delay would fail the test.
TEST_F(WinHttpClientTest, ReceiveTimeOut) {
  HttpServer server;
  server.AddFile("/slow", "late");
  server.SetFaults("/slow", {.header_delay = std::chrono::seconds(30)});
  WinHttpClient client(server.Url("/slow"));
  client.SetTimeouts(0, 10000, 10000, 300);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.SendHttpRequest(true, "GET"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  EXPECT_EQ(client.last_error(), ERROR_WINHTTP_TIMEOUT);
  EXPECT_EQ(server.Requests("/slow").size(), 3u);
}

// loop0 to loop10 make eleven redirects before loop11, and ok0 to ok9 make ten before ok10, so ten
// are followed and eleven refused.
TEST_F(WinHttpClientTest, RedirectRules) {
  HttpServer tls({.tls = true});
  HttpServer plain;
  plain.AddFile("/final", "plain");
  tls.AddFile("/final", "secure");
  plain.AddRedirect("/up", tls.Url("/final"));
  tls.AddRedirect("/down", plain.Url("/final"));
  tls.AddRedirect("/ftp", "ftp://127.0.0.1/x");
  for (int i = 0; i < 11; ++i) plain.AddRedirect("/loop" + std::to_string(i), "/loop" + std::to_string(i + 1));
  plain.AddFile("/loop11", "end");
  for (int i = 0; i < 10; ++i) plain.AddRedirect("/ok" + std::to_string(i), "/ok" + std::to_string(i + 1));
  plain.AddFile("/ok10", "end");

  WinHttpClient up(plain.Url("/up"));
  ASSERT_TRUE(up.SendHttpRequest(true, "GET"));
  EXPECT_EQ(up.body(), "secure");
  // No "302" in the headers shows that only the final reply's headers are kept.
  EXPECT_EQ(up.response_headers().find("302"), std::string::npos);  // only the final reply's headers

  WinHttpClient ten(plain.Url("/ok0"));
  EXPECT_TRUE(ten.SendHttpRequest(true, "GET"));
  EXPECT_EQ(ten.body(), "end");

  struct Case {
    std::string url;
    uint32_t error;
  } refused[] = {
      {tls.Url("/down"), ERROR_WINHTTP_REDIRECT_FAILED},
      {tls.Url("/ftp"), ERROR_WINHTTP_REDIRECT_FAILED},
      {plain.Url("/loop0"), ERROR_WINHTTP_REDIRECT_FAILED},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.url);
    WinHttpClient client(c.url);
    EXPECT_FALSE(client.SendHttpRequest(true, "GET"));
    EXPECT_EQ(client.last_error(), c.error);
  }
  // Plain "/final" was never asked for, so the HTTPS-to-HTTP redirect was refused before it was
  // followed.
  EXPECT_TRUE(plain.Requests("/final").empty());
}

// The proxy's handler is keyed by the absolute URL, as a proxy receives it; the target port has no
// listener.
TEST_F(WinHttpClientTest, FailedSendsFallBackToTheUserProxy) {
  HttpServer proxy;
  std::string target = "http://127.0.0.1:" + std::to_string(test_support::ClosedPort()) + "/via";
  proxy.AddHandler(target, [](const fixtures::HttpRequest&) {
    fixtures::HttpResponse r;
    r.body = "from proxy";
    return r;
  });
  // No proxy: every attempt fails.
  WinHttpClient direct(target);
  // Without a proxy setting the proxy gets nothing, so the proxy is used only once the setting
  // exists.
  EXPECT_FALSE(direct.SendHttpRequest(true, "GET"));
  EXPECT_TRUE(proxy.Requests().empty());

  platform::SetSetting("winhttp.proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  WinHttpClient client(target);
  ASSERT_TRUE(client.SendHttpRequest(true, "GET"));
  EXPECT_EQ(client.body(), "from proxy");
  EXPECT_EQ(client.last_error(), 0u);
  // The proxy sees the full target URL, and exactly one request reaches it after the direct
  // attempts fail.
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, target);

  // A proxy text longer than its buffer is not used.
  platform::SetSetting("winhttp.proxy", std::string(300, 'p'));
  // The 300-character proxy setting is ignored, so the request fails and the proxy's count stays
  // at 1.
  WinHttpClient too_long(target);
  EXPECT_FALSE(too_long.SendHttpRequest(true, "GET"));
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(WinHttpClientTest, BodyWriterTakesTheBodyAndCanEndTheRequest) {
  HttpServer server;
  std::string data = test_support::Pattern(100000);
  server.AddFile("/w", data);
  std::string written;
  WinHttpClient client(server.Url("/w"));
  // Offsets run on without gaps: each chunk starts where the text written so far ends.
  client.SetBodyWriter([&](uint64_t offset, std::string_view chunk) -> uint32_t {
    EXPECT_EQ(offset, written.size());
    written.append(chunk);
    return 0;
  });
  ASSERT_TRUE(client.SendHttpRequest(true, "GET"));
  EXPECT_TRUE(written == data);
  // With a body writer set, body() stays empty.
  EXPECT_TRUE(client.body().empty());

  WinHttpClient failing(server.Url("/w"));
  // A nonzero return from the writer ends the request and becomes last_error.
  failing.SetBodyWriter([](uint64_t, std::string_view) -> uint32_t { return 28; });
  EXPECT_FALSE(failing.SendHttpRequest(true, "GET"));
  EXPECT_EQ(failing.last_error(), 28u);
  // One request per client: the writer's failure ends the attempt without a retry.
  EXPECT_EQ(server.Requests("/w").size(), 2u);  // no retry after the writer gave up
}

}  // namespace
