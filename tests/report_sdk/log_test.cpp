/*
 * Tests the file logger: the Start line it writes when it opens, the layout of each written line,
 * the End line it writes when it is destroyed, rotation into a .bak file once the log grows past
 * its rotate size, and that logging turned off never evaluates what is streamed into a log
 * statement. Each logger lives in its own block, so its destructor has written the End line and
 * the queued writes before the file is read back.
 */
#include "report/utils/log/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures/temp_prefix.h"

namespace fs = std::filesystem;

namespace {

// The file is read in binary mode, so each line keeps its trailing '\r'; every line check below
// expects that '\r' at the end.
std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(SdkLog, FirstAndLastLinesAndTheLineFormat) {
  fixtures::TempPrefix prefix;
  fs::path path = prefix.dir() / "tallyo_report.log";
  {
    Tallyo::Logger logger(path);
    // The level 3 call shows up as [Error], and the directory part is dropped from the file path,
    // leaving only storage.cpp. The UTF-8 bytes of the message pass through unchanged.
    logger.Write(3, "C:\\src\\report\\storage.cpp", "RequestStorage::Init", 42, 7, "db init error:\xE4\xB8\xAD");
  }
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[Info][log.cpp:Tallyo::Logger::Start@:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("] Start...\r"), std::string::npos);
  EXPECT_NE(lines[1].find(" [tid=7][Error][storage.cpp:RequestStorage::Init@:42] db init error:\xE4\xB8\xAD\r"),
            std::string::npos)
      << lines[1];
  // Each line opens with a timestamp whose fifth character is a dash.
  EXPECT_EQ(lines[1].substr(4, 1), "-");
  // The End line is exactly as long as a timestamp of this width plus " End...\r", so it carries
  // nothing but the timestamp and the marker.
  EXPECT_EQ(lines[2].size(), std::string("2026-01-01 00:00:00:000 End...\r").size());
  EXPECT_NE(lines[2].find(" End...\r"), std::string::npos);
}

TEST(SdkLog, RotatesPastEightMegabytes) {
  fixtures::TempPrefix prefix;
  fs::path path = prefix.dir() / "tallyo_report.log";
  fs::path bak = prefix.dir() / "tallyo_report.log.bak";
  std::ofstream(bak) << "old copy";
  {
    Tallyo::Logger logger(path);
    std::string chunk(1024, 'x');
    // 8 * 1024 + 16 writes of one kilobyte each put more than eight megabytes into the log, so it
    // must rotate. The .bak written beforehand is replaced by the rotated log, which is larger
    // than kRotateSize, and the live file, if one remains, is smaller than kRotateSize.
    for (int i = 0; i < 8 * 1024 + 16; ++i) logger.Write(1, "f.cpp", "F", 1, 1, chunk);
    logger.Write(1, "f.cpp", "F", 1, 1, "after");  // queued after the big batches
  }
  ASSERT_TRUE(fs::exists(bak));
  EXPECT_GT(fs::file_size(bak), Tallyo::Logger::kRotateSize);
  if (fs::exists(path)) {
    EXPECT_LT(fs::file_size(path), Tallyo::Logger::kRotateSize);
  }
}

TEST(SdkLog, OffWritesNothing) {
  Tallyo::SetLogOff();
  EXPECT_FALSE(Tallyo::LogEnabled());
  bool built = false;
  // The comma expression sets built only if the streamed operand is evaluated, so built staying
  // false shows that TLOG skips its right-hand side when logging is off.
  TLOG(3) << (built = true, "never");
  EXPECT_FALSE(built);
}

}  // namespace
