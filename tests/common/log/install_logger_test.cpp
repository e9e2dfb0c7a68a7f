#include "common/log/install_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The logger opens once per process, so this program opens and closes it in one case only.
TEST(InstallLoggerTest, ManyThreadsEveryLineOnceInOrderWithBanners) {
  fixtures::TempPrefix prefix;
  auto& log = InstallLogger::Instance();
  QLOG("dropped before open {}", 1);
  // A regular file where the log folder belongs is replaced by the folder.
  auto folder = prefix.Host(platform::KnownFolderPath(platform::KnownFolder::kTemp) + "\\Halvern");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Quenlix") << "squatter";

  // What the platform layer finds damaged before the log opens reaches the log once it does.
  std::ofstream(prefix.dir() / "settings.json") << "{ \"services.host\": ";
  EXPECT_EQ(platform::GetSetting("services.host", "default"), "default");

  log.OpenOnce("quenlix_install", std::ios::app);
  log.OpenOnce("other", std::ios::app);  // opens once per process
  constexpr int kThreads = 8, kLines = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) QLOG("t{} n{} {}", t, i, std::string("{braces}"));
    });
  }
  for (auto& th : threads) th.join();
  const std::string path = log.host_path();
  log.Close();
  QLOG("dropped after close");

  EXPECT_EQ(path, (folder / "Quenlix" / "quenlix_install.log").string());
  auto lines = Lines(ReadAll(path));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], std::string(65, '='));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\.\d+\] log start)")))
      << lines[3];
  EXPECT_EQ(lines.back(), std::string(65, '='));
  EXPECT_TRUE(lines[lines.size() - 2].ends_with("] log end")) << lines[lines.size() - 2];

  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(.*\]\[platform\]: settings file .*settings\.json is not used: .*parse error.*)")))
      << lines[4];

  const std::regex line_re(
      R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(\d+)\.(\d+)\]\[operator\(\)\]: t(\d) n(\d+) \{braces\})");
  std::vector<int> next(kThreads, 0);
  int body = 0;
  for (size_t i = 5; i + 2 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line_re)) << lines[i];
    EXPECT_EQ(std::stoul(m[2]), static_cast<unsigned long>(getpid()));
    int t = std::stoi(m[3]), n = std::stoi(m[4]);
    ASSERT_EQ(n, next[t]) << "thread " << t << " out of order";
    ++next[t];
    ++body;
  }
  EXPECT_EQ(body, kThreads * kLines);
  EXPECT_EQ(ReadAll(path).find("dropped"), std::string::npos);
}

TEST(InstallLoggerTest, TimestampShape) {
  auto ts = FormatLogTimestamp();
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )"))) << ts;
}

}  // namespace
