/*
 * Tests for assorted helpers: URL encoding, GUID strings, file version records, running-executable
 * names, cached known-folder paths, OS version and privilege checks, removal of the GET_VT
 * service, and the clipboard exception and guard. Most tests create a fixtures::TempPrefix so that
 * Windows paths, registry keys and services resolve inside it. Version tests write or stamp files
 * through prefix.Host and read them back by their Windows path. Child-process tests start
 * instance_lock_child from the test binary folder and read its answers line by line through
 * fixtures::PipedChild. The VT probe test controls elevation through the QUENLIX_ELEVATED
 * environment variable and unsets it at the end.
 */
#include "common/clipboard_guard.h"
#include "common/guid_util.h"
#include "common/module_version.h"
#include "common/security_util.h"
#include "common/known_folders.h"
#include "common/url_util.h"
#include "common/vt_probe/vt_driver_probe.h"

#include "common/registry_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"
#include "platform/executable.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/services.h"

namespace fs = std::filesystem;

namespace {

// Full path of a helper program built into the folder named by the QUENLIX_TEST_BIN_DIR macro.
const std::string kChild = std::string(QUENLIX_TEST_BIN_DIR) + "/instance_lock_child";

// Creates any missing parent folders first, then writes the bytes in binary mode so no newline is
// translated.
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Letters, digits and - . _ ~ stay as they are, and every other byte becomes % plus two upper-case
// hex digits. A space is %20 rather than +, and zero and FF bytes are encoded too.
TEST(UrlEncodeTest, KeepsUnreservedAndEncodesEveryOtherByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a b&c", "a%20b%26c"},
      {"\xC3\xA9", "%C3%A9"},
      {"~-._AZaz09", "~-._AZaz09"},
      {"+/", "%2B%2F"},
      {"{\"k\":1}", "%7B%22k%22%3A1%7D"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlEncode(in), out) << in;
}

TEST(GuidTest, UpperCaseGroupsWithoutBracesAndNeverRepeated) {
  // Requires version digit 4 and a variant of 8, 9, A or B in upper case without braces. All 2000
  // draws must be distinct.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string g = NewGuidString();
    ASSERT_TRUE(std::regex_match(g, form)) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(VersionTest, InstallerVersionComesFromTheProgramsOwnRecord) {
  fixtures::TempPrefix prefix;
  // This test program carries the version 3.0.2.6 (tests/common/CMakeLists.txt).
  EXPECT_EQ(GetInstallerVersion(), "3.0.2.6");
  // Reading the running program's own file gives the same version as GetInstallerVersion.
  EXPECT_EQ(GetFileVersionString(GetRunningExecutablePath()), "3.0.2.6");
}

TEST(VersionTest, AProgramWithoutARecordIsVersionOneAndCanBeStamped) {
  fixtures::TempPrefix prefix;
  {
    fixtures::PipedChild child({kChild, "version"});
    // A child with no record reports 1.0.0.0.
    EXPECT_EQ(child.ReadLine(), "1.0.0.0");
  }
  // A copy of the program in the user's downloads: its path is a Windows path of the prefix.
  const fs::path copy = prefix.Host("C:\\Users") / platform::UserName() / "Downloads" / "QuenlixInstaller.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(kChild, copy);
  platform::FileVersionInfo info;
  info.file_version = {3, 0, 87, 1};
  info.file_version_text = std::string("3.0.87.1\0\0\0", 11);
  ASSERT_TRUE(platform::AppendVersionRecord(copy, info));
  // The install configuration trailer goes after it and does not hide it.
  std::ofstream(copy, std::ios::app | std::ios::binary) << std::string(100, '{') << std::string(40, '\0');
  {
    // Started from its copy, the child prints its version, its own Windows path in the prefix and
    // its file name, one per line.
    fixtures::PipedChild child({copy.string(), "version"});
    EXPECT_EQ(child.ReadLine(), "3.0.87.1");
    EXPECT_EQ(child.ReadLine(), "C:\\Users\\" + platform::UserName() + "\\Downloads\\QuenlixInstaller.exe");
    EXPECT_EQ(child.ReadLine(), "QuenlixInstaller.exe");
  }
  EXPECT_EQ(GetFileVersionString("C:\\Users\\" + platform::UserName() + "\\Downloads\\QuenlixInstaller.exe"),
            "3.0.87.1");
}

TEST(VersionTest, FileVersionTextOfStandInFiles) {
  fixtures::TempPrefix prefix;
  platform::FileVersionInfo info;
  info.file_version = {5, 1, 0, 9};
  info.file_version_text = std::string("5.1.0.9\0\0", 9);  // zero padding is dropped
  // The record is found after an MZ header and 5000 filler bytes and before trailing data, so it
  // need not sit at either end of the file.
  std::string good = "MZ" + std::string(5000, 'x') + platform::MakeVersionRecord(info) + "tail";
  std::string corrupt = platform::MakeVersionRecord(info);
  // Flipping one bit breaks the checksum, so the record is rejected and the version is empty.
  corrupt[20] ^= 1;  // checksum no longer matches
  struct Case {
    const char* path;
    std::optional<std::string> content;
    const char* version;
  } cases[] = {
      {"C:\\Program Files\\Quenlix\\box.dll", good, "5.1.0.9"},
      {"C:\\Program Files\\Quenlix\\plain.dll", std::string(3000, 'x'), ""},
      {"C:\\Program Files\\Quenlix\\corrupt.dll", "ab" + corrupt, ""},
      {"C:\\Program Files\\Quenlix\\empty.dll", std::string(), ""},
      {"C:\\Program Files\\Quenlix\\missing.dll", std::nullopt, ""},
      {"C:\\Program Files\\Quenlix", std::nullopt, ""},  // a folder
  };
  for (const auto& c : cases) {
    // Rows without content are not written, so a missing file and a folder must also read as
    // empty.
    if (c.content) WriteFile(prefix.Host(c.path), *c.content);
    EXPECT_EQ(GetFileVersionString(c.path), c.version) << c.path;
  }
  // The magic twice: a stray first copy does not hide the real record.
  WriteFile(prefix.Host("C:\\twice.bin"), std::string("QuenlixVerInfo1\0zz", 18) + good);
  // The first magic has no valid record behind it, so the search has to go on to the later valid
  // one.
  EXPECT_EQ(GetFileVersionString("C:\\twice.bin"), "5.1.0.9");
}

TEST(ExecutableTest, NamesOfTheRunningProgram) {
  fixtures::TempPrefix prefix;
  EXPECT_EQ(GetExecutableName(), "common_system_helpers_test");
  const std::string path = GetExecutablePath();
  // Outside every drive of the prefix, the host path appears under Z:, as in Wine.
  EXPECT_EQ(path.substr(0, 3), "Z:\\");
  EXPECT_EQ(GetRunningExecutablePath(), path);
  // The module folder joined with the program name rebuilds the full path, which shows the folder
  // has no trailing backslash.
  EXPECT_EQ(GetCurrentModuleDirectory() + "\\common_system_helpers_test", path);
}

// CSIDL codes map to prefix folders, and the 0x8000 flag bit is ignored. Unknown and negative
// codes give empty text, including on a repeated call.
TEST(SpecialFolderTest, KnownFoldersAreCachedAndUnknownOnesAreEmpty) {
  fixtures::TempPrefix prefix;
  EXPECT_EQ(GetUserFolderPath(kCsidlAppData), platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData));
  EXPECT_EQ(GetUserFolderPath(kCsidlProgramFiles), "C:\\Program Files");
  EXPECT_EQ(GetUserFolderPath(kCsidlProgramFiles | 0x8000), "C:\\Program Files");
  EXPECT_EQ(GetUserFolderPath(0x7E), "");
  EXPECT_EQ(GetUserFolderPath(0x7E), "");
  EXPECT_EQ(GetUserFolderPath(-1), "");
  // Many readers at once see one value.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads make 200 calls each, and any answer that differs from the direct lookup is
  // counted as wrong.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (GetUserFolderPath(kCsidlLocalAppData) !=
            platform::KnownFolderPath(platform::KnownFolder::kLocalAppData)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SystemFactsTest, WindowsSevenAndPrivileges) {
  fixtures::TempPrefix prefix;
  // IsWindows7 is true for 6.1 only, not 6.2. Privilege changes succeed in the prefix, and the
  // shared security attributes come back as the same non-null pointer on each call.
  EXPECT_FALSE(IsWindows7());  // a current Windows 10 by default
  platform::SetSetting("windows.version", "6.1.7601");
  EXPECT_TRUE(IsWindows7());
  platform::SetSetting("windows.version", "6.2.9200");
  EXPECT_FALSE(IsWindows7());
  EXPECT_TRUE(SetPrivilege(true, "SeLoadDriverPrivilege"));
  EXPECT_TRUE(DisablePrivilege("SeLoadDriverPrivilege"));
  ASSERT_NE(GetSharedObjectSecurityAttributes(), nullptr);
  EXPECT_EQ(GetSharedObjectSecurityAttributes(), GetSharedObjectSecurityAttributes());
}

TEST(VtProbeServiceTest, RemovedWhenItExistsIsMarkedAndTheProcessIsElevated) {
  fixtures::TempPrefix prefix;
  setenv("QUENLIX_ELEVATED", "1", 1);
  // RemoveVtProbeService acts only when GET_VT exists, its key carries the owner mark and the
  // process is elevated, and it returns whether it acted.
  EXPECT_FALSE(RemoveVtProbeService());  // no such service: nothing to do

  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\GET_VT";
  // Writes the owner value; without it, removal declines a service it did not mark.
  auto mark = [&] { WriteRegistryString(platform::HKEY_LOCAL_MACHINE, key, kVtProbeOwnerValue, kVtProbeOwnerMark); };
  ASSERT_EQ(platform::CreateServiceRecord("GET_VT", "GET_VT", platform::kServiceKernelDriver,
                                          platform::kServiceDemandStart, "C:\\Windows\\Temp\\cpuinfo_signed.sys"),
            platform::ERROR_SUCCESS);
  EXPECT_FALSE(RemoveVtProbeService());  // somebody else's service
  EXPECT_EQ(platform::OpenServiceRecord("GET_VT"), platform::ERROR_SUCCESS);
  mark();
  // Creating the service again while its record exists is refused.
  EXPECT_EQ(platform::CreateServiceRecord("GET_VT", "x", 1, 3, "y"), platform::ERROR_SERVICE_EXISTS);
  // Starting the service and adding an Enum subkey make the removal deal with a running service
  // that has a key below it.
  ASSERT_EQ(platform::StartServiceRecord("GET_VT"), platform::ERROR_SUCCESS);
  platform::ScopedHKey sub;
  ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, key + "\\Enum", 0, "", 0, platform::KEY_ALL_ACCESS,
                                     nullptr, sub.receive(), nullptr),
            platform::ERROR_SUCCESS);
  sub.Reset();

  // Without elevation, removal fails and the record remains.
  setenv("QUENLIX_ELEVATED", "0", 1);  // the service manager refuses full access
  EXPECT_FALSE(RemoveVtProbeService());
  setenv("QUENLIX_ELEVATED", "1", 1);
  EXPECT_EQ(platform::OpenServiceRecord("GET_VT"), platform::ERROR_SUCCESS);

  // Elevated and marked, the service is removed, and a second call finds nothing left to do.
  EXPECT_TRUE(RemoveVtProbeService());
  EXPECT_EQ(platform::OpenServiceRecord("GET_VT"), platform::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(RemoveVtProbeService());

  // A part that cannot be deleted: the removal still ends, and answers for the open.
  ASSERT_EQ(platform::CreateServiceRecord("GET_VT", "GET_VT", 1, 3, "x"), platform::ERROR_SUCCESS);
  mark();
  ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, key + "\\Enum", 0, "", 0, platform::KEY_ALL_ACCESS,
                                     nullptr, sub.receive(), nullptr),
            platform::ERROR_SUCCESS);
  sub.Reset();
  // Blocks deletion of the Enum subkey. Removal still returns true, but the record stays and the
  // service is left stopped.
  ASSERT_EQ(platform::RegSetKeyDenied(platform::HKEY_LOCAL_MACHINE, key + "\\Enum", false, true),
            platform::ERROR_SUCCESS);
  EXPECT_TRUE(RemoveVtProbeService());
  EXPECT_EQ(platform::OpenServiceRecord("GET_VT"), platform::ERROR_SUCCESS);
  platform::DWORD state = 0;
  ASSERT_EQ(platform::QueryServiceState("GET_VT", &state), platform::ERROR_SUCCESS);
  EXPECT_EQ(state, platform::kServiceStopped);
  // Unset so later tests see no elevation override.
  unsetenv("QUENLIX_ELEVATED");
}

TEST(ClipboardTest, ExceptionAndGuard) {
  try {
    // what() gives the name of the failed call, and error_code keeps the code separately.
    throw base::clipboard::ClipboardException("OpenClipboard", 5);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "OpenClipboard");
    EXPECT_EQ(dynamic_cast<const base::clipboard::ClipboardException&>(e).error_code(), 5);
  }
  int closed = 0;
  {
    // The close callback runs only when opened is set, so a guard that never opened calls nothing.
    ClipboardGuard guard([&] { ++closed; });
  }
  EXPECT_EQ(closed, 0);  // never opened
  std::unique_ptr<std::string> handed;
  {
    ClipboardGuard guard([&] { ++closed; });
    guard.opened = true;
    guard.pending = std::make_unique<std::string>("text");
    // TakePending moves the pending text out, leaving the guard only to close at the end of its
    // scope.
    handed = guard.TakePending();  // the clipboard took it
  }
  EXPECT_EQ(closed, 1);
  ASSERT_TRUE(handed);
  EXPECT_EQ(*handed, "text");
}

}  // namespace
