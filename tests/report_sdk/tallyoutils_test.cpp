#include "report/utils/tallyoutils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Utf8, StringKeepsOnlyWellFormedTextAndCountsCodePoints) {
  utils::Utf8String s;
  s = std::string_view("a\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(s.length(), 3u);
  EXPECT_THROW(s = std::string_view("\xC0\x80"), std::invalid_argument);
  EXPECT_EQ(s.length(), 3u);  // the old value stays
}

TEST(Utf8, EnsureUtf8RepairsAnsiTextAndMarksTheRest) {
  fixtures::TempPrefix prefix;
  EXPECT_EQ(utils::EnsureUtf8(""), "");
  EXPECT_EQ(utils::EnsureUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // The machine's ANSI code page is UTF-8: stray bytes become U+FFFD while the result fits twice the
  // text's length plus two bytes.
  EXPECT_EQ(utils::EnsureUtf8("ab\xFF"), "ab\xEF\xBF\xBD");
  EXPECT_EQ(utils::EnsureUtf8("\xFF\xFE\xFD"), "Invalid UTF-8 String");

  // A double-byte code page: two bytes that form one character there.
  platform::SetSetting("system.ansi_code_page", "936");
  EXPECT_EQ(utils::EnsureUtf8("\xD6\xD0"), "\xE4\xB8\xAD");
  EXPECT_EQ(utils::EnsureUtf8("\xD6"), "Invalid UTF-8 String");  // a lead byte cut short
  ReportParams dest{{"a", "1"}};
  utils::MergeParams(dest, {{"a", "\xD6\xD0"}, {"b", "2"}}, true);
  EXPECT_EQ(dest, (ReportParams{{"a", "\xE4\xB8\xAD"}, {"b", "2"}}));
  utils::MergeParams(dest, {{"c", "\xD6\xD0"}}, false);
  EXPECT_EQ(dest["c"], "\xD6\xD0");
}

TEST(Paths, NormalizeAndCreate) {
  fixtures::TempPrefix prefix;
  std::string p = "C:/a//b\\\\\\c/";
  utils::NormalizeSlashes(p);
  EXPECT_EQ(p, "C:\\a\\b\\c\\");

  EXPECT_FALSE(utils::CreateDirectories("\\\\server\\share\\x"));
  EXPECT_FALSE(utils::CreateDirectories("\\x"));
  ASSERT_TRUE(utils::CreateDirectories("C:/One//Two\\Three"));
  EXPECT_TRUE(fs::is_directory(prefix.Host("C:\\One\\Two\\Three")));
  ASSERT_TRUE(utils::CreateFileDirectory("C:\\One\\Four\\file.ini"));
  EXPECT_TRUE(fs::is_directory(prefix.Host("C:\\One\\Four")));
  // A file where a folder must be.
  std::ofstream(prefix.Host("C:\\One") / "blocker") << "x";
  EXPECT_FALSE(utils::CreateDirectories("C:\\One\\blocker\\sub"));
}

class ProfileTest : public ::testing::Test {
 protected:
  fixtures::TempPrefix prefix_;
  std::string file_ = "C:\\cfg\\test.ini";
  fs::path host() { return prefix_.Host("C:\\cfg") / "test.ini"; }
  void SetUp() override { ASSERT_TRUE(utils::CreateFileDirectory(file_)); }
};

TEST_F(ProfileTest, ReadsWithTheProfileRules) {
  std::ofstream(host()) << "; comment\r\n[Other]\r\nkey=wrong\r\n[MySection]\r\n  KEY  =  \"quoted value\"  \r\n"
                        << "long=" << std::string(300, 'x') << "\r\n";
  EXPECT_EQ(utils::ReadProfileString(file_, "mysection", "key", "d"), "quoted value");
  EXPECT_EQ(utils::ReadProfileString(file_, "MySection", "long", "d").size(), 259u);
  EXPECT_EQ(utils::ReadProfileString(file_, "MySection", "missing", "d"), "d");
  EXPECT_EQ(utils::ReadProfileString("C:\\cfg\\none.ini", "s", "k", "fallback"), "fallback");
}

TEST_F(ProfileTest, WritesReplaceAppendAndKeepTheRest) {
  std::ofstream(host()) << "; keep me\r\n[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n";
  ASSERT_TRUE(utils::WriteProfileStrings(file_, "a", {{"X", "10"}, {"w", "4"}}));
  ASSERT_TRUE(utils::WriteProfileStrings(file_, "C", {{"k", "v"}}));
  EXPECT_EQ(ReadFile(host()), "; keep me\r\n[A]\r\nX=10\r\ny=2\r\nw=4\r\n\r\n[B]\r\nz=3\r\n[C]\r\nk=v\r\n");
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : fs::directory_iterator(host().parent_path())) files += e.path().extension() != ".lock";
  EXPECT_EQ(files, 1);
}

TEST_F(ProfileTest, StoreFlushWritesOnlyChangedValues) {
  std::ofstream(host()) << "[S]\r\na=1\r\nb=2\r\n";
  auto& store = utils::IniStore::Instance();
  EXPECT_EQ(store.Get(file_, "S", "a", "0"), "1");
  EXPECT_EQ(store.Get(file_, "S", "b", "0"), "2");
  // Another process changes b; this one changes a only.
  ASSERT_TRUE(utils::WriteProfileStrings(file_, "S", {{"b", "20"}}));
  store.Set(file_, "S", "a", "5");
  store.Flush();
  EXPECT_EQ(utils::ReadProfileString(file_, "S", "a", ""), "5");
  EXPECT_EQ(utils::ReadProfileString(file_, "S", "b", ""), "20");
}

TEST_F(ProfileTest, CounterGoesOnFromTheFileAndReachesItByFlush) {
  std::ofstream(host()) << "[exe]\r\nlogid=41\r\n[bad]\r\nlogid=abc\r\n";
  auto& store = utils::IniStore::Instance();
  EXPECT_EQ(store.Increment(file_, "exe", "logid"), "42");
  EXPECT_EQ(store.Increment(file_, "bad", "logid"), "1");  // no number reads as 0

  std::vector<std::thread> threads;
  std::mutex m;
  std::set<std::string> seen;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto v = store.Increment(file_, "exe", "logid");
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(seen.insert(v).second) << v;
      }
    });
  }
  for (auto& t : threads) t.join();
  store.FlushCounters();
  EXPECT_EQ(utils::ReadProfileString(file_, "exe", "logid", ""), "142");
  EXPECT_EQ(utils::ReadProfileString(file_, "bad", "logid", ""), "1");

  // The file never goes back: a higher value written meanwhile stays, and counting goes on past it.
  ASSERT_TRUE(utils::WriteProfileStrings(file_, "exe", {{"logid", "500"}}));
  EXPECT_EQ(store.Increment(file_, "exe", "logid"), "143");
  store.FlushCounters();
  EXPECT_EQ(utils::ReadProfileString(file_, "exe", "logid", ""), "500");
}

TEST_F(ProfileTest, AHeldFileLockDelaysOnlyTheFileWrite) {
  std::ofstream(host()) << "[exe]\r\nlogid=7\r\n";
  auto& store = utils::IniStore::Instance();
  EXPECT_EQ(store.Increment(file_, "exe", "logid"), "8");
  // Another process holds the file's lock and does not let go.
  fs::path lock_path = host();
  lock_path += ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store.Increment(file_, "exe", "logid"), "9");
  store.FlushCounters();
  EXPECT_LT(std::chrono::steady_clock::now() - start, utils::kProfileLockWait + std::chrono::seconds(5));
  EXPECT_EQ(utils::ReadProfileString(file_, "exe", "logid", ""), "7");  // not written without the lock
  ::close(fd);
  EXPECT_EQ(store.Increment(file_, "exe", "logid"), "10");  // no value is given out twice
  store.FlushCounters();
  EXPECT_EQ(utils::ReadProfileString(file_, "exe", "logid", ""), "10");

  // Once the process has let go of the shared counter, it counts in the file itself.
  store.CloseCounters();
  EXPECT_EQ(store.Increment(file_, "exe", "logid"), "11");
  EXPECT_EQ(utils::ReadProfileString(file_, "exe", "logid", ""), "11");
}

}  // namespace
