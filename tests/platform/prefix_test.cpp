#include "platform/prefix.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/temp_prefix.h"

namespace fs = std::filesystem;

namespace {

// FNV-1a 64 with the published offset basis and prime, written out here to pin the folder names.
std::string Fnv1a64Hex(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

class PrefixTest : public ::testing::Test {
 protected:
  fixtures::TempPrefix prefix_;
};

TEST_F(PrefixTest, NewPrefixHasDrivesAndKnownFolders) {
  EXPECT_TRUE(fs::is_directory(prefix_.dir() / "drive_c"));
  EXPECT_TRUE(fs::is_symlink(prefix_.dir() / "dosdevices" / "c:"));
  for (auto f : {platform::KnownFolder::kProgramFiles, platform::KnownFolder::kTemp,
                 platform::KnownFolder::kDesktop, platform::KnownFolder::kPrograms,
                 platform::KnownFolder::kCommonPrograms, platform::KnownFolder::kProgramData}) {
    auto host = platform::ToHostPath(platform::KnownFolderPath(f));
    ASSERT_TRUE(host) << platform::KnownFolderPath(f);
    EXPECT_TRUE(fs::is_directory(*host)) << *host;
  }
}

TEST_F(PrefixTest, WindowsPathForms) {
  const fs::path c = prefix_.dir() / "dosdevices" / "c:";
  struct Case {
    const char* in;
    std::optional<fs::path> out;
  } cases[] = {
      {"C:\\Program Files\\Quenlix", c / "Program Files" / "Quenlix"},
      {"c:/Program Files/Quenlix/", c / "Program Files" / "Quenlix"},
      {"\\\\?\\C:\\Windows\\System32", c / "Windows" / "System32"},
      {"\\\\.\\C:\\Windows", c / "Windows"},
      {"\\Windows", c / "Windows"},
      {"C:\\", c},
      {"C:", c},
      {"C:\\a\\.\\b\\..\\c", c / "a" / "c"},
      {"C:\\..\\..\\etc\\passwd", c / "etc" / "passwd"},  // ".." stays on the drive
      {"\\\\server\\share\\x", prefix_.dir() / "dosdevices" / "unc" / "server" / "share" / "x"},
      {"\\\\?\\UNC\\server\\share\\x", prefix_.dir() / "dosdevices" / "unc" / "server" / "share" / "x"},
      {"relative\\path", std::nullopt},
      {"C:relative", std::nullopt},
      {"", std::nullopt},
      {"\\\\server", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = platform::ToHostPath(tc.in);
    EXPECT_EQ(got, tc.out) << tc.in;
  }
}

TEST_F(PrefixTest, ComponentsMatchWithoutCase) {
  auto host = platform::ToHostPath("c:\\PROGRAM FILES\\x");
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, prefix_.dir() / "dosdevices" / "c:" / "Program Files" / "x");
}

TEST_F(PrefixTest, FurtherDrivesAreLinks) {
  fs::path d = prefix_.dir() / "disk-d";
  fs::create_directories(d / "data");
  fs::create_directory_symlink(d, prefix_.dir() / "dosdevices" / "d:");
  auto host = platform::ToHostPath("D:\\data\\f.txt");
  ASSERT_TRUE(host);
  std::ofstream(*host) << "x";
  EXPECT_TRUE(fs::exists(d / "data" / "f.txt"));
  EXPECT_EQ(platform::ToWindowsPath(d / "data" / "f.txt"), std::optional<std::string>("D:\\data\\f.txt"));
  EXPECT_EQ(platform::ToWindowsPath(prefix_.dir() / "drive_c" / "Windows"),
            std::optional<std::string>("C:\\Windows"));
  EXPECT_EQ(platform::ToWindowsPath("/"), std::optional<std::string>("Z:\\"));
  EXPECT_EQ(platform::ToWindowsPath("/usr/bin"), std::optional<std::string>("Z:\\usr\\bin"));
  EXPECT_EQ(platform::ToHostPath("Z:\\usr\\bin"), std::optional<fs::path>("/usr/bin"));
}

TEST_F(PrefixTest, Normalize) {
  EXPECT_EQ(platform::NormalizeWindowsPath("c:/a//b/./c/../"), "C:\\a\\b");
  EXPECT_EQ(platform::NormalizeWindowsPath("\\\\?\\d:\\x"), "D:\\x");
  EXPECT_EQ(platform::NormalizeWindowsPath("c:"), "C:\\");
  EXPECT_EQ(platform::NormalizeWindowsPath("rel\\x"), "rel\\x");
  EXPECT_EQ(platform::JoinWindowsPath("C:\\a\\", "\\b"), "C:\\a\\b");
  EXPECT_EQ(platform::JoinWindowsPath("C:\\a", "b"), "C:\\a\\b");
}

TEST_F(PrefixTest, Settings) {
  EXPECT_EQ(platform::GetSetting("missing"), std::nullopt);
  EXPECT_EQ(platform::GetSetting("missing", "dflt"), "dflt");
  ASSERT_TRUE(platform::SetSetting("report.port", "7001"));
  EXPECT_EQ(platform::GetSettingInt("report.port", 1), 7001);
  std::ofstream(prefix_.dir() / "settings.json") << R"({"n": 5, "b": true, "s": "x", "bad": [1]})";
  EXPECT_EQ(platform::GetSettingInt("n", 0), 5);
  EXPECT_EQ(platform::GetSetting("b"), std::optional<std::string>("1"));
  EXPECT_EQ(platform::GetSetting("bad"), std::nullopt);
  EXPECT_EQ(platform::GetSettingInt("s", 9), 9);
  std::ofstream(prefix_.dir() / "settings.json") << "{ not json";
  EXPECT_EQ(platform::GetSetting("n"), std::nullopt);
}

TEST_F(PrefixTest, ObjectNamesMapToDistinctFiles) {
  auto g = platform::ObjectPath("Global\\Quenlix_Mutex");
  auto l = platform::ObjectPath("Local\\Quenlix_Mutex");
  auto bare = platform::ObjectPath("Quenlix_Mutex");
  EXPECT_EQ(g.parent_path().filename(), "global");
  EXPECT_EQ(l, bare);
  EXPECT_NE(g, l);
  EXPECT_NE(platform::ObjectPath("a/b"), platform::ObjectPath("a%2Fb"));
  EXPECT_NE(platform::ObjectPath("x"), platform::ObjectPath("X"));  // names keep their case
  EXPECT_EQ(platform::ObjectPath("Global\\..").filename().string().find('/'), std::string::npos);
  EXPECT_TRUE(fs::is_directory(g.parent_path()));
  EXPECT_EQ(g.parent_path().parent_path(), platform::ObjectDir());
}

// Object folders and long object names are named by the standard FNV-1a hash, so that any program that
// knows the prefix path finds the same folder.
TEST_F(PrefixTest, ObjectFolderIsNamedByTheStandardHashOfThePrefix) {
  ASSERT_EQ(Fnv1a64Hex(""), "cbf29ce484222325");  // published test vectors
  ASSERT_EQ(Fnv1a64Hex("a"), "af63dc4c8601ec8c");
  ASSERT_EQ(Fnv1a64Hex("foobar"), "85944171f73967e8");
  EXPECT_EQ(platform::ObjectDir().filename().string(), "quenlix-" + Fnv1a64Hex(platform::PrefixDir().string()));
  const std::string long_name(300, 'n');
  EXPECT_EQ(platform::ObjectPath(long_name).filename().string(), std::string(200, 'n') + "~" + Fnv1a64Hex(long_name));
}

}  // namespace
