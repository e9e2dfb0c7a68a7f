#include "report/utils/tallyoutils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.h"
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
  const std::string before = utils::ReadProfileString(file_, "exe", "logid", "");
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
  EXPECT_EQ(utils::ReadProfileString(file_, "exe", "logid", ""), before);  // not written without the lock
  EXPECT_GE(std::stoll(before), 9);  // yet it covers every value given out
  ::close(fd);
  EXPECT_EQ(store.Increment(file_, "exe", "logid"), "10");  // no value is given out twice
  store.FlushCounters();
  EXPECT_EQ(utils::ReadProfileString(file_, "exe", "logid", ""), "10");

  // Once the process has let go of the shared counter, it counts in the file itself.
  store.CloseCounters();
  EXPECT_EQ(store.Increment(file_, "exe", "logid"), "11");
  EXPECT_EQ(utils::ReadProfileString(file_, "exe", "logid", ""), "11");
}

TEST_F(ProfileTest, ACounterWhoseFileCannotBeWrittenStillCounts) {
  // The file's folder is a plain file: the counter can neither lock nor write it, and must not wait.
  std::ofstream(prefix_.Host("C:\\") / "blocked") << "not a folder";
  const std::string blocked = "C:\\blocked\\test.ini";
  auto& store = utils::IniStore::Instance();
  EXPECT_EQ(store.Increment(blocked, "exe", "logid"), "1");
  EXPECT_EQ(store.Increment(blocked, "exe", "logid"), "2");
  store.CloseCounters();
  EXPECT_EQ(store.Increment(blocked, "exe", "logid"), "3");  // on its own, after its last value
}

// The counter in separate processes, through the real shared object and ini file.
class CounterProcessTest : public ProfileTest {
 protected:
  const std::string kChild = std::string(QUENLIX_TEST_BIN_DIR) + "/counter_child";

  testchild::Child Start() { return testchild::Spawn({kChild, file_, "exe"}); }
  // Has the child take `n` values and returns them in the order it got them.
  static std::vector<long long> Take(testchild::Child& child, int n) {
    const std::string ask = std::to_string(n) + "\n";
    EXPECT_EQ(::write(child.in, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    std::vector<long long> out;
    for (std::string line = child.ReadLine(); line != "ok"; line = child.ReadLine()) {
      if (line.empty()) {
        ADD_FAILURE() << "the child ended early";
        break;
      }
      out.push_back(std::stoll(line));
    }
    EXPECT_EQ(out.size(), static_cast<size_t>(n));
    return out;
  }
  std::string Stored() { return utils::ReadProfileString(file_, "exe", "logid", ""); }
};

TEST_F(CounterProcessTest, AValueTakenBeforeAKillIsNeverGivenOutAgain) {
  std::ofstream(host()) << "[exe]\r\nlogid=41\r\n";
  // Several blocks of values, none of them flushed: the child is killed while it still counts.
  auto killed = Start();
  auto given = Take(killed, 2500);
  ASSERT_EQ(given.size(), 2500u);
  EXPECT_EQ(given.front(), 42);
  killed.Kill();
  const long long last = *std::max_element(given.begin(), given.end());
  EXPECT_GE(std::stoll(Stored()), last);

  auto next = Start();
  auto after = Take(next, 3);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_GT(after.front(), last);
  EXPECT_TRUE(testchild::ExitedCleanly(next.Finish()));
  EXPECT_EQ(Stored(), std::to_string(after.back()));  // back to the exact value at exit
}

TEST_F(CounterProcessTest, ProcessesCountingAtOnceGiveOutDistinctValuesAndLeaveTheLast) {
  std::ofstream(host()) << "[exe]\r\nlogid=41\r\n";
  auto a = Start();
  auto b = Start();
  // Both ask before either answers, so that they count at the same time across reservations.
  const std::string ask = "3000\n";
  ASSERT_EQ(::write(a.in, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  ASSERT_EQ(::write(b.in, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  std::set<long long> all;
  for (auto* c : {&a, &b}) {
    int got = 0;
    for (std::string line = c->ReadLine(); line != "ok" && !line.empty(); line = c->ReadLine(), ++got) {
      EXPECT_TRUE(all.insert(std::stoll(line)).second) << line;
    }
    EXPECT_EQ(got, 3000);
  }
  EXPECT_TRUE(testchild::ExitedCleanly(a.Finish()));
  EXPECT_TRUE(testchild::ExitedCleanly(b.Finish()));
  ASSERT_EQ(all.size(), 6000u);
  EXPECT_EQ(*all.begin(), 42);
  EXPECT_EQ(*all.rbegin(), 6041);  // none skipped
  EXPECT_EQ(Stored(), "6041");
}

TEST_F(CounterProcessTest, ProcessesWaitForAHeldFileLockRatherThanGiveOutAValueTwice) {
  std::ofstream(host()) << "[exe]\r\nlogid=41\r\n";
  auto a = Start();
  auto b = Start();
  // Both count up to just below the ceiling written for the first block (1065).
  std::set<long long> all;
  for (long long v : Take(a, 1000)) all.insert(v);
  for (long long v : Take(b, 20)) all.insert(v);
  ASSERT_EQ(all.size(), 1020u);
  // Another process holds the file's lock for longer than two waits while both need a new ceiling.
  fs::path lock_path = host();
  lock_path += ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string ask = "60\n";
  ASSERT_EQ(::write(a.in, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  ASSERT_EQ(::write(b.in, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  std::this_thread::sleep_for(2 * utils::kProfileLockWait + std::chrono::milliseconds(1500));
  ::close(fd);
  for (auto* c : {&a, &b}) {
    int got = 0;
    for (std::string line = c->ReadLine(); line != "ok" && !line.empty(); line = c->ReadLine(), ++got) {
      EXPECT_TRUE(all.insert(std::stoll(line)).second) << "given out twice: " << line;
    }
    EXPECT_EQ(got, 60);
  }
  EXPECT_TRUE(testchild::ExitedCleanly(a.Finish()));
  EXPECT_TRUE(testchild::ExitedCleanly(b.Finish()));
  EXPECT_EQ(all.size(), 1140u);
  EXPECT_EQ(Stored(), std::to_string(*all.rbegin()));
}

TEST_F(CounterProcessTest, AFileSetHigherByHandIsNeverLowered) {
  // A process holds a reservation (the file holds 2091, the counter is at 1541) when the file is set
  // by hand: below that ceiling, then counting on under it; and far above, then counting on through
  // a reservation that finds the value set by hand.
  struct Case {
    long long by_hand;
    int then_take;
  } cases[] = {{2000, 100}, {100000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by_hand);
    std::ofstream(host()) << "[exe]\r\nlogid=41\r\n";
    auto child = Start();
    auto first = Take(child, 1500);
    ASSERT_EQ(first.size(), 1500u);
    ASSERT_EQ(Stored(), "2091");
    ASSERT_TRUE(utils::WriteProfileStrings(file_, "exe", {{"logid", std::to_string(c.by_hand)}}));
    auto more = Take(child, c.then_take);
    ASSERT_EQ(more.size(), static_cast<size_t>(c.then_take));
    EXPECT_EQ(more.back(), 1541 + c.then_take);
    EXPECT_TRUE(testchild::ExitedCleanly(child.Finish()));
    EXPECT_EQ(Stored(), std::to_string(std::max(c.by_hand, more.back())));
  }
}

}  // namespace
