// The feedback feature: the throttle of diagnosis starts (fake clock), the feedback page's address, the
// clipboard text, and a whole diagnosis job uploaded to the stand-in of the maker's services.
#include "feedback/feedback.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "config/global_config.h"
#include "feedback/feedback_fixture.h"
#include "impl/standin_runner.h"
#include "platform/archive.h"
#include "report/tallyo_client.h"

namespace fs = std::filesystem;
using namespace feedback;

namespace {

// Clock values in these tests count 100 ns ticks, so one second is ten million ticks.
constexpr int64_t kSecond = 10'000'000;

// A '%' needs at least two characters after it and one more beyond them to be decoded; otherwise
// it is copied as is. '+' is never turned into a space, and non-hex digits after '%' make stoi
// throw.
std::string UrlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query's values by name, decoded; every raw value must be made of unreserved characters and %XX.
std::map<std::string, std::string> Query(const std::string& url) {
  std::map<std::string, std::string> out;
  // With no '?', find returns npos and npos + 1 wraps to 0, so the whole URL is read as the query.
  const std::string query = url.substr(url.find('?') + 1);
  size_t start = 0;
  // Using <= lets the last pair run even when it is empty, for example after a trailing '&'.
  while (start <= query.size()) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    // A pair without '=' has eq == npos, so its raw value and its name are both the whole pair.
    const std::string raw = pair.substr(eq + 1);
    for (char c : raw) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~%").find(c) != std::string_view::npos)
          << "raw character '" << c << "' in " << pair;
    }
    // A repeated name keeps only its last value, so the size check in the tests also catches
    // duplicates.
    out[pair.substr(0, eq)] = UrlDecode(raw);
    start = end + 1;
  }
  return out;
}

// Only one start per 60 s of the injected clock queues a job. 59.9 s is refused, exactly 60 s is
// accepted, and a clock moved back an hour is refused too, rather than treated as time passed.
TEST(DiagnosisThrottle, OneStartPerMinuteOnTheClock) {
  int64_t now = 1'700'000'000 * kSecond;
  std::vector<DiagnosisUploadJob> jobs;
  std::mutex jobs_mutex;
  // The job sink can run on the uploader's own thread, hence the mutex and the WaitIdle before
  // jobs is read.
  DiagnosisUploader uploader([&] { return now; }, [&](const DiagnosisUploadJob& job) {
    std::lock_guard lock(jobs_mutex);
    jobs.push_back(job);
  });
  const std::string first = uploader.StartDiagnosisUpload();
  now += 59 * kSecond + 9 * kSecond / 10;  // 59.9 s later
  const std::string throttled = uploader.StartDiagnosisUpload();
  now += kSecond / 10;  // exactly 60 s after the first
  const std::string second = uploader.StartDiagnosisUpload();
  now -= 3600 * kSecond;  // the clock set back an hour
  const std::string set_back = uploader.StartDiagnosisUpload();
  uploader.WaitIdle();

  std::lock_guard lock(jobs_mutex);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].remote_path, first);
  EXPECT_EQ(jobs[1].remote_path, second);
  // A refused start still returns a path, but one that differs from the queued job's path.
  EXPECT_NE(throttled, first);
  EXPECT_NE(set_back, second);
  const std::string device = TallyoClient::TallyoDeviceId();
  EXPECT_EQ(first.rfind("quenlix/diagnosis/", 0), 0u);
  // The file name is the clock at the first start: 1,700,000,000 × 10,000,000 =
  // 17,000,000,000,000,000.
  EXPECT_NE(first.find("/" + device + "/17000000000000000.7z"), std::string::npos) << first;
  EXPECT_TRUE(jobs[0].package_path.ends_with("\\QuenlixDiagnosis-17000000000000000.7z")) << jobs[0].package_path;
}

class FeedbackPageTest : public FeedbackMachineTest {
 protected:
  void SetUp() override {
    FeedbackMachineTest::SetUp();
    // The clipboard and URL hooks are swapped for recorders; TearDown clears them so no later test
    // writes into a destroyed fixture.
    SetFeedbackShell([this](const std::string& text) { clipboard_.push_back(text); return true; },
                     [this](const std::string& url) { opened_.push_back(url); });
  }
  void TearDown() override {
    SetFeedbackShell({}, {});
    FeedbackMachineTest::TearDown();
  }
  std::vector<std::string> clipboard_, opened_;
};

TEST_F(FeedbackPageTest, EveryValueOfTheAddressIsPercentEncoded) {
  ASSERT_TRUE(platform::SetSetting("feedback.host", "https://feedback.test"));
  // The '&', '=' and '#' in detail would split the query or start a fragment unless they are
  // percent-encoded; the character check in Query and the count of seven names both catch that.
  const std::string detail = "quenlix/diagnosis/2024/03/07/abc/1.7z&x=1#frag";
  const std::string url = BuildFeedbackPageUrl("0123456789abcdef0123456789abcdef", "quenlix-install", detail, "",
                                               "3.0.1.2");
  ASSERT_EQ(url.rfind("https://feedback.test/product/672451?nickname=", 0), 0u) << url;
  const auto q = Query(url);
  ASSERT_EQ(q.size(), 7u) << url;
  // The nickname ends with the last four characters of the openid.
  EXPECT_EQ(q.at("nickname"), "隐士cdef");
  EXPECT_EQ(q.at("avatar"), "\"https://static.halvern.com/static/desktop/img/products/def-product-logo.png\"");
  EXPECT_EQ(q.at("openid"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(q.at("clientVersion"), "3.0.1.2");
  EXPECT_EQ(q.at("osVersion").rfind("windows|", 0), 0u);
  // customInfo is the stage, the detail, three null fields and a trailing 0, joined by '|'.
  EXPECT_EQ(q.at("customInfo"), "quenlix-install|" + detail + "|null|null|null|0");
  EXPECT_EQ(std::count(q.at("clientInfo").begin(), q.at("clientInfo").end(), '|'), 2);
  // Without an installer version: main version | module version | maker.
  const auto q2 = Query(BuildFeedbackPageUrl("id", "", "", "", ""));
  EXPECT_EQ(q2.at("clientVersion"), MultiInst::Instance().GetMainVersion() + "|" +
                                       MultiInst::Instance().GetModuleVersion(kModuleApplication) + "|Halvern");
  // Empty stage and detail become "null" as well.
  EXPECT_EQ(q2.at("customInfo"), "null|null|null|null|null|0");
}

TEST_F(FeedbackPageTest, PageWithoutDiagnosisLeavesTheClipboardAlone) {
  RunResult result;
  result.error_code = 2;
  result.detail_code_0 = 7;
  result.detail_code_3 = -1;
  GetGConfig().SetResult(result);
  OpenFeedbackPage(false);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(clipboard_.empty());
  // The codes are written as code-E-d0-…-d3-…, so d3's -1 appears as "--1" because the separator
  // and the minus sign are the same character.
  EXPECT_EQ(Query(opened_[0]).at("customInfo"), "quenlix-install|code-2-d0-7-d1-0-d2-0-d3--1|null|null|null|0");
  // The global result is reset so that later tests see a default RunResult.
  GetGConfig().SetResult(RunResult{});
}

TEST_F(FeedbackPageTest, LinkIsOpenedOnlyOverHttpsAndTheTextNamesThePackage) {
  // Only https links reach the opener; the file: link is dropped without being opened.
  OpenFeedbackLink("file:///etc/passwd", false);
  OpenFeedbackLink("https://join.example/group", false);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], "https://join.example/group");
  EXPECT_EQ(FormatDiagnosisText("quenlix/diagnosis/x.7z", "code-0-d0-0-d1-0-d2-0-d3-0"),
            "Diagnosis Path: quenlix/diagnosis/x.7z\nChannel Id: 2000\ncode-0-d0-0-d1-0-d2-0-d3-0");
}

class DiagnosisUploadTest : public FeedbackMachineTest {};

// The job runs on this thread: it collects the package, uploads it to the server run by
// StandinRunner, which stores it under uploads/<remote path>, and then deletes the local package.
TEST_F(DiagnosisUploadTest, AJobCollectsUploadsAndRemovesThePackage) {
  engine_test::StandinRunner standin(prefix_.dir() / "standin");
  ASSERT_TRUE(standin.ok());
  const int64_t stamp = DiagnosisNow();
  const DiagnosisUploadJob job{MakeDiagnosisRemotePath(stamp, TallyoClient::TallyoDeviceId()),
                               MakeDiagnosisPackagePath(stamp)};
  RunDiagnosisUploadJob(job);

  const fs::path uploaded = standin.root() / "uploads" / job.remote_path;
  ASSERT_TRUE(fs::exists(uploaded)) << uploaded;
  EXPECT_FALSE(fs::exists(prefix_.Host(job.package_path))) << "the package is removed after the upload";
  // What arrived is the package: a 7z holding the diagnosis log.
  const auto copy = prefix_.Host("C:\\uploaded.7z");
  // The copy is placed inside the prefix because ListArchive takes a Windows path of the prefix.
  fs::copy_file(uploaded, copy);
  std::vector<platform::ArchiveEntry> entries;
  ASSERT_TRUE(platform::ListArchive("C:\\uploaded.7z", entries).ok());
  bool has_log = false;
  for (const auto& e : entries) has_log |= e.name == "diagnosis.log";
  EXPECT_TRUE(has_log);

  bool seen = false;
  for (const auto& r : standin.Requests()) {
    if (r.dump().find("/upload/callback_log") == std::string::npos) continue;
    seen = true;
    // The callback request must name the same remote path that the upload used.
    EXPECT_NE(r.dump().find(job.remote_path), std::string::npos) << r.dump();
  }
  EXPECT_TRUE(seen);
}

TEST_F(DiagnosisUploadTest, NoPackageMeansNoRequest) {
  engine_test::StandinRunner standin(prefix_.dir() / "standin");
  ASSERT_TRUE(standin.ok());
  EXPECT_FALSE(Upload("quenlix/diagnosis/x.7z", "C:\\missing.7z", "").ok);
  // A missing package fails before any request is made, so no /upload/ path is requested at all.
  for (const auto& r : standin.Requests()) EXPECT_EQ(r.dump().find("/upload/"), std::string::npos);
}

TEST_F(DiagnosisUploadTest, ARefusedUploadFails) {
  engine_test::StandinRunner standin(prefix_.dir() / "standin");
  ASSERT_TRUE(standin.ok());
  Touch("C:\\pkg.7z", "not really");
  // A remote path containing ".." is refused by the server, and Upload reports that refusal as
  // failure.
  EXPECT_FALSE(Upload("../outside.7z", "C:\\pkg.7z", "").ok) << "the stand-in answers 400";
}

}  // namespace
