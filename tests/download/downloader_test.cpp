// The downloader end to end against the local HTTPS server: slicing, byte-exactness, file information,
// server faults, pause, stop and the front's rules.
#include "download/slicedl/downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "download/slicedl/file_hash.h"
#include "download/slicedl/file_util.h"
#include "slicedl_test_util.h"

namespace {

using namespace slicedl_test;
using slicedl::Result;
using std::chrono::milliseconds;
using std::chrono::seconds;

class DownloaderTest : public DownloadTest {};

TEST_F(DownloaderTest, TwentyFiveMiBWithFourThreadsAsThreeRangesByteExact) {
  auto data = MakeData(25 * kMiB);
  server_.AddFile("/big.7z", data);
  slicedl::Downloader d;
  ASSERT_TRUE(d.set_thread_num(4));
  Reports r;
  Result res = Wait(Start(d, server_.Url("/big.7z"), Target(), r));
  ASSERT_EQ(res, slicedl::SUCCESSED);
  EXPECT_TRUE(ReadFile(TargetHost()) == *data);
  // The fourth connection takes the tail of a running slice (any number of times); the cut itself is
  // the three ranges.
  EXPECT_EQ(WithoutSplitTails(GetRanges("/big.7z")), (std::vector<std::string>{"bytes=0-10485759", "bytes=10485760-20971519",
                                              "bytes=20971520-26214399"}));
  // One file-information request, sent without a body.
  auto all = server_.Requests("/big.7z");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& q) { return q.method == "HEAD"; }), 1);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"pkg.7z"});
  EXPECT_EQ(d.state(), 0);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0], slicedl::SUCCESSED);
}

TEST_F(DownloaderTest, FileInformationOfTheFinalResponseOnly) {
  // A length (and a refusal of ranges) sent with the redirect must not pass for the file's own.
  auto data = MakeData(3 * kMiB + 17);
  server_.AddFile("/real.bin", data);
  server_.AddRedirect("/moved.bin", "/real.bin", 302, {{"Content-Length", "5"}, {"Accept-Ranges", "none"}});
  {
    slicedl::Downloader d;
    d.options().slice_policy = 1;
    d.options().slice_policy_value = kMiB;
    d.set_thread_num(4);
    Reports r;
    ASSERT_EQ(Wait(Start(d, server_.Url("/moved.bin"), Target(), r)), slicedl::SUCCESSED);
    EXPECT_TRUE(ReadFile(TargetHost()) == *data);
    EXPECT_TRUE(r.VerboseHas("File size: 3145745.\n"));
    EXPECT_EQ(GetRanges("/real.bin").size(), 4u);  // cut into 1 MiB ranges: ranges were not refused
  }
  // No length at all is "unknown", never 0: the file comes as one open slice, and without anything to
  // verify the outcome cannot be told.
  server_.AddHandler("/nolen.bin", [data](const fixtures::HttpRequest&) {
    fixtures::HttpResponse resp;
    resp.shared_body = data;
    resp.send_length = false;
    return resp;
  });
  {
    slicedl::Downloader d;
    Reports r;
    EXPECT_EQ(Wait(Start(d, server_.Url("/nolen.bin"), Target("nolen.bin"), r)), slicedl::NOT_CLEARLY_RESULT);
    EXPECT_TRUE(r.VerboseHas("File size: -1.\n"));
    EXPECT_FALSE(std::filesystem::exists(TargetHost("nolen.bin")));
    // The temporary file holds every byte received (an open slice's bytes are kept).
    EXPECT_TRUE(ReadFile(Host(Target("nolen.bin") + ".slicedl")) == *data);
  }
  {
    slicedl::Downloader d;
    std::string md5;
    ASSERT_EQ(slicedl::CalcFileMd5(Target("nolen.bin") + ".slicedl", nullptr, md5), slicedl::SUCCESSED);
    d.options().hash_value = md5;
    Reports r;
    EXPECT_EQ(Wait(Start(d, server_.Url("/nolen.bin"), Target("nolen2.bin"), r)), slicedl::SUCCESSED);
    EXPECT_TRUE(ReadFile(TargetHost("nolen2.bin")) == *data);
  }
  // Invalid lengths are unknown as well.
  for (const char* bad : {"abc", "-5", "12abc"}) {
    server_.AddHandler("/badlen", [bad](const fixtures::HttpRequest& q) {
      fixtures::HttpResponse resp;
      resp.headers = {{"Content-Length", bad}};
      if (q.method == "HEAD") resp.send_length = false;
      resp.status = q.method == "HEAD" ? 200 : 404;
      return resp;
    });
    slicedl::Downloader d;
    Reports r;
    // libcurl itself refuses some of them (the request fails); what passes is "unknown".
    EXPECT_NE(Wait(Start(d, server_.Url("/badlen"), Target("badlen"), r)), slicedl::SUCCESSED) << bad;
    EXPECT_FALSE(r.VerboseHas("File size: 0.\n")) << bad;
    EXPECT_FALSE(r.VerboseHas("File size: 12.\n")) << bad;
    EXPECT_FALSE(r.VerboseHas("File size: -5.\n")) << bad;
    EXPECT_FALSE(std::filesystem::exists(TargetHost("badlen"))) << bad;
  }
}

TEST_F(DownloaderTest, EmptyFileAndAnswer350) {
  server_.AddFile("/empty", "");
  slicedl::Downloader d;
  Reports r;
  EXPECT_EQ(Wait(Start(d, server_.Url("/empty"), Target(), r)), slicedl::SUCCESSED);
  EXPECT_TRUE(std::filesystem::exists(TargetHost()));
  EXPECT_EQ(std::filesystem::file_size(TargetHost()), 0u);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"pkg.7z"});
  EXPECT_EQ(d.state(), 0);

  // 350 to the file-information request counts as an answer.
  auto data = MakeData(100000);
  server_.AddHandler("/350", [data](const fixtures::HttpRequest& q) {
    fixtures::HttpResponse resp;
    resp.shared_body = data;
    if (q.method == "HEAD") resp.status = 350;
    return resp;
  });
  Reports r2;
  EXPECT_EQ(Wait(Start(d, server_.Url("/350"), Target("350.bin"), r2)), slicedl::SUCCESSED);
  EXPECT_TRUE(ReadFile(TargetHost("350.bin")) == *data);
}

TEST_F(DownloaderTest, ServerErrorThenOkRecovers) {
  auto data = MakeData(2 * kMiB);
  server_.AddFile("/f", data);
  server_.SetFaults("/f", {.method = "GET", .fail_count = 1, .fail_status = 500});
  slicedl::Downloader d;
  Reports r;
  ASSERT_EQ(Wait(Start(d, server_.Url("/f"), Target(), r)), slicedl::SUCCESSED);
  EXPECT_TRUE(ReadFile(TargetHost()) == *data);
  EXPECT_EQ(GetRanges("/f").size(), 2u);
}

TEST_F(DownloaderTest, PersistentErrorGivesSliceFailureAfterTheAllowedAttempts) {
  auto data = MakeData(2 * kMiB);
  server_.AddFile("/f", data);
  server_.SetFaults("/f", {.method = "GET", .status = 500});
  slicedl::Downloader d;
  Reports r;
  EXPECT_EQ(Wait(Start(d, server_.Url("/f"), Target(), r)), slicedl::SLICE_DOWNLOAD_FAILED);
  EXPECT_EQ(GetRanges("/f").size(), 3u);  // slice_max_failed_times
  EXPECT_FALSE(std::filesystem::exists(TargetHost()));
  EXPECT_EQ(d.state(), 0);
}

// A server whose answers are not the asked ranges never gives a "successful" file with wrong bytes.
TEST_F(DownloaderTest, WrongAnswersToRangesAreNeverTaken) {
  auto data = MakeData(12 * kMiB);
  struct Case {
    const char* name;
    fixtures::HttpServer::Handler handler;
  };
  auto whole = [data](const fixtures::HttpRequest&) {  // ranges ignored: 200 with everything
    fixtures::HttpResponse resp;
    resp.shared_body = data;
    return resp;
  };
  auto error_page_200 = [](const fixtures::HttpRequest& q) {  // an error page with status 200
    fixtures::HttpResponse resp;
    if (q.method == "HEAD") {
      resp.headers = {{"Content-Length", std::to_string(12 * kMiB)}};
      resp.send_length = false;
    } else {
      resp.body = "<html>quota exceeded</html>";
    }
    return resp;
  };
  auto shifted = [data](const fixtures::HttpRequest& q) {  // 206, but always the first bytes
    fixtures::HttpResponse resp;
    resp.shared_body = data;
    if (q.method == "GET") {
      resp.status = 206;
      resp.body_len = 4 * kMiB;
      resp.headers = {{"Content-Range", "bytes 0-" + std::to_string(4 * kMiB - 1) + "/" + std::to_string(12 * kMiB)}};
    }
    return resp;
  };
  auto too_long = [data](const fixtures::HttpRequest& q) {  // right start, runs past the range's end
    fixtures::HttpResponse resp;
    resp.shared_body = data;
    if (q.method == "GET") {
      long long first = 0, last = 0;
      std::sscanf(q.Header("range").c_str(), "bytes=%lld-%lld", &first, &last);
      resp.status = 206;
      resp.body_offset = static_cast<size_t>(first);
      resp.send_length = false;
      resp.headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(12 * kMiB)}};
    }
    return resp;
  };
  Case cases[] = {{"whole", whole}, {"error_page_200", error_page_200}, {"shifted", shifted}, {"too_long", too_long}};
  for (auto& c : cases) {
    server_.AddHandler(std::string("/") + c.name, c.handler);
    slicedl::Downloader d;
    d.options().slice_policy = 1;
    d.options().slice_policy_value = 4 * kMiB;
    d.set_thread_num(3);
    Reports r;
    std::string target = Target(c.name);
    Result res = Wait(Start(d, server_.Url(std::string("/") + c.name), target, r));
    EXPECT_EQ(res, slicedl::SLICE_DOWNLOAD_FAILED) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Host(target))) << c.name;
  }
  // For a file that is one slice, the whole file in a 200 answer is exactly what was asked.
  server_.AddHandler("/small", whole);
  slicedl::Downloader d;
  d.options().slice_policy = 1;
  d.options().slice_policy_value = 12 * kMiB;
  Reports r;
  EXPECT_EQ(Wait(Start(d, server_.Url("/small"), Target("small"), r)), slicedl::SUCCESSED);
  EXPECT_TRUE(ReadFile(Host(Target("small"))) == *data);
}

TEST_F(DownloaderTest, DroppedAndResetConnectionsAreResumedByteExact) {
  auto data = MakeData(6 * kMiB);
  server_.AddFile("/f", data);
  for (bool reset : {false, true}) {
    server_.SetFaults("/f", {.method = "GET", .drop_after = 700000, .drop_count = 2, .reset = reset});
    slicedl::Downloader d;
    d.options().slice_policy = 1;
    d.options().slice_policy_value = 2 * kMiB;
    d.options().disk_cache_size = 256 * 1024;
    d.set_thread_num(3);
    Reports r;
    std::string target = Target(reset ? "reset.bin" : "drop.bin");
    ASSERT_EQ(Wait(Start(d, server_.Url("/f"), target, r)), slicedl::SUCCESSED) << reset;
    EXPECT_TRUE(ReadFile(Host(target)) == *data) << reset;
  }
}

TEST_F(DownloaderTest, StallIsSeenInSpeedReportsAndEndsWhenReleased) {
  auto data = MakeData(4 * kMiB);
  server_.AddFile("/f", data);
  server_.SetFaults("/f", {.method = "GET", .stall_after = kMiB});
  slicedl::Downloader d;
  Reports r;
  auto f = Start(d, server_.Url("/f"), Target(), r);
  // Wait for three speed reports after the stall began: the last ones report no growth.
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = r.Speeds();
    if (s.size() >= 3 && s[s.size() - 1] == 0 && s[s.size() - 2] == 0) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  auto speeds = r.Speeds();
  ASSERT_GE(speeds.size(), 3u);
  EXPECT_EQ(speeds.back(), 0);
  EXPECT_EQ(d.state(), 1);
  server_.ReleaseStalls();
  EXPECT_EQ(Wait(f), slicedl::SUCCESSED);
  EXPECT_TRUE(ReadFile(TargetHost()) == *data);
}

TEST_F(DownloaderTest, PauseHoldsTheTransferAndResumeContinuesIt) {
  auto data = MakeData(4 * kMiB);
  server_.AddFile("/f", data);
  server_.SetFaults("/f", {.method = "GET", .throttle_bytes_per_second = 1 * kMiB});
  slicedl::Downloader d;
  Reports r;
  auto f = Start(d, server_.Url("/f"), Target(), r);
  ASSERT_TRUE(server_.WaitForRequests("/f", 2, seconds(30)));
  // Pause acts once the run has its slices.
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (d.state() != 2 && std::chrono::steady_clock::now() < deadline) {
    d.pause();
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(d.state(), 2);
  // While paused: start is refused, and the reports stand still.
  Reports other;
  EXPECT_EQ(Wait(d.start(server_.Url("/f"), Target("other"), [&](Result x) { other.results.push_back(x); }, {}, {})),
            slicedl::ALREADY_DOWNLOADING);
  // The read under way when the pause came may still end, and on a loaded machine the reports after
  // the pause may fall before or after it: once one report has seen nothing move, nothing moves again.
  deadline = std::chrono::steady_clock::now() + seconds(30);
  while ((r.SpeedCount() == 0 || r.Speeds().back() != 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  size_t speeds_before = r.SpeedCount();
  deadline = std::chrono::steady_clock::now() + seconds(30);
  while (r.SpeedCount() < speeds_before + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  auto speeds = r.Speeds();
  ASSERT_GE(speeds.size(), speeds_before + 2);
  EXPECT_EQ(speeds[speeds.size() - 1], 0);
  EXPECT_EQ(speeds[speeds.size() - 2], 0);
  EXPECT_EQ(speeds[speeds.size() - 3], 0);
  auto progress = r.Progress();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[progress.size() - 1], progress[progress.size() - 2]);
  EXPECT_LT(progress.back().second, static_cast<int64_t>(data->size()));
  d.resume();
  EXPECT_EQ(d.state(), 1);
  EXPECT_EQ(Wait(f), slicedl::SUCCESSED);
  EXPECT_TRUE(ReadFile(TargetHost()) == *data);
  EXPECT_EQ(GetRanges("/f").size(), 1u);  // the same transfer went on
}

TEST_F(DownloaderTest, StopGivesCanceledPromptlyAndKeepsTheIndexForALaterRun) {
  auto data = MakeData(8 * kMiB);
  server_.AddFile("/f", data);
  server_.SetValidators("/f", "\"v1\"");  // a resume needs it (or an expected digest)
  server_.SetFaults("/f", {.method = "GET", .throttle_bytes_per_second = 512 * 1024});
  slicedl::Downloader d;
  d.options().slice_policy = 1;
  d.options().slice_policy_value = 2 * kMiB;
  d.options().partial_slice_policy = 2;  // keep partial slices, so that the resume is visible
  d.options().index_update_interval_ms = 200;
  d.set_thread_num(2);
  Reports r;
  auto f = Start(d, server_.Url("/f"), Target(), r);
  // Let the two first slices receive something.
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (server_.bytes_sent() < 1 * kMiB && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  auto t0 = std::chrono::steady_clock::now();
  d.stop();
  EXPECT_EQ(d.state(), 0);
  EXPECT_EQ(Wait(f), slicedl::CANCELED);
  // Noticed at once (the loop is woken); the finishing flush and index update follow.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));
  EXPECT_FALSE(std::filesystem::exists(TargetHost()));
  ASSERT_TRUE(std::filesystem::exists(Host(Target() + ".sdlindex")));
  ASSERT_TRUE(std::filesystem::exists(Host(Target() + ".slicedl")));

  // The next run asks only for what is missing.
  server_.ClearFaults("/f");
  server_.ClearRequests();
  Reports r2;
  auto f2 = Start(d, server_.Url("/f"), Target(), r2);
  ASSERT_EQ(Wait(f2), slicedl::SUCCESSED);
  EXPECT_TRUE(ReadFile(TargetHost()) == *data);
  auto ranges = WithoutSplitTails(GetRanges("/f"));  // a free connection may take a tail
  ASSERT_EQ(ranges.size(), 4u);
  int resumed = 0;
  for (const auto& range : ranges) {
    long long a = 0, b = 0;
    ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b), 2) << range;
    if (a % (2 * kMiB) != 0) ++resumed;
  }
  EXPECT_EQ(resumed, 2);
  EXPECT_TRUE(r2.VerboseHas("Load exist slice success.\n"));
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"pkg.7z"});
}

TEST_F(DownloaderTest, StopRightAfterStartIsNotLost) {
  auto data = MakeData(1 * kMiB);
  server_.AddFile("/f", data);
  for (int i = 0; i < 5; ++i) {
    slicedl::Downloader d;
    Reports r;
    auto f = Start(d, server_.Url("/f"), Target(), r);
    d.stop();
    EXPECT_EQ(Wait(f), slicedl::CANCELED);
    EXPECT_EQ(d.state(), 0);
  }
}

TEST_F(DownloaderTest, FrontRules) {
  auto data = MakeData(64 * 1024);
  server_.AddFile("/f", data);
  slicedl::Downloader d;
  struct Case {
    std::string url;
    std::string target;
    Result expected;
  } cases[] = {
      {"", Target(), slicedl::INVALID_URL},
      {server_.Url("/f"), "C:\\ProgramData\\Quenlix\\dl\\", slicedl::INVALID_TARGET_FILE_PATH},
      {server_.Url("/f"), "C:\\ProgramData\\Quenlix\\dl\\a?.7z", slicedl::INVALID_TARGET_FILE_PATH},
      {"   ", Target(), slicedl::FETCH_FILE_INFO_FAILED},
      {"file:///etc/passwd", Target(), slicedl::FETCH_FILE_INFO_FAILED},
      {"  " + server_.Url("/f") + " ", "C:/ProgramData/Quenlix/dl/slash.7z", slicedl::SUCCESSED},
  };
  for (const Case& c : cases) {
    Reports r;
    Result res = Wait(Start(d, c.url, c.target, r));
    EXPECT_EQ(res, c.expected) << c.url << " " << c.target;
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0], c.expected);
    // Every end leaves the front idle, so that the next start is taken.
    EXPECT_EQ(d.state(), 0);
  }
  EXPECT_EQ(d.options().url, server_.Url("/f"));
  EXPECT_EQ(d.options().target_file_path, "C:\\ProgramData\\Quenlix\\dl\\slash.7z");
  EXPECT_TRUE(ReadFile(Host("C:\\ProgramData\\Quenlix\\dl\\slash.7z")) == *data);
  EXPECT_FALSE(d.set_thread_num(101));
  EXPECT_EQ(d.options().thread_num, 1);
  EXPECT_TRUE(d.set_thread_num(8));
}

TEST_F(DownloaderTest, TlsFailuresAndRedirectsToOtherSchemes) {
  fixtures::HttpServer untrusted({.tls = true, .cert = fixtures::ServerCert::kUntrusted});
  fixtures::HttpServer wrong_host({.tls = true, .cert = fixtures::ServerCert::kWrongHost});
  untrusted.AddFile("/f", "x");
  wrong_host.AddFile("/f", "x");
  server_.AddRedirect("/to-file", "file:///etc/hostname");
  for (const std::string& url : {untrusted.Url("/f"), wrong_host.Url("/f"), server_.Url("/to-file")}) {
    slicedl::Downloader d;
    Reports r;
    EXPECT_EQ(Wait(Start(d, url, Target(), r)), slicedl::FETCH_FILE_INFO_FAILED) << url;
  }
}

TEST_F(DownloaderTest, DigestChecks) {
  auto data = MakeData(3 * kMiB + 5);
  std::string md5;
  std::string tmp_name = "ref.bin";
  WriteFile(TargetHost(tmp_name), *data);
  ASSERT_EQ(slicedl::CalcFileMd5(Target(tmp_name), nullptr, md5), slicedl::SUCCESSED);
  // Content-MD5 is Base64 of the digest.
  unsigned char raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(std::stoi(md5.substr(i * 2, 2), nullptr, 16));
  static const char* b64chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (int i = 0; i < 16; i += 3) {
    uint32_t v = raw[i] << 16 | (i + 1 < 16 ? raw[i + 1] << 8 : 0) | (i + 2 < 16 ? raw[i + 2] : 0);
    b64 += b64chars[(v >> 18) & 63];
    b64 += b64chars[(v >> 12) & 63];
    b64 += i + 1 < 16 ? b64chars[(v >> 6) & 63] : '=';
    b64 += i + 2 < 16 ? b64chars[v & 63] : '=';
  }
  struct Case {
    const char* name;
    std::string content_md5;
    std::string hash_value;
    Result expected;
  } cases[] = {
      {"b64", b64, "", slicedl::SUCCESSED},
      {"b64_wrong", "AAAAAAAAAAAAAAAAAAAAAA==", "", slicedl::HASH_VERIFY_NOT_PASS},
      {"upper_hash", "", md5, slicedl::SUCCESSED},
      {"wrong_hash", "", std::string(32, '0'), slicedl::HASH_VERIFY_NOT_PASS},
  };
  for (auto& c : cases) {
    std::string path = std::string("/") + c.name;
    server_.AddHandler(path, [data, md5v = c.content_md5](const fixtures::HttpRequest& q) {
      fixtures::HttpResponse resp;
      resp.shared_body = data;
      if (!md5v.empty()) resp.headers.emplace_back("Content-MD5", md5v);
      if (q.method == "HEAD") resp.body_len = data->size();
      return resp;
    });
    slicedl::Downloader d;
    d.options().use_content_md5 = !c.content_md5.empty();
    std::string hv = c.hash_value;
    std::transform(hv.begin(), hv.end(), hv.begin(), ::toupper);
    d.options().hash_value = hv;
    Reports r;
    EXPECT_EQ(Wait(Start(d, server_.Url(path), Target(c.name), r)), c.expected) << c.name;
    EXPECT_EQ(std::filesystem::exists(Host(Target(c.name))), c.expected == slicedl::SUCCESSED) << c.name;
    if (c.expected != slicedl::SUCCESSED) {
      // A second run must not hand over the same wrong bytes as a success.
      Reports r2;
      EXPECT_EQ(Wait(Start(d, server_.Url(path), Target(c.name), r2)), c.expected) << c.name;
    }
  }
}

}  // namespace

namespace {

using namespace slicedl_test;

TEST(Verbose, LongMessagesArriveWholeAndNothingIsCalledWithoutAFunctor) {
  slicedl::Options o;
  std::vector<std::string> lines;
  o.verbose_functor = [&](const std::string& t) { lines.push_back(t); };
  std::string url = "https://127.0.0.1/" + std::string(5000, 'a');
  slicedl::Verbose(&o, "URL: %s.\n", url.c_str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "URL: " + url + ".\n");
  slicedl::Verbose(&o, nullptr);
  EXPECT_EQ(lines.size(), 1u);
  o.verbose_functor = nullptr;
  slicedl::Verbose(&o, "dropped %d\n", 1);
  slicedl::Verbose(nullptr, "dropped %d\n", 2);
  EXPECT_STREQ(slicedl::ResultName(slicedl::NOT_CLEARLY_RESULT), "NOT_CLEARLY_RESULT");
  EXPECT_STREQ(slicedl::ResultName(static_cast<slicedl::Result>(77)), "UNKNOWN");
}

class RunShape : public DownloadTest {};

TEST_F(RunShape, CacheIsSharedByTheSlicesThatStartAndNoThreadsStartsNothing) {
  auto data = MakeData(3 * kMiB);
  server_.AddFile("/f", data);
  {
    slicedl::Downloader d;
    d.options().slice_policy = 2;
    d.options().slice_policy_value = 3;
    d.set_thread_num(4);
    Reports r;
    ASSERT_EQ(Wait(Start(d, server_.Url("/f"), Target(), r)), slicedl::SUCCESSED);
    EXPECT_TRUE(r.VerboseHas("Disk cache per slice: 6990506.\n"));  // 20 MiB / 3
    EXPECT_EQ(GetRanges("/f").size(), 3u);
  }
  {
    slicedl::Downloader d;
    d.options().thread_num = 0;
    Reports r;
    EXPECT_EQ(Wait(Start(d, server_.Url("/f"), Target("none"), r)), slicedl::UNKNOWN_ERROR);
    EXPECT_EQ(d.state(), 0);
  }
}

}  // namespace

namespace {

using namespace slicedl_test;

class FrontLifetime : public DownloadTest {};

TEST_F(FrontLifetime, DestroyingAFrontWithARunningStalledTransferEndsIt) {
  auto data = MakeData(2 * kMiB);
  server_.AddFile("/f", data);
  server_.SetFaults("/f", {.method = "GET", .stall_after = 1000});
  Reports r;
  auto t0 = std::chrono::steady_clock::now();
  {
    slicedl::Downloader d;
    auto f = Start(d, server_.Url("/f"), Target(), r);
    ASSERT_TRUE(server_.WaitForRequests("/f", 2, std::chrono::seconds(30)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0], slicedl::CANCELED);
}

}  // namespace

namespace {

using namespace slicedl_test;

class ManySlices : public DownloadTest {};

// Small slices one at a time: a slice may be started and finished within the same pass of the loop;
// the rest must still be fetched.
TEST_F(ManySlices, SlicesThatFinishAtOnceDoNotEndTheRun) {
  auto data = MakeData(64 * 4096 + 5);
  fixtures::HttpServer plain;  // plain HTTP answers fastest
  plain.AddFile("/f", data);
  for (int threads : {1, 3}) {
    slicedl::Downloader d;
    d.options().slice_policy = 1;
    d.options().slice_policy_value = 4096;
    d.set_thread_num(threads);
    Reports r;
    std::string target = Target("many" + std::to_string(threads));
    ASSERT_EQ(Wait(Start(d, plain.Url("/f"), target, r)), slicedl::SUCCESSED) << threads;
    EXPECT_TRUE(ReadFile(Host(target)) == *data);
  }
}

}  // namespace

namespace {

using namespace slicedl_test;

class OpenSlice : public DownloadTest {};

// Ranges refused, a short body without a length, then empty answers: the run ends, it does not restart
// the open slice for ever.
TEST_F(OpenSlice, EmptyAnswersToAnOpenSliceEndTheRun) {
  auto data = MakeData(100000);
  server_.AddHandler("/f", [data](const fixtures::HttpRequest& q) {
    fixtures::HttpResponse resp;
    resp.headers = {{"Accept-Ranges", "none"}};
    resp.shared_body = data;
    if (q.method == "HEAD") return resp;
    resp.send_length = false;
    if (q.Header("range").empty()) {
      resp.body_len = 50000;
    } else {
      resp.status = 206;
      resp.headers.emplace_back("Content-Range", "bytes 50000-99999/100000");
      resp.body_len = 0;
    }
    return resp;
  });
  slicedl::Downloader d;
  Reports r;
  EXPECT_EQ(Wait(Start(d, server_.Url("/f"), Target(), r), std::chrono::seconds(60)), slicedl::SLICE_DOWNLOAD_FAILED);
  EXPECT_FALSE(std::filesystem::exists(TargetHost()));
  EXPECT_LE(GetRanges("/f").size(), 8u);
}

}  // namespace

namespace {

using namespace slicedl_test;

class PausedStop : public DownloadTest {};

TEST_F(PausedStop, StopWhilePausedCancelsAndANewStartRunsNormally) {
  auto data = MakeData(3 * kMiB);
  server_.AddFile("/f", data);
  server_.SetFaults("/f", {.method = "GET", .throttle_bytes_per_second = 512 * 1024});
  slicedl::Downloader d;
  Reports r;
  auto f = Start(d, server_.Url("/f"), Target(), r);
  ASSERT_TRUE(server_.WaitForRequests("/f", 2, std::chrono::seconds(30)));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (d.state() != 2 && std::chrono::steady_clock::now() < deadline) {
    d.pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(d.state(), 2);
  d.stop();
  EXPECT_EQ(d.state(), 0);
  EXPECT_EQ(Wait(f, std::chrono::seconds(10)), slicedl::CANCELED);
  server_.ClearFaults("/f");
  Reports r2;
  EXPECT_EQ(Wait(Start(d, server_.Url("/f"), Target(), r2)), slicedl::SUCCESSED);
  EXPECT_TRUE(ReadFile(TargetHost()) == *data);
}

// The engine restarts a stalled download from inside the downloader's callbacks: stop, then start on
// the same front, on the old run's own thread. The start returns at once, and the new run resumes what
// the old one left.
class RestartFromCallback : public DownloadTest {};

TEST_F(RestartFromCallback, StopThenStartInsideACallbackReturnsAndResumes) {
  auto data = MakeData(6 * kMiB);
  server_.AddFile("/f", data);
  server_.SetValidators("/f", "\"v1\"");  // a resume needs it (or an expected digest)
  for (const char* where : {"speed", "progress", "result"}) {
    SCOPED_TRACE(where);
    server_.SetFaults("/f", {.method = "GET", .throttle_bytes_per_second = 512 * 1024});
    std::string target = Target(std::string(where) + ".7z");
    slicedl::Downloader d;
    d.options().slice_policy = 1;
    d.options().slice_policy_value = 2 * kMiB;
    d.options().partial_slice_policy = 2;  // keep partial slices, so that the resume shows
    d.set_thread_num(3);
    Reports r;
    d.options().verbose_functor = [&r](const std::string& text) {
      std::lock_guard<std::mutex> l(r.mu);
      r.verbose.push_back(text);
    };
    std::promise<std::shared_future<Result>> restarted;
    std::atomic<bool> done{false};
    std::atomic<int64_t> seen{0};
    auto restart = [&] {
      if (done.exchange(true)) return;
      server_.ClearFaults("/f");
      restarted.set_value(d.start(server_.Url("/f"), target, nullptr, nullptr, nullptr));
    };
    // The first report after some bytes arrived restarts the run.
    slicedl::ProgressFunctor on_progress = nullptr;
    slicedl::SpeedFunctor on_speed = nullptr;
    slicedl::ResultFunctor on_result = nullptr;
    if (std::string(where) == "speed") {
      on_speed = [&](int64_t bps) {
        if ((seen += bps) == 0 || done) return;
        d.stop();
        restart();
      };
    } else if (std::string(where) == "progress") {
      on_progress = [&](int64_t, int64_t downloaded) {
        if (downloaded == 0 || done) return;
        d.stop();
        restart();
      };
    } else {
      on_progress = [&](int64_t, int64_t downloaded) {
        if (downloaded > 0) d.stop();
      };
      on_result = [&](Result) { restart(); };
    }
    auto first = d.start(server_.Url("/f"), target, on_result, on_progress, on_speed);
    EXPECT_EQ(Wait(first), slicedl::CANCELED);
    auto next = restarted.get_future();
    ASSERT_EQ(next.wait_for(seconds(60)), std::future_status::ready);
    EXPECT_EQ(Wait(next.get()), slicedl::SUCCESSED);
    EXPECT_TRUE(ReadFile(Host(target)) == *data);
    EXPECT_TRUE(r.VerboseHas("Load exist slice success.\n"));
    EXPECT_EQ(d.state(), 0);
  }
}

// A file that changed on the server but kept its size is never stitched from old and new bytes.
class ChangedFile : public DownloadTest {
 protected:
  static constexpr int64_t kSize = 6 * kMiB;
  std::shared_ptr<const std::string> old_ = MakeData(kSize, 1);
  std::shared_ptr<const std::string> new_ = MakeData(kSize, 2);

  void Configure(slicedl::Downloader& d, int threads) {
    d.options().slice_policy = 1;
    d.options().slice_policy_value = kMiB;
    d.options().partial_slice_policy = 2;
    d.options().index_update_interval_ms = 100;
    d.set_thread_num(threads);
  }
};

TEST_F(ChangedFile, SameSizeNewContentBetweenTwoRunsStartsOver) {
  struct Case {
    const char* name;
    std::string old_etag, new_etag, old_date, new_date;
    const char* note;  // what the second run says of the index
  } cases[] = {
      {"etag", "\"v1\"", "\"v2\"", "Mon, 07 Dec 2026 10:00:00 GMT", "Mon, 07 Dec 2026 10:00:00 GMT",
       "File validator has changed"},
      {"last_modified", "", "", "Mon, 07 Dec 2026 10:00:00 GMT", "Tue, 08 Dec 2026 10:00:00 GMT",
       "File validator has changed"},
      // No validator at all and no expected digest: nothing shows which version the bytes are of.
      {"no_validator", "", "", "", "", "No validator and no digest to check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ReplaceFile("/f", old_, c.old_etag, c.old_date);
    server_.SetFaults("/f", {.method = "GET", .throttle_bytes_per_second = 512 * 1024});
    std::string target = Target(std::string(c.name) + ".7z");
    slicedl::Downloader d;
    Configure(d, 2);
    Reports r1;
    int64_t sent = server_.bytes_sent();
    auto f1 = Start(d, server_.Url("/f"), target, r1);
    auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (server_.bytes_sent() - sent < kMiB && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    d.stop();
    ASSERT_EQ(Wait(f1), slicedl::CANCELED);
    ASSERT_TRUE(std::filesystem::exists(Host(target + ".sdlindex")));

    server_.ClearFaults("/f");
    server_.ReplaceFile("/f", new_, c.new_etag, c.new_date);
    Reports r2;
    ASSERT_EQ(Wait(Start(d, server_.Url("/f"), target, r2)), slicedl::SUCCESSED);
    EXPECT_TRUE(ReadFile(Host(target)) == *new_);
    EXPECT_TRUE(r2.VerboseHas(c.note));
    EXPECT_FALSE(r2.VerboseHas("Load exist slice success.\n"));
  }
}

TEST_F(ChangedFile, ChangeDuringARunIsSeenThroughIfRangeAndStartsOver) {
  server_.ReplaceFile("/f", old_, "\"v1\"");
  server_.SetFaults("/f", {.method = "GET", .throttle_bytes_per_second = 512 * 1024});
  slicedl::Downloader d;
  Configure(d, 2);
  Reports r;
  auto f = Start(d, server_.Url("/f"), Target(), r);
  // The first two slices are under way; the file changes before the others are asked for.
  ASSERT_TRUE(server_.WaitForRequests("/f", 3, seconds(30)));
  server_.ReplaceFile("/f", new_, "\"v2\"");
  server_.ClearFaults("/f");
  ASSERT_EQ(Wait(f), slicedl::SUCCESSED);
  EXPECT_TRUE(ReadFile(TargetHost()) == *new_);
  EXPECT_TRUE(r.VerboseHas("The file changed on the server, start over.\n"));
  // Every range after the first file information carried the validator it had then.
  for (const auto& q : server_.Requests("/f")) {
    if (q.method == "GET") {
      EXPECT_FALSE(q.Header("if-range").empty()) << q.Header("range");
    }
  }
}

// Servers whose every answer names another version of the file (a farm whose nodes give different
// ETags): the run starts over a bounded number of times, then fails rather than stitch.
TEST_F(ChangedFile, AFileThatKeepsChangingFailsInsteadOfStitching) {
  auto data = old_;
  auto version = std::make_shared<std::atomic<int>>(0);
  server_.AddHandler("/f", [data, version](const fixtures::HttpRequest&) {
    fixtures::HttpResponse resp;
    resp.shared_body = data;
    resp.headers = {{"Accept-Ranges", "bytes"}, {"ETag", "\"n" + std::to_string((*version)++) + "\""}};
    return resp;  // ranges under If-Range: never the same version, so always the whole file
  });
  slicedl::Downloader d;
  Configure(d, 3);
  Reports r;
  EXPECT_EQ(Wait(Start(d, server_.Url("/f"), Target(), r)), slicedl::SLICE_DOWNLOAD_FAILED);
  EXPECT_FALSE(std::filesystem::exists(TargetHost()));
  auto requests = server_.Requests("/f");
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& q) { return q.method == "HEAD"; }), 3);
}

// A connection that is free while no slice is left to start takes the untouched tail of the largest
// running slice.
class TailSplit : public DownloadTest {};

TEST_F(TailSplit, FreeConnectionsTakeTailsAndTheIndexAfterASplitLoads) {
  constexpr int64_t kSize = 8 * kMiB;
  auto data = MakeData(kSize, 3);
  server_.AddFile("/f", data);
  server_.SetValidators("/f", "\"v1\"");  // a resume needs it (or an expected digest)
  server_.SetFaults("/f", {.method = "GET", .throttle_bytes_per_second = 512 * 1024});
  std::string target = Target();
  slicedl::Downloader d;
  d.options().slice_policy = 1;
  d.options().slice_policy_value = 4 * kMiB;  // two slices for four connections
  d.options().partial_slice_policy = 2;
  d.options().index_update_interval_ms = 100;
  d.set_thread_num(4);
  Reports r;
  auto f = Start(d, server_.Url("/f"), target, r);
  // Four transfers at once: the two slices and a tail of each.
  ASSERT_TRUE(server_.WaitForRequests("/f", 5, seconds(30)));
  std::this_thread::sleep_for(milliseconds(500));
  d.stop();
  ASSERT_EQ(Wait(f), slicedl::CANCELED);
  EXPECT_TRUE(r.VerboseHas("split at"));
  auto first_ranges = GetRanges("/f");
  EXPECT_GE(first_ranges.size(), 4u);
  EXPECT_EQ(WithoutSplitTails(first_ranges), (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-8388607"}));

  // The index lists the split slices like any other: in offset order, tiling the file.
  std::string index = ReadFile(Host(target + ".sdlindex"));
  auto j = nlohmann::json::parse(index.substr(29));
  ASSERT_GE(j["slices"].size(), 4u);
  int64_t next = 0;
  std::set<std::string> missing;
  for (const auto& s : j["slices"]) {
    int64_t b = s["begin"], e = s["end"], c = s["capacity"];
    EXPECT_EQ(b, next);
    next = e + 1;
    if (b + c <= e) missing.insert("bytes=" + std::to_string(b + c) + "-" + std::to_string(e));
  }
  EXPECT_EQ(next, kSize);

  // The next run loads it and asks for exactly what it says is missing (tails split off again aside).
  server_.ClearFaults("/f");
  server_.ClearRequests();
  Reports r2;
  ASSERT_EQ(Wait(Start(d, server_.Url("/f"), target, r2)), slicedl::SUCCESSED);
  EXPECT_TRUE(r2.VerboseHas("Load exist slice success.\n"));
  auto resumed = WithoutSplitTails(GetRanges("/f"));
  EXPECT_EQ(std::set<std::string>(resumed.begin(), resumed.end()), missing);
  EXPECT_TRUE(ReadFile(Host(target)) == *data);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"pkg.7z"});
}

}  // namespace
