// Cutting, the index file format, and which index files a run trusts to resume.
#include "download/slicedl/slice_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "download/slicedl/slice.h"
#include "slicedl_test_util.h"

namespace {

using namespace slicedl_test;
using json = nlohmann::json;

// One cutting expectation: a slice policy and its value, a file size, and the [begin, end] pairs
// the slices should get, numbered from 1 in order.
struct CutCase {
  int32_t policy;
  int64_t value;
  int64_t size;
  std::vector<std::pair<int64_t, int64_t>> ranges;
};

// For policy 0 the cases expect one slice up to 15 MiB (15728640 bytes). One byte more gives 10
// MiB slices with the remainder last, so 25 MiB gives 10 + 10 + 5. Policy 1 uses the value as a
// slice size: 4 on 10 bytes gives 0-3, 4-7, 8-9. Policy 2 uses the value as a slice count: 3 on 10
// bytes gives two slices of 3 and a last one of 4. A zero value, a count above the size, or an
// unknown policy gives no slices, but Cut still succeeds.
TEST(SliceManager, CutsByPolicy) {
  fixtures::TempPrefix prefix;
  const CutCase cases[] = {
      {0, 0, 15728640, {{0, 15728639}}},
      {0, 0, 15728641, {{0, 10485759}, {10485760, 15728640}}},
      {0, 0, 25 * kMiB, {{0, 10485759}, {10485760, 20971519}, {20971520, 26214399}}},
      {1, 4, 10, {{0, 3}, {4, 7}, {8, 9}}},
      {2, 3, 10, {{0, 2}, {3, 5}, {6, 9}}},
      {2, 0, 10, {}},
      {2, 11, 10, {}},
      {1, 0, 10, {}},
      {7, 5, 10, {}},
  };
  for (const CutCase& c : cases) {
    slicedl::Options o;
    o.target_file_path = "C:\\d\\cut.bin";
    o.slice_policy = c.policy;
    o.slice_policy_value = c.value;
    // The options are passed by pointer, so o must outlive the manager; each case builds fresh
    // options and a fresh manager.
    auto m = std::make_shared<slicedl::SliceManager>(&o, "");
    m->set_file_size(c.size);
    ASSERT_EQ(m->Cut(true), slicedl::SUCCESSED);
    std::vector<std::pair<int64_t, int64_t>> got;
    int32_t number = 1;
    for (const auto& s : m->slices()) {
      got.emplace_back(s->begin(), s->end());
      EXPECT_EQ(s->index(), number++);
    }
    EXPECT_EQ(got, c.ranges) << c.policy << "/" << c.value << "/" << c.size;
    // The temporary file is created at the full size even in the cases that produce no slices.
    EXPECT_EQ(std::filesystem::file_size(prefix.Host("C:\\d\\cut.bin.slicedl")), static_cast<uintmax_t>(c.size));
    // Each manager is released before the next case creates one for the same target path.
    m->Release();
  }
  // Ranges refused or size unknown: one open slice numbered 0.
  slicedl::Options o;
  o.target_file_path = "C:\\d\\open.bin";
  auto m = std::make_shared<slicedl::SliceManager>(&o, "");
  m->set_file_size(100);
  // Passing false means ranges are not used, so the expected result is one slice numbered 0 whose
  // end is -1, whatever size was set.
  ASSERT_EQ(m->Cut(false), slicedl::SUCCESSED);
  ASSERT_EQ(m->slices().size(), 1u);
  EXPECT_EQ(m->slices()[0]->index(), 0);
  EXPECT_EQ(m->slices()[0]->end(), -1);
  m->Release();
}

// The expected text relies on nlohmann::json dumping object keys in sorted order. Fresh slices
// have capacity 0, and the Windows-style path appears with its backslashes escaped.
TEST(SliceManager, IndexFileFormat) {
  fixtures::TempPrefix prefix;
  slicedl::Options o;
  o.target_file_path = "C:\\d\\p\xC3\xBCnkt.bin";  // non-ASCII name
  o.url = "https://127.0.0.1/x";
  o.slice_policy = 2;
  o.slice_policy_value = 2;
  auto m = std::make_shared<slicedl::SliceManager>(&o, "");
  m->set_file_size(10);
  m->set_content_md5("abc");
  m->set_validator("\"v1\"");
  ASSERT_EQ(m->Cut(true), slicedl::SUCCESSED);
  EXPECT_EQ(m->index_file_path(), o.target_file_path + ".sdlindex");
  ASSERT_TRUE(m->UpdateIndex());
  std::string text = ReadFile(prefix.Host(m->index_file_path()));
  // The signature "SLICEDL:SEGMENT-DOWNLOAD(2.0)" is 29 characters, and the JSON body starts right
  // after it.
  ASSERT_GT(text.size(), 29u);
  EXPECT_EQ(text.substr(0, 29), "SLICEDL:SEGMENT-DOWNLOAD(2.0)");
  std::string body = text.substr(29);
  json j = json::parse(body);
  std::string expected =
      "{\"content_md5\":\"abc\",\"file_size\":10,\"redirect_url\":\"\",\"slices\":[{\"begin\":0,\"capacity\":0,\"end\":4,"
      "\"index\":1},{\"begin\":5,\"capacity\":0,\"end\":9,\"index\":2}],\"target_tmp_file_path\":\"C:\\\\d\\\\p\xC3\xBCnkt."
      "bin.slicedl\",\"update_time\":" +
      std::to_string(j["update_time"].get<int64_t>()) + ",\"url\":\"https://127.0.0.1/x\",\"validator\":\"\\\"v1\\\"\"}";
  EXPECT_EQ(body, expected);
  // No temporary names stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(prefix.Host("C:\\d")), {}), 2);
  m->Release();
}

// Which planted index files let a run resume. The file is 6 MiB in three 2 MiB slices; a trusted index
// says the first half of each slice is present.
class IndexTrust : public DownloadTest {
 protected:
  static constexpr int64_t kSize = 6 * kMiB;
  static constexpr int64_t kSlice = 2 * kMiB;

  // A valid index for the three 2 MiB slices. Each has capacity kSlice / 2, so slice 0 (0-2097151)
  // counts 1048576 bytes as present and a resume asks for bytes=1048576-2097151.
  json GoodIndex(const std::string& target) {
    json j;
    j["content_md5"] = "";
    j["file_size"] = kSize;
    j["redirect_url"] = "";
    j["slices"] = json::array();
    for (int i = 0; i < 3; ++i)
      j["slices"].push_back({{"begin", i * kSlice}, {"capacity", kSlice / 2}, {"end", (i + 1) * kSlice - 1}, {"index", i + 1}});
    j["target_tmp_file_path"] = target + ".slicedl";
    j["update_time"] = static_cast<int64_t>(time(nullptr));
    j["url"] = server_.Url("/f");
    j["validator"] = "\"v1\"";
    return j;
  }

  // The temporary file: right bytes where the index says they are present (or garbage, to show that a
  // distrusted index is not used).
  std::string TempContent(bool right) {
    // Zero bytes everywhere except the first half of each slice, where the bytes come from the
    // real data or from garbage.
    std::string tmp(kSize, '\0');
    for (int i = 0; i < 3; ++i) {
      int64_t b = i * kSlice;
      tmp.replace(b, kSlice / 2, (right ? *data_ : *garbage_).substr(b, kSlice / 2));
    }
    return tmp;
  }

  // The real data and the garbage use different seeds (5 and 99), so the halves of the temporary
  // file differ. md5_ is the digest of the real data, used by the cases that set an expected hash.
  std::shared_ptr<const std::string> data_ = MakeData(kSize, 5);
  std::shared_ptr<const std::string> garbage_ = MakeData(kSize, 99);
  std::string md5_ = Md5(*data_);
};

// Each case plants an index and a temporary file and then downloads. A trusted index must lead to
// requests for only the second halves. A distrusted one must lead to a full fresh download, and
// the garbage placed in its temporary file must not reach the result.
TEST_F(IndexTrust, OnlyAnIndexThatFitsIsResumed) {
  server_.AddFile("/f", data_);
  server_.SetValidators("/f", "\"v1\"");
  // The three whole slices a fresh run asks for when it cuts 2 MiB slices.
  const std::vector<std::string> fresh = {"bytes=0-2097151", "bytes=2097152-4194303", "bytes=4194304-6291455"};
  const std::vector<std::string> resumed = {"bytes=1048576-2097151", "bytes=3145728-4194303",
                                            "bytes=5242880-6291455"};
  const std::string sig = "SLICEDL:SEGMENT-DOWNLOAD(2.0)";
  struct Case {
    std::string name;
    bool resumes;
    std::function<void(json&)> edit_index;               // changes the good index
    std::function<std::string(const std::string&)> raw;  // or replaces the whole file
    std::function<void(slicedl::Options&)> edit_options;
    std::function<void(const std::string& target)> edit_files;
  };
  std::string victim = Target("victim.bin");
  // Only the good index, the fractional capacity, and a missing validator with an expected digest
  // are expected to resume. Every other change to the file, its JSON, its fields, its age or the
  // temporary file is expected to force a fresh download.
  const std::vector<Case> cases = {
      {"good", true, nullptr, nullptr, nullptr, nullptr},
      {"short", false, nullptr, [](const std::string&) { return std::string("SLICEDL:SEG"); }, nullptr, nullptr},
      {"signature", false, nullptr,
       [](const std::string& body) { return "SLICEDL:SEGMENT-DOWNLOAD(1.0)" + body; }, nullptr, nullptr},
      {"json", false, nullptr, [sig](const std::string& body) { return sig + body.substr(0, body.size() / 2); },
       nullptr, nullptr},
      {"url", false, [](json& j) { j["url"] = "https://127.0.0.1:1/other"; }, nullptr, nullptr, nullptr},
      {"size", false, [](json& j) { j["file_size"] = kSize + 1; }, nullptr, nullptr, nullptr},
      {"expired", false, [](json& j) { j["update_time"] = static_cast<int64_t>(time(nullptr)) - 3600; }, nullptr,
       [](slicedl::Options& o) { o.tmp_file_expired_seconds = 600; }, nullptr},
      {"redirect", false, [](json& j) { j["redirect_url"] = "https://127.0.0.1:1/elsewhere"; }, nullptr, nullptr,
       nullptr},
      {"tmp_missing", false, nullptr, nullptr, nullptr,
       [this](const std::string& t) { std::filesystem::remove(Host(t + ".slicedl")); }},
      {"tmp_size", false, nullptr, nullptr, nullptr,
       [this](const std::string& t) { std::filesystem::resize_file(Host(t + ".slicedl"), kSize - 1); }},
      {"other_tmp_path", false, [victim](json& j) { j["target_tmp_file_path"] = victim; }, nullptr, nullptr, nullptr},
      {"overlap", false, [](json& j) { j["slices"][1]["begin"] = kSlice - 10; }, nullptr, nullptr, nullptr},
      {"gap", false, [](json& j) { j["slices"][1]["begin"] = kSlice + 10; }, nullptr, nullptr, nullptr},
      {"short_of_end", false, [](json& j) { j["slices"][2]["end"] = kSize - 2; }, nullptr, nullptr, nullptr},
      {"capacity", false, [](json& j) { j["slices"][0]["capacity"] = kSlice + 1; }, nullptr, nullptr, nullptr},
      {"no_slices", false, [](json& j) { j.erase("slices"); }, nullptr, nullptr, nullptr},
      {"fractions", true, [](json& j) { j["slices"][0]["capacity"] = kSlice / 2 + 0.7; }, nullptr, nullptr, nullptr},
      // The good index names the file's validator. One that names another version of the file does
      // not load; one without a validator (an older run's, or of a server that sent none) loads only
      // when the finished file's digest will be checked.
      {"validator_other", false, [](json& j) { j["validator"] = "\"v0\""; }, nullptr, nullptr, nullptr},
      {"validator_type", false, [](json& j) { j["validator"] = 1; }, nullptr, nullptr, nullptr},
      {"no_validator", false, [](json& j) { j.erase("validator"); }, nullptr, nullptr, nullptr},
      {"empty_validator", false, [](json& j) { j["validator"] = ""; }, nullptr, nullptr, nullptr},
      {"no_validator_md5", true, [](json& j) { j.erase("validator"); }, nullptr,
       [this](slicedl::Options& o) { o.hash_value = md5_; }, nullptr},
      {"no_validator_md5_never_checked", false, [](json& j) { j.erase("validator"); }, nullptr,
       [this](slicedl::Options& o) {
         // The same expected digest with hash_policy 2 must not let an index without a validator
         // load.
         o.hash_value = md5_;
         o.hash_policy = 2;
       },
       nullptr},
  };
  // The victim holds garbage halves. The other_tmp_path index names it as the temporary file, so
  // the check at the end shows it was neither used nor written.
  WriteFile(Host(victim), TempContent(false));
  const std::string victim_before = ReadFile(Host(victim));
  for (const Case& c : cases) {
    std::string target = Target(c.name + ".7z");
    json j = GoodIndex(target);
    if (c.edit_index) c.edit_index(j);
    std::string body = j.dump();
    // raw rewrites the whole file, which covers a short file, a wrong signature and cut-off JSON;
    // other cases keep the right signature in front of the edited JSON.
    std::string file = c.raw ? c.raw(body) : sig + body;
    WriteFile(Host(target + ".sdlindex"), file);
    // The right bytes go in only when the case expects a resume, so a wrongly trusted index would
    // produce garbage in the result.
    WriteFile(Host(target + ".slicedl"), TempContent(c.resumes));
    if (c.edit_files) c.edit_files(target);

    server_.ClearRequests();
    slicedl::Downloader d;
    // A policy 1 value of kSlice with three threads makes a fresh run cut the same three 2 MiB
    // slices the index describes, so the two request lists can be compared.
    d.options().slice_policy = 1;
    d.options().slice_policy_value = kSlice;
    d.set_thread_num(3);
    if (c.edit_options) c.edit_options(d.options());
    Reports r;
    ASSERT_EQ(Wait(Start(d, server_.Url("/f"), target, r)), slicedl::SUCCESSED) << c.name;
    EXPECT_TRUE(ReadFile(Host(target)) == *data_) << c.name;
    // Tails split off running slices by idle connections are removed first, leaving one request
    // per slice.
    EXPECT_EQ(WithoutSplitTails(GetRanges("/f")), c.resumes ? resumed : fresh) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Host(target + ".sdlindex"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Host(target + ".slicedl"))) << c.name;
  }
  EXPECT_TRUE(ReadFile(Host(victim)) == victim_before);
}

}  // namespace

namespace {

TEST_F(IndexTrust, ResumedRunReportsPresentBytesInProgressButNotInSpeed) {
  server_.AddFile("/f", data_);
  server_.SetValidators("/f", "\"v1\"");
  // Throttling keeps the remaining 3 MiB in flight long enough to produce several progress and
  // speed reports.
  server_.SetFaults("/f", {.method = "GET", .throttle_bytes_per_second = 400 * 1024});
  std::string target = Target("progress.7z");
  WriteFile(Host(target + ".sdlindex"), "SLICEDL:SEGMENT-DOWNLOAD(2.0)" + GoodIndex(target).dump());
  WriteFile(Host(target + ".slicedl"), TempContent(true));
  slicedl::Downloader d;
  d.set_thread_num(3);
  Reports r;
  ASSERT_EQ(Wait(Start(d, server_.Url("/f"), target, r)), slicedl::SUCCESSED);
  EXPECT_TRUE(ReadFile(Host(target)) == *data_);
  auto progress = r.Progress();
  auto speeds = r.Speeds();
  ASSERT_FALSE(progress.empty());
  ASSERT_FALSE(speeds.empty());
  // Each progress entry pairs the total size with the bytes done; the first report already counts
  // the 3 MiB the index marks as present.
  EXPECT_EQ(progress.front().first, kSize);
  EXPECT_GE(progress.front().second, kSize / 2);  // what the earlier run left counts as done
  // The present bytes were read from disk, not received in this run, so the first speed must stay
  // below that amount.
  EXPECT_LT(speeds.front(), kSize / 2);           // but was not received now
  // Progress never goes backwards across reports.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].second, progress[i - 1].second);
}

}  // namespace
