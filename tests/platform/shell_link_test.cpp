// Shell links: what the layer writes is read back by its own reader and by lnkinfo, an independent
// reader of the format; the reader takes links of the other layout (ANSI strings, an item list, a short
// LinkInfo header) and refuses malformed files without reading outside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/lnkinfo.h"
#include "fixtures/temp_prefix.h"
#include "platform/file.h"
#include "platform/shell_link.h"

namespace {

namespace fs = std::filesystem;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

TEST(ShellLinkTest, WrittenLinksReadBackByBothReaders) {
  fixtures::TempPrefix prefix;
  const struct {
    const char* name;
    platform::ShellLink link;
  } cases[] = {
      {"plain.lnk", {"C:\\Program Files\\Halvern\\Quenlix\\Application\\QuenlixLauncher.exe", "",
                     "--from \"2\" --launch-proc-name \"QuenlixStore.exe\" ", "", 0}},
      {"HalvernPomaro-畅玩手机软件游戏.lnk",
       {"D:\\游戏\\Quenlix 应用\\QuenlixLauncher.exe", "说明：启动", "--from \"4\" --name \"畅玩\" ",
        "D:\\游戏\\图标.ico", 3}},
      {"Pomaro：Larkspur.lnk", {"C:\\a.exe", "", "", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("C:\\Users\\Public\\Desktop\\") + c.name;
    ASSERT_EQ(platform::CreateFolders("C:\\Users\\Public\\Desktop"), 0u);
    ASSERT_EQ(platform::SaveShellLink(path, c.link), 0u);

    const auto mine = platform::LoadShellLink(path);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->target, c.link.target);
    EXPECT_EQ(mine->description, c.link.description);
    EXPECT_EQ(mine->arguments, c.link.arguments);
    EXPECT_EQ(mine->icon_location, c.link.icon_location);
    EXPECT_EQ(mine->icon_index, c.link.icon_index);

    const auto theirs = fixtures::LnkInfo(prefix.Host(path));
    ASSERT_TRUE(theirs) << "lnkinfo refused the file";
    EXPECT_EQ(theirs->at("Local path"), c.link.target);
    EXPECT_EQ(theirs->at("Icon index"), std::to_string(c.link.icon_index));
    // Empty strings are left out of the file, as the shell does.
    const std::pair<const char*, std::string> strings[] = {{"Description", c.link.description},
                                                           {"Command line arguments", c.link.arguments},
                                                           {"Icon location", c.link.icon_location}};
    for (const auto& [key, value] : strings) {
      if (value.empty()) {
        EXPECT_EQ(theirs->count(key), 0u) << key;
      } else {
        EXPECT_EQ(theirs->count(key) ? theirs->at(key) : "(none)", value) << key;
      }
    }
  }
}

// A link in the layout older writers use: 8-bit strings, a target item list, a LinkInfo header without
// the Unicode offsets, relative path and working folder strings.
std::string AnsiLink() {
  std::string out;
  Put32(out, 0x4C);
  const uint8_t clsid[] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  out.append(reinterpret_cast<const char*>(clsid), sizeof clsid);
  Put32(out, 0x01 | 0x02 | 0x08 | 0x10 | 0x20);  // item list, LinkInfo, relative path, working folder, arguments
  Put32(out, 0x20);
  out.append(8 * 3 + 4, '\0');
  Put32(out, 0);  // icon index
  Put32(out, 1);  // show normal
  out.append(2 + 2 + 4 + 4, '\0');
  // Item list: one item of 6 bytes, then the terminator.
  Put16(out, 8);
  Put16(out, 6);
  out.append("\x1f\x50", 2);
  out.append("\x00\x00", 2);
  Put16(out, 0);
  // LinkInfo with a 0x1C header.
  const std::string base = "C:\\Quenlix\\QuenlixLauncher.exe";
  const uint32_t volume = 0x1C;
  const uint32_t base_offset = volume + 0x11;
  const uint32_t suffix_offset = base_offset + static_cast<uint32_t>(base.size()) + 1;
  Put32(out, suffix_offset + 1);
  Put32(out, 0x1C);
  Put32(out, 1);
  Put32(out, volume);
  Put32(out, base_offset);
  Put32(out, 0);
  Put32(out, suffix_offset);
  Put32(out, 0x11);
  Put32(out, 3);
  Put32(out, 0x1234);
  Put32(out, 0x10);
  out.push_back('\0');
  out += base;
  out.push_back('\0');
  out.push_back('\0');
  for (const std::string s : {".\\QuenlixLauncher.exe", "C:\\Quenlix", "--from \"2\""}) {
    Put16(out, static_cast<uint16_t>(s.size()));
    out += s;
  }
  Put32(out, 0);
  return out;
}

TEST(ShellLinkTest, ReadsTheOtherLayout) {
  fixtures::TempPrefix prefix;
  const std::string data = AnsiLink();
  const auto link = platform::DecodeShellLink(data);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target, "C:\\Quenlix\\QuenlixLauncher.exe");
  EXPECT_EQ(link->arguments, "--from \"2\"");
  EXPECT_EQ(link->description, "");
  // The hand-made file is a link for the independent reader too.
  ASSERT_EQ(platform::WriteFileAtomic("C:\\old.lnk", data, platform::FileSync::kNone), 0u);
  const auto theirs = fixtures::LnkInfo(prefix.Host("C:\\old.lnk"));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->at("Local path"), link->target);
  EXPECT_EQ(theirs->at("Command line arguments"), link->arguments);
}

TEST(ShellLinkTest, MalformedFilesAreNoLinks) {
  const std::string good = platform::EncodeShellLink({"C:\\Quenlix\\中文\\a.exe", "d", "--x", "C:\\i.ico", 0});
  ASSERT_TRUE(platform::DecodeShellLink(good));
  // Every cut before the terminal block loses a part that the flags promise.
  for (size_t n = 0; n + 4 < good.size(); ++n) {
    EXPECT_FALSE(platform::DecodeShellLink(std::string_view(good).substr(0, n))) << n;
  }
  // Sizes and offsets that point outside the file or the block, in both layouts.
  const std::string ansi = AnsiLink();
  const size_t info = 0x4C + 10;  // after the item list
  const struct {
    const std::string* base;
    size_t at;
    uint32_t value;
  } corrupt[] = {
      {&good, 0x4C, 0xFFFFFFF0},       // LinkInfo size past the end
      {&good, 0x4C + 4, 0x30000},      // header larger than the block
      {&good, 0x4C + 4, 4},            // header smaller than any header
      {&good, 0x4C + 0x1C, 0x7FFFFFFF},  // Unicode base path offset
      {&good, 0x4C + 0x20, 0xFFFFFFFF},  // Unicode suffix offset
      {&ansi, 0x4C, 0xFFFF},             // item list size
      {&ansi, info + 0x10, 0x10000},     // base path offset
      {&ansi, info + 0x18, 0xFFFFFFFF},  // suffix offset
  };
  for (const auto& c : corrupt) {
    std::string bad = *c.base;
    std::string value;
    if (c.at == 0x4C && c.base == &ansi) {
      Put16(value, static_cast<uint16_t>(c.value));
    } else {
      Put32(value, c.value);
    }
    bad.replace(c.at, value.size(), value);
    EXPECT_FALSE(platform::DecodeShellLink(bad)) << c.at;
  }
  // A string count that runs past the end: the icon location's, the last string.
  std::string long_count = good;
  const size_t icon_count = good.size() - 4 - 2 * std::string("C:\\i.ico").size() - 2;
  long_count.replace(icon_count, 2, std::string("\xFF\x7F", 2));
  EXPECT_FALSE(platform::DecodeShellLink(long_count));
  EXPECT_FALSE(platform::DecodeShellLink("not a link at all, but long enough to hold a header of a link file......"));
}

}  // namespace
