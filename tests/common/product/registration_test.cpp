/*
 * Tests the registry entries written for the .apk file association, the URL protocol and the
 * uninstall entry. Dump collects whole subtrees as "key|name|value" lines into a set, and the
 * result is compared with an exact expected set, so any extra, missing or changed value fails.
 * SetUp resets the singleton and initialises it for a single instance, so keys use unsuffixed
 * paths. AssociationChangeNotices counts shell change notices, and the tests compare it before and
 * after a registration.
 */
#include "common/product/registration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "common/product/multi_inst.h"
#include "common/product/store_settings.h"
#include "common/registry_util.h"
#include "common/string_util.h"
#include "fixtures/temp_prefix.h"

using namespace platform;

namespace {

// Every REG_SZ and REG_QWORD value below a key, as "key|name|value" lines.
void Dump(HKEY root, const std::string& prefix, const std::string& path, std::set<std::string>& out) {
  // Missing keys add nothing. The values of a key are recorded first, then each subkey is walked
  // recursively.
  ScopedHKey key;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, key.receive()) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    std::string name;
    DWORD type = 0;
    BYTE data[4096];
    DWORD size = sizeof data;
    if (RegEnumValue(key.get(), i, &name, nullptr, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string value;
    if (type == REG_SZ) {
      // The size is in bytes, so size / 2 code units are read, and one trailing NUL is dropped.
      // For example, "ab" stored with its terminator is 6 bytes, which gives 3 units, then "ab".
      std::u16string w(reinterpret_cast<const char16_t*>(data), size / 2);
      if (!w.empty() && w.back() == u'\0') w.pop_back();
      value = WideToUtf8(w);
    } else if (type == REG_QWORD) {
      int64_t q;
      // memcpy reads the 8 bytes without assuming the byte buffer is aligned for int64_t.
      std::memcpy(&q, data, 8);
      value = "qword:" + std::to_string(q);
    } else {
      // Other types are recorded only by their type number, so an unexpected type shows up as a
      // mismatch.
      value = "type:" + std::to_string(type);
    }
    // The hive prefix keeps identical paths from different hives apart. Because the result is a
    // set, line order does not matter.
    out.insert(prefix + path + "|" + name + "|" + value);
  }
  for (DWORD i = 0;; ++i) {
    std::string sub;
    if (RegEnumKeyEx(key.get(), i, &sub, nullptr) != ERROR_SUCCESS) break;
    Dump(root, prefix, path + "\\" + sub, out);
  }
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
  }
  fixtures::TempPrefix prefix_;
  const std::string app_ = "C:\\Program Files\\Halvern\\Quenlix\\Application";
};

TEST_F(RegistrationTest, GoldenDumpOfAssociationProtocolAndUninstallEntry) {
  // A client type must be stored first. AssociationRules shows that registration fails without
  // one.
  ASSERT_TRUE(SetClientType(0));
  const int notices = AssociationChangeNotices();
  ASSERT_TRUE(RegisterApkAssociation());
  EXPECT_EQ(AssociationChangeNotices(), notices + 1);
  WriteUninstallEntryAndProtocol("3.1.0.5", false);

  const std::string launcher = app_ + "\\QuenlixLauncher.exe";
  // The command ends with a space after "%1", and the expected values must match that exactly.
  const std::string cmd = "\"" + launcher +
                          "\" --from \"13\" --launch-proc-name \"QuenlixStore.exe\" --local-install \"%1\" ";
  std::set<std::string> got;
  // The association is expected under both the per-user and the machine classes keys.
  for (auto [root, name] : {std::pair{HKEY_CURRENT_USER, "HKCU\\"}, std::pair{HKEY_LOCAL_MACHINE, "HKLM\\"}}) {
    Dump(root, name, "Software\\Classes\\.apk", got);
    Dump(root, name, "Software\\Classes\\Quenlix.apk", got);
  }
  Dump(HKEY_CLASSES_ROOT, "HKCR\\", "Quenlix", got);
  Dump(HKEY_LOCAL_MACHINE, "HKLM\\", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", got);
  std::set<std::string> want;
  for (std::string h : {"HKCU\\", "HKLM\\"}) {
    want.insert(h + "Software\\Classes\\.apk||Quenlix.apk");
    want.insert(h + "Software\\Classes\\Quenlix.apk\\DefaultIcon||" + app_ + "\\apk.ico");
    want.insert(h + "Software\\Classes\\Quenlix.apk\\shell\\open\\command||" + cmd);
    want.insert(h + "Software\\Classes\\Quenlix.apk\\shell\\使用HalvernPomaro打开\\command||" + cmd);
  }
  want.insert("HKCR\\Quenlix||Quenlix class");
  want.insert("HKCR\\Quenlix|URL Protocol|" + launcher);
  want.insert("HKCR\\Quenlix\\DefaultIcon||" + launcher + ",1");
  want.insert("HKCR\\Quenlix\\shell\\open\\command||\"" + launcher + "\" \"%1\"");
  const std::string u = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quenlix|";
  want.insert(u + "DisplayIcon|" + app_ + "\\Uninstall.exe");
  want.insert(u + "DisplayName|HalvernPomaro");
  want.insert(u + "DisplayVersion|3.1.0.5");
  want.insert(u + "Publisher|Halvern");
  want.insert(u + "UninstallString|\"" + app_ + "\\Uninstall.exe\" --oem-uninstall=0 --uninstall-entry=2");
  EXPECT_EQ(got, want);
  // The protocol key seen through HKEY_CLASSES_ROOT is also readable under the machine
  // Software\Classes.
  EXPECT_TRUE(ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Quenlix\\shell\\open\\command", "", "") != "");
  // The shell keys carry no value: an empty default value only makes sure the key exists.
  for (const char* key : {"Quenlix\\shell", "Quenlix\\shell\\open"}) {
    ScopedHKey k;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, key, 0, KEY_READ, k.receive()), ERROR_SUCCESS) << key;
  }
}

TEST_F(RegistrationTest, AssociationRules) {
  // With no client type, registration returns false. Client type 4 is refused too, and nothing is
  // written for the user.
  EXPECT_FALSE(RegisterApkAssociation());  // client type missing
  SetClientType(4);
  EXPECT_FALSE(RegisterApkAssociation());
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, "Software\\Classes\\.apk", "", "none"), "none");

  SetClientType(2);
  WriteRegistryString(HKEY_LOCAL_MACHINE, "Software\\Classes\\.apk", "", "Quenlix.apk");
  // The machine association already points here, but the user one points elsewhere, so the user
  // value is rewritten and one notice is sent.
  WriteRegistryString(HKEY_CURRENT_USER, "Software\\Classes\\.apk", "", "Other.apk");
  int notices = AssociationChangeNotices();
  EXPECT_TRUE(RegisterApkAssociation());
  EXPECT_EQ(AssociationChangeNotices(), notices + 1);
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, "Software\\Classes\\.apk", "", ""), "Quenlix.apk");
  notices = AssociationChangeNotices();
  // When the user value already matches, a second call still succeeds but sends no change notice.
  EXPECT_TRUE(RegisterApkAssociation());  // already associated: no notice
  EXPECT_EQ(AssociationChangeNotices(), notices);
}

TEST_F(RegistrationTest, EngineTargetEntryAndSwitches) {
  // Passing true writes a separate entry, with the "-ms" key suffix, a longer display name and
  // --uninstall-entry=1 rather than 2.
  WriteUninstallEntryAndProtocol("3.0.0.1", true);
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quenlix-ms";
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, "DisplayName", ""), "HalvernPomaro-Quenlix");
  EXPECT_TRUE(ReadRegistryString(HKEY_LOCAL_MACHINE, key, "UninstallString", "").ends_with("--uninstall-entry=1"));

  // Both switches read 1 when nothing is stored.
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  RegistryMark mark("bugfix.switch.autostart.mark");
  EXPECT_FALSE(mark.IsMarked());
  // Turning auto-start off also sets the autostart mark, which was clear before.
  SetAppStoreAutoStartSwitch(false);
  EXPECT_TRUE(mark.IsMarked());
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 0);
  SetAppStoreAutoStartSwitch(true);
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);
}

}  // namespace
