/*
 * Tests the singleton that, once given an executable path, names one product instance's registry
 * keys, data folders and install paths. Each test calls Init, which resets the singleton before
 * initialising it, so no earlier test's state carries over. Files are planted through a temporary
 * prefix that maps Windows paths to host paths. When a dist_nb.dll is planted in the install tree,
 * the instance is multi-instance and its keys and folders get a suffix: the uppercase MD5 of the
 * lowercased install root, which UpperMd5OfUtf16Le computes on its own to check it. Other tests
 * pin which hive wins for each value, module folder lookup, and folders made on request.
 */
#include "common/product/multi_inst.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "common/registry_util.h"
#include "common/string_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Hashes the text as UTF-16LE code units and returns 32 uppercase hex digits. For example "d:"
// becomes the 4 bytes 64 00 3A 00 before hashing, and a character outside the BMP contributes its
// two surrogate units.
std::string UpperMd5OfUtf16Le(const std::string& utf8) {
  std::u16string w = Utf8ToWide(utf8);
  std::string bytes;
  for (char16_t c : w) {
    // Writing the low byte first gives little-endian bytes whatever the host's byte order is.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  unsigned char d[16];
  unsigned len = 0;
  // EVP_Digest writes the digest length into len (16 for MD5), and the loop below uses that value
  // rather than a fixed count.
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    // "%02X" keeps the leading zero, so byte 0x0A gives "0A". Three bytes hold the two digits and
    // the terminator.
    std::snprintf(b, sizeof b, "%02X", d[i]);
    out += b;
  }
  return out;
}

class MultiInstTest : public ::testing::Test {
 protected:
  // Every call returns the same singleton, so calling Init again re-targets references taken
  // earlier, such as mi in SingleInstanceLayout.
  MultiInst& Init(const std::string& exe) {
    auto& mi = MultiInst::Instance();
    mi.ResetForTesting();
    mi.InitForExecutable("Quenlix", exe);
    return mi;
  }
  // Creates the parent folders and writes one byte, so the file exists at the host path for this
  // Windows path.
  void Touch(const std::string& windows_path) {
    auto p = prefix_.Host(windows_path);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // Roaming application data folder, which every expected user data folder starts with.
  const std::string kRoaming = KnownFolderPath(KnownFolder::kRoamingAppData);
  fixtures::TempPrefix prefix_;
};

TEST_F(MultiInstTest, SingleInstanceLayout) {
  auto& mi = Init("C:\\Downloads\\installer.exe");
  // No dist_nb.dll exists anywhere, so the instance is the single one with unsuffixed keys.
  EXPECT_FALSE(mi.multi_instance());
  EXPECT_EQ(mi.base_key(), "SOFTWARE\\Halvern\\Quenlix");
  EXPECT_EQ(mi.user_data_folder(), kRoaming + "\\Halvern\\Quenlix");
  EXPECT_EQ(mi.GetInstallPath(false), "C:\\Program Files\\Halvern\\Quenlix");  // not the executable's folder
  EXPECT_EQ(mi.GetRegistryKey(kModuleData), "SOFTWARE\\Halvern\\Quenlix");
  EXPECT_EQ(mi.GetRegistryKey(kModuleApplication), "SOFTWARE\\Halvern\\Quenlix\\Quenlix");
  // The box module's key sits outside the base key, so this key is the same for every instance
  // (see the multi-instance test).
  EXPECT_EQ(mi.GetRegistryKey(kModuleBox), "SOFTWARE\\QuenlixBox");
  EXPECT_EQ(mi.GetRegistryKey(kModuleKeltLaunch), "SOFTWARE\\Halvern\\Quenlix\\RedudiZevezIvovaro");
  EXPECT_EQ(mi.GetRegistryKey(kModuleAiAssistant), "SOFTWARE\\Halvern\\Quenlix\\AiMuffle");
  EXPECT_EQ(mi.GetEnvKey(), "SOFTWARE\\Halvern\\Quenlix\\Env");
  EXPECT_EQ(mi.GetStoreSettingsKey(), "SOFTWARE\\Halvern\\Quenlix\\Settings\\QuenlixStore");
  // Data and KeltLaunch modules have no version folder, so the result is empty text rather than a
  // path.
  EXPECT_EQ(mi.GetModuleVersionDir(kModuleData, false), "");
  EXPECT_EQ(mi.GetModuleVersionDir(kModuleKeltLaunch, false), "");
  // With no Version value stored, the main version falls back to 1.0.0.0.
  EXPECT_EQ(mi.GetModuleVersionDir(kModuleApplication, false), "C:\\Program Files\\Halvern\\Quenlix\\Application\\1.0.0.0");
  EXPECT_EQ(mi.GetDataSubdir(kDataDb, false), kRoaming + "\\Halvern\\Quenlix\\db");
  // kDataSelf gives the data folder itself, with a trailing separator.
  EXPECT_EQ(mi.GetDataSubdir(kDataSelf, false), kRoaming + "\\Halvern\\Quenlix\\");

  // An InstallPath value under the machine base key overrides the Program Files default, once the
  // singleton is initialised again.
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, mi.base_key(), "InstallPath", "D:\\Q"));
  EXPECT_EQ(Init("C:\\x\\installer.exe").GetInstallPath(false), "D:\\Q");
}

TEST_F(MultiInstTest, MultiInstanceSuffixFromTheInstallRoot) {
  Touch("D:\\Apps\\Q\\Application\\3.1.0.5\\dist_nb.dll");
  Touch("D:\\Apps\\Q\\Application\\dist_nb.dll");
  Touch("D:\\Apps\\Q\\dist_nb.dll");
  const std::string suffix = UpperMd5OfUtf16Le("d:\\apps\\q");
  // All four executables, one of them written in mixed case, lie at different depths below the
  // same root. Each must yield the same suffix.
  for (const char* exe : {"D:\\Apps\\Q\\Application\\3.1.0.5\\Quenlix.exe", "d:\\APPS\\q\\Application\\3.1.0.5\\x.exe",
                          "D:\\Apps\\Q\\Application\\installer.exe", "D:\\Apps\\Q\\installer.exe"}) {
    SCOPED_TRACE(exe);
    auto& mi = Init(exe);
    EXPECT_TRUE(mi.multi_instance());
    EXPECT_EQ(mi.base_key(), "SOFTWARE\\Halvern\\Quenlix_" + suffix);
    EXPECT_EQ(mi.user_data_folder(), kRoaming + "\\Halvern\\Quenlix_" + suffix);
    EXPECT_EQ(mi.GetRegistryKey(kModuleBox), "SOFTWARE\\QuenlixBox");  // shared by every instance
  }
  EXPECT_EQ(InstallRootFromExeDir("\\\\?\\D:\\Apps\\Q\\Application\\3.1.0.5"), "D:\\Apps\\Q");
}

// The root is hashed exactly as another program of the product derives it, so it keeps to the letter:
// the lexically normal form, a trailing separator kept, "Application" dropped with the separators before
// it (a root at a drive's top is then the drive alone).
TEST_F(MultiInstTest, InstallRootKeepsToTheLexicallyNormalForm) {
  struct Case {
    const char* exe_dir;
    const char* root;
  } cases[] = {
      {R"(D:\Apps\Q\Application\3.1.0.5)", R"(D:\Apps\Q)"},
      {R"(D:\Apps\Q\application\3.1.0.5)", R"(D:\Apps\Q)"},
      {R"(D:\Apps\Q\Application)", R"(D:\Apps\Q)"},
      {R"(D:\Apps\Q\\Application)", R"(D:\Apps\Q)"},
      {R"(D:\Apps\Q)", R"(D:\Apps\Q)"},
      {R"(D:\Apps\Q\)", R"(D:\Apps\Q\)"},
      {R"(D:\Apps\Q\Application\)", R"(D:\Apps\Q\Application\)"},
      {R"(D:\Application\3.1.0.5)", R"(D:)"},
      {R"(D:\Application)", R"(D:)"},
      {R"(D:\3.1.0.5)", R"(D:\)"},
      {R"(D:\)", R"(D:\)"},
      {R"(D:/Apps//Q/./R/../S)", R"(D:\Apps\Q\S)"},
      {R"(D:\Apps\Q\..)", R"(D:\Apps\)"},
      {R"(\\?\D:\Application)", R"(D:)"},
      {R"(\\server\share\Q\Application\3.1.0.5)", R"(\\server\share\Q)"},
  };
  // Some cases to note: "D:\Apps\Q\Application\" keeps "Application" because a trailing separator
  // follows it. "D:\Apps\Q\.." normalises to "D:\Apps\". Forward slashes, "." and ".." are
  // resolved. "Application" is matched in any letter case.
  for (const auto& c : cases) EXPECT_EQ(InstallRootFromExeDir(c.exe_dir), c.root) << c.exe_dir;

  // Run from the drive's top, the instance is named by "d:".
  Touch("D:\\Application\\3.1.0.5\\dist_nb.dll");
  // The root here is "D:", so the expected suffix is the hash of the lowercased "d:".
  EXPECT_EQ(Init("D:\\Application\\3.1.0.5\\Quenlix.exe").base_key(),
            "SOFTWARE\\Halvern\\Quenlix_" + UpperMd5OfUtf16Le("d:"));
}

TEST_F(MultiInstTest, VersionsAndValuesPrecedence) {
  auto& mi = Init("C:\\Downloads\\installer.exe");
  const std::string base = mi.base_key();
  // With nothing stored in either hive, the main version is 1.0.0.0.
  EXPECT_EQ(mi.GetMainVersion(), "1.0.0.0");
  WriteRegistryString(HKEY_CURRENT_USER, base, "Version", "1.0.0.0");
  WriteRegistryString(HKEY_LOCAL_MACHINE, base, "Version", "3.0.0.1");
  EXPECT_EQ(mi.GetMainVersion(), "3.0.0.1");
  WriteRegistryString(HKEY_CURRENT_USER, base, "Version", "3.0.0.2");
  EXPECT_EQ(mi.GetMainVersion(), "3.0.0.2");

  // 2000 is the channel id when no usable value is stored.
  EXPECT_EQ(mi.GetChannelId(), 2000u);
  uint32_t dword = 77;
  ScopedHKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, base, 0, "", 0, KEY_ALL_ACCESS, nullptr, key.receive(), nullptr), 0);
  ASSERT_EQ(RegSetValueEx(key.get(), "ChannelId", 0, REG_DWORD, &dword, 4), 0);
  EXPECT_EQ(mi.GetChannelId(), 2000u);  // a DWORD is not the product's number
  // 0x1'0000'0007 is 4294967303, which needs more than 32 bits. It must come back whole, not cut
  // to 7.
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base, "ChannelId", 0x1'0000'0007LL);
  EXPECT_EQ(mi.GetChannelId(), 0x1'0000'0007ULL);  // all 64 bits

  WriteRegistryQword(HKEY_CURRENT_USER, base, "api_debug_mode", 1);
  EXPECT_FALSE(mi.IsApiDebugMode());  // per-user values do not steer the run
  // Only exactly 1 turns debug mode on. A value of 2 does not.
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base, "api_debug_mode", 2);
  EXPECT_FALSE(mi.IsApiDebugMode());
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base, "api_debug_mode", 1);
  EXPECT_TRUE(mi.IsApiDebugMode());

  // -1 means no client type is stored yet.
  EXPECT_EQ(GetClientType(), -1);
  EXPECT_TRUE(SetClientType(7));
  EXPECT_EQ(GetClientType(), 7);

  WriteRegistryString(HKEY_LOCAL_MACHINE, mi.GetEnvKey(), "VPoDioa", "DEFAULT_VALUE");
  WriteRegistryString(HKEY_CURRENT_USER, mi.GetEnvKey(), "VPoDioa", "abc");
  // For id 2 the per-user text wins over the machine text. Ids 1 and 9 give empty text with these
  // values stored.
  EXPECT_EQ(ReadEnvValue(2), "abc");
  EXPECT_EQ(ReadEnvValue(1), "");
  EXPECT_EQ(ReadEnvValue(9), "");
}

TEST_F(MultiInstTest, ModuleFoldersAndStoreDetection) {
  auto& mi = Init("C:\\Downloads\\installer.exe");
  const std::string app = "C:\\Program Files\\Halvern\\Quenlix\\Application";
  // With no recorded application version, the box module folder is its default under Program
  // Files.
  EXPECT_EQ(mi.GetModuleDir(kModuleBox, false), "C:\\Program Files\\QuenlixBox");
  WriteRegistryString(HKEY_LOCAL_MACHINE, mi.GetRegistryKey(kModuleApplication), "Version", "3.1.0.5");
  Touch(app + "\\3.1.0.5\\QuenlixBox\\QuillSVC.exe");
  EXPECT_EQ(mi.GetModuleDir(kModuleBox, false), app + "\\3.1.0.5\\QuenlixBox");

  EXPECT_FALSE(mi.IsMainProgramInstalled());
  Touch(app + "\\3.1.0.5\\QuenlixStore.exe");
  // The store client alone does not count as the main program. Only the main executable in the
  // version folder does.
  EXPECT_FALSE(mi.IsMainProgramInstalled());
  Touch(app + "\\3.1.0.5\\Quenlix.exe");
  EXPECT_TRUE(mi.IsMainProgramInstalled());

  // The expected image disk type is -1 with no image files, 1 with system.vhd and data.vdi, and 3
  // once data.vhd is also present.
  EXPECT_EQ(mi.GetImageDiskType(), -1);
  Touch("C:\\Program Files\\Halvern\\Quenlix\\Image\\system.vhd");
  Touch("C:\\Program Files\\Halvern\\Quenlix\\Image\\data.vdi");
  EXPECT_EQ(mi.GetImageDiskType(), 1);
  Touch("C:\\Program Files\\Halvern\\Quenlix\\Image\\data.vhd");
  EXPECT_EQ(mi.GetImageDiskType(), 3);
}

TEST_F(MultiInstTest, ModuleVersionGetterHasNoSideEffect) {
  auto& mi = Init("C:\\Program Files\\Halvern\\Quenlix\\Application\\3.2.0.1\\installer.exe");
  const std::string key = mi.GetRegistryKey(kModuleApplication);
  EXPECT_EQ(mi.GetModuleVersion(kModuleApplication), "1.0.0.0");
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, "Version", "none"), "none");
  EXPECT_FALSE(mi.RecordMainProgramVersion());  // the installer is not the store client

  auto& store = Init("C:\\Program Files\\Halvern\\Quenlix\\Application\\3.2.0.1\\QuenlixStore.exe");
  // Run as the store client, the version of the executable's folder is written under both hives.
  EXPECT_TRUE(store.RecordMainProgramVersion());
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, "Version", "none"), "3.2.0.1");
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, "Version", "none"), "3.2.0.1");
  EXPECT_EQ(store.GetModuleVersion(kModuleApplication), "3.2.0.1");
}

TEST_F(MultiInstTest, FoldersAreCreatedOnRequest) {
  auto& mi = Init("C:\\Downloads\\installer.exe");
  // Each getter below creates its folder if it is missing, so the folder exists right after the
  // call.
  EXPECT_EQ(mi.GetDataPath(), "C:\\QuenlixData");
  EXPECT_TRUE(fs::is_directory(prefix_.Host("C:\\QuenlixData")));
  EXPECT_EQ(mi.GetAppDataDir(), "C:\\QuenlixData\\app");
  EXPECT_TRUE(fs::is_directory(prefix_.Host("C:\\QuenlixData\\app")));
  const std::string db = mi.GetDataSubdir(kDataDb, true);
  EXPECT_TRUE(fs::is_directory(prefix_.Host(db)));
  // Temporary subfolders sit under the Temp known folder plus the product path, and kTempRoot is
  // that product folder itself.
  const std::string res = GetTempSubdir(kTempInstallResources);
  EXPECT_EQ(res, KnownFolderPath(KnownFolder::kTemp) + "\\Halvern\\Quenlix\\install-resources");
  EXPECT_TRUE(fs::is_directory(prefix_.Host(res)));
  EXPECT_EQ(GetTempSubdir(kTempRoot), KnownFolderPath(KnownFolder::kTemp) + "\\Halvern\\Quenlix");
}

}  // namespace
