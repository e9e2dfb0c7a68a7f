/*
 * Tests the registry helpers against a temporary registry provided by TempPrefix. Plant writes raw
 * bytes of any type directly, bypassing the helpers, so reads can be fed malformed data. KeyExists
 * and ValueCount inspect the result directly. The reads return the caller's default on any type,
 * size or terminator mismatch. Writes create missing keys, deletes treat missing entries as
 * deleted, and the tree deletion stops at the first subkey it cannot open or delete.
 */
#include "common/registry_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/string_util.h"
#include "fixtures/temp_prefix.h"

namespace {

using namespace platform;

constexpr const char* kKey = "Software\\Halvern\\Quenlix";

class RegistryUtilTest : public ::testing::Test {
 protected:
  fixtures::TempPrefix prefix_;

  // Plants a value with exactly these bytes.
  static void Plant(HKEY root, const std::string& key, const std::string& name, DWORD type,
                    const std::string& bytes) {
    // ASSERT_* inside a void helper only returns from the helper, and the calling test goes on
    // after a fatal failure.
    ScopedHKey k;
    ASSERT_EQ(RegCreateKeyEx(root, key, 0, "", 0, KEY_ALL_ACCESS, nullptr, k.receive(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k.get(), name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  static bool KeyExists(HKEY root, const std::string& key) {
    ScopedHKey k;
    return RegOpenKeyEx(root, key, 0, KEY_READ, k.receive()) == ERROR_SUCCESS;
  }
  static DWORD ValueCount(HKEY root, const std::string& key) {
    ScopedHKey k;
    // ~0u marks a key that could not be opened, apart from a real count of 0.
    if (RegOpenKeyEx(root, key, 0, KEY_READ, k.receive()) != ERROR_SUCCESS) return ~0u;
    DWORD values = 0;
    RegQueryInfoKey(k.get(), nullptr, nullptr, &values, nullptr, nullptr);
    return values;
  }
  // Converts to UTF-16LE bytes, so stored strings can be compared byte by byte.
  static std::string Wide(const std::u16string& s) { return WideToUtf16LeBytes(s); }
};

TEST_F(RegistryUtilTest, ReadStringIsStrictAboutTypeSizeAndTerminator) {
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
    std::string expected;
  };
  const std::string kDefault = "DEFAULT";
  // A string is accepted only for REG_SZ or REG_EXPAND_SZ with an even byte count and a NUL in the
  // last unit. Text stops at the first NUL, and %VARIABLES% stay unexpanded. In "non-ascii", the 4
  // units are U+4E2D, a surrogate pair and the terminator, which is 8 bytes. That decodes to 3 + 4
  // UTF-8 bytes.
  const std::vector<Case> cases = {
      {"plain", REG_SZ, Wide(std::u16string(u"1.2.3\0", 6)), "1.2.3"},
      {"terminator only", REG_SZ, std::string(2, '\0'), ""},
      {"odd size", REG_SZ, Wide(std::u16string(u"ab\0", 3)) + "x", kDefault},
      {"no terminator", REG_SZ, Wide(u"abc"), kDefault},
      {"one byte", REG_SZ, std::string(1, '\0'), kDefault},
      {"no bytes", REG_SZ, std::string(), kDefault},
      {"embedded zero", REG_SZ, Wide(std::u16string(u"ab\0cd\0", 6)), "ab"},
      {"expand unexpanded", REG_EXPAND_SZ, Wide(std::u16string(u"%TEMP%\\x\0", 9)), "%TEMP%\\x"},
      {"binary", REG_BINARY, Wide(std::u16string(u"ab\0", 3)), kDefault},
      {"dword", REG_DWORD, std::string(4, '\x01'), kDefault},
      {"non-ascii", REG_SZ, Wide(std::u16string(u"\u4E2D\U0001F600\0", 4)), "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    Plant(HKEY_LOCAL_MACHINE, kKey, c.name, c.type, c.bytes);
    EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kKey, c.name, kDefault), c.expected) << c.name;
  }
  // Default returned for a missing value, a missing key, or the same path in the other hive.
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kKey, "missing", kDefault), kDefault);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Nowhere", "plain", kDefault), kDefault);
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, kKey, "plain", kDefault), kDefault);
}

TEST_F(RegistryUtilTest, ReadQwordTakesOnlyQwords) {
  const int64_t minus_one = -1;
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
    int64_t expected;
  };
  // Only REG_QWORD of exactly 8 bytes counts, read little-endian: the bytes 34 12 00… give 0x1234.
  // Other types, or a 9-byte QWORD, give the default 77.
  const std::vector<Case> cases = {
      {"qword", REG_QWORD, std::string("\x34\x12\0\0\0\0\0\0", 8), 0x1234},
      {"negative", REG_QWORD, std::string(reinterpret_cast<const char*>(&minus_one), 8), -1},
      {"dword", REG_DWORD, std::string("\x05\0\0\0", 4), 77},
      {"binary of 8", REG_BINARY, std::string("\x05\0\0\0\0\0\0\0", 8), 77},
      {"qword of 9 bytes", REG_QWORD, std::string(9, '\x01'), 77},
      {"string", REG_SZ, Wide(std::u16string(u"5\0", 2)), 77},
  };
  for (const auto& c : cases) {
    Plant(HKEY_LOCAL_MACHINE, kKey, c.name, c.type, c.bytes);
    EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, kKey, c.name, 77), c.expected) << c.name;
    // The expected value is never itself 77, so a result other than 77 is exactly the case where
    // HasRegistryQword must report true.
    EXPECT_EQ(HasRegistryQword(kKey, c.name), c.expected != 77) << c.name;
  }
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, kKey, "missing", 2000), 2000);
  // HasRegistryQword looks under HKEY_LOCAL_MACHINE only.
  Plant(HKEY_CURRENT_USER, "Software\\U", "q", REG_QWORD, std::string(8, '\0'));
  EXPECT_FALSE(HasRegistryQword("Software\\U", "q"));
}

TEST_F(RegistryUtilTest, DwordAccessorsReadOnlyDwords) {
  ASSERT_TRUE(WriteRegistryDword(HKEY_LOCAL_MACHINE, kKey, "VtState", 0xFFFFFFFFu));
  // 0xFFFFFFFF comes back as 4294967295, not -1, so the DWORD is widened as unsigned.
  EXPECT_EQ(ReadRegistryDword(HKEY_LOCAL_MACHINE, kKey, "VtState", 0), 0xFFFFFFFFll);
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, kKey, "VtState", 9), 9);
  ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, kKey, "ChannelId", 3001));
  // The DWORD and QWORD readers each reject the other's type and return their default.
  EXPECT_EQ(ReadRegistryDword(HKEY_LOCAL_MACHINE, kKey, "ChannelId", 2000), 2000);
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, kKey, "ChannelId", 2000), 3001);
}

TEST_F(RegistryUtilTest, WritesCreateKeysAndStoreTheTerminatedText) {
  const std::string key = std::string(kKey) + "\\Env\\Deep";
  EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key, "svid", "0123ABCD"));
  ScopedHKey k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, key, 0, KEY_READ, k.receive()), ERROR_SUCCESS);
  std::string bytes(64, '\0');
  DWORD size = 64, type = 0;
  ASSERT_EQ(RegQueryValueEx(k.get(), "svid", nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The stored data includes the terminator: "0123ABCD" is (8 + 1) × 2 = 18 bytes.
  EXPECT_EQ(bytes.substr(0, size), Wide(std::u16string(u"0123ABCD\0", 9)));  // (8 + 1) x 2 bytes

  // Text after a zero character is not written.
  EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key, "cut", std::string("ab\0cd", 5)));
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, "cut", "x"), "ab");
  // Empty name: the default value.
  EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key, "", "dflt"));
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, "", "x"), "dflt");
  // Empty value under a name: an empty text, read back as "".
  EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key, "empty", ""));
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, "empty", "x"), "");

  // Empty name and value: the key is made, nothing written.
  EXPECT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, "Software\\Only\\Key", "", ""));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Only\\Key"));
  EXPECT_EQ(ValueCount(HKEY_LOCAL_MACHINE, "Software\\Only\\Key"), 0u);

  EXPECT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, "Software\\New\\Q", "OemCounter", -10240));
  // The value is read back under a name in different letter case, so value names match without
  // regard to case. The negative number survives the round trip.
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, "Software\\New\\Q", "oemcounter", 0), -10240);
}

TEST_F(RegistryUtilTest, WritesFailWhereTheKeyRefusesThem) {
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, "Software\\Locked", "", ""));
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, "Software\\Hidden", "", ""));
  // The test expects the denied keys to refuse writes, including creating a subkey under Locked.
  // Hidden cannot even be read, so the read below gives its default.
  ASSERT_EQ(RegSetKeyDenied(HKEY_LOCAL_MACHINE, "Software\\Locked", false, false, true), ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyDenied(HKEY_LOCAL_MACHINE, "Software\\Hidden", true, false), ERROR_SUCCESS);
  EXPECT_FALSE(WriteRegistryString(HKEY_LOCAL_MACHINE, "Software\\Locked", "v", "x"));
  EXPECT_FALSE(WriteRegistryQword(HKEY_LOCAL_MACHINE, "Software\\Locked", "v", 1));
  EXPECT_FALSE(WriteRegistryQword(HKEY_LOCAL_MACHINE, "Software\\Locked\\Sub", "v", 1));
  EXPECT_FALSE(WriteRegistryQword(HKEY_LOCAL_MACHINE, "Software\\Hidden", "v", 1));
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, "Software\\Hidden", "v", 5), 5);
}

TEST_F(RegistryUtilTest, DeleteValuesCountsMissingAsDeleted) {
  const std::string key = "Software\\Marks";
  ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, key, "a", 1));
  ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, key, "c", 1));
  ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, key, "keep", 1));
  // "b" does not exist and still counts as deleted. "C" removes "c", because names match without
  // regard to case. Only "keep" remains.
  EXPECT_TRUE(DeleteRegistryValues(key, {"a", "b", "C"}));
  EXPECT_EQ(ValueCount(HKEY_CURRENT_USER, key), 1u);
  // A key that does not exist also counts as success.
  EXPECT_TRUE(DeleteRegistryValue("Software\\NoSuchKey", {"a"}));
  // Always HKEY_CURRENT_USER: the machine key of the same path is not touched.
  ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, key, "keep", 1));
  EXPECT_TRUE(DeleteRegistryValues(key, {"keep"}));
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, key, "keep", 0), 1);
  // A key that cannot be opened for all access.
  ASSERT_EQ(RegSetKeyDenied(HKEY_CURRENT_USER, key, false, true), ERROR_SUCCESS);
  EXPECT_FALSE(DeleteRegistryValues(key, {"x"}));
}

TEST_F(RegistryUtilTest, DeleteTreeRemovesNestedKeys) {
  // Deleting an absent key succeeds.
  EXPECT_TRUE(DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, "Software\\Absent"));
  for (const char* k : {"Software\\Tree\\A\\A1\\A11", "Software\\Tree\\A\\A2", "Software\\Tree\\B", "Software\\Tree"}) {
    ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, k, "v", 1));
  }
  ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, "Software\\Treetop", "v", 1));
  // A trailing separator is accepted. "Treetop" shares the text prefix but is a sibling, so it
  // must survive.
  EXPECT_TRUE(DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, "Software\\Tree\\"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Tree"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Treetop"));
  // An empty path returns false and leaves the rest of the hive alone.
  EXPECT_FALSE(DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, ""));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Treetop"));
}

// A subkey that refuses to be opened or deleted ends the deletion with false instead of holding it.
TEST_F(RegistryUtilTest, DeleteTreeEndsAtASubkeyItCannotRemove) {
  struct Case {
    const char* name;
    bool deny_open;
    bool deny_delete;
  };
  for (const Case c : {Case{"open denied", true, false}, Case{"delete denied", false, true}}) {
    SCOPED_TRACE(c.name);
    for (const char* k : {"Software\\T\\A\\Inner", "Software\\T\\M\\Locked\\Deeper", "Software\\T\\Z"}) {
      ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, k, "v", 1));
    }
    ASSERT_EQ(RegSetKeyDenied(HKEY_LOCAL_MACHINE, "Software\\T\\M\\Locked", c.deny_open, c.deny_delete),
              ERROR_SUCCESS);
    // "A" is removed before the locked "M\Locked" is reached. The locked key and its parent "M"
    // are left, and the call returns false.
    EXPECT_FALSE(DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, "Software\\T"));
    // What came before the locked key is gone, the locked key and the path to it stay.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\T\\A"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\T\\M"));
    // Once the lock is lifted, the same call removes the whole remaining tree.
    ASSERT_EQ(RegSetKeyDenied(HKEY_LOCAL_MACHINE, "Software\\T\\M\\Locked", false, false), ERROR_SUCCESS);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\T\\M\\Locked"));
    EXPECT_TRUE(DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, "Software\\T"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\T"));
  }
}

TEST_F(RegistryUtilTest, ImpersonationGuardChangesNothing) {
  auto guard = ImpersonateConsoleUserIfNeeded(HKEY_CURRENT_USER);
  // No impersonation takes place here, so HKEY_CURRENT_USER stays the current user's own hive.
  EXPECT_FALSE(guard.impersonating());
  EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, "Software\\G", "v", "x"));
  // A write through HKEY_CURRENT_USER must be visible under HKEY_USERS at the current user's SID.
  EXPECT_EQ(ReadRegistryString(HKEY_USERS, CurrentUserSid() + "\\Software\\G", "v", ""), "x");
}

}  // namespace
