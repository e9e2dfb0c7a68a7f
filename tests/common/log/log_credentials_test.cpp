// The log file never holds the user information of a URL, whoever logs it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/log/install_logger.h"
#include "fixtures/temp_prefix.h"

namespace {

TEST(InstallLoggerTest, UrlsAreWrittenWithoutTheirUserInformation) {
  fixtures::TempPrefix prefix;
  auto& log = InstallLogger::Instance();
  log.OpenOnce("quenlix_install", std::ios::app);
  QLOG("download of {} to {} starts", "https://user:secret@127.0.0.1:4443/files/QuenlixStore.7z", "C:\\x.7z");
  QLOG("self update body: {}", R"({"download_url":"https:\/\/joe:pa55@cdn.example\/QuenlixInstaller.exe"})");
  const std::string path = log.host_path();
  log.Close();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("secret"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("pa55"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("https://127.0.0.1:4443/files/QuenlixStore.7z to C:\\x.7z starts"), std::string::npos);
  EXPECT_NE(text.str().find(R"(https:\/\/cdn.example\/QuenlixInstaller.exe)"), std::string::npos);
}

}  // namespace
