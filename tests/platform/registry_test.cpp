/*
 * Tests the registry emulation in platform/registry.h through its Win32-style calls (create, open,
 * set, query, enumerate, delete, close), checking exact return codes and read-back bytes. Each
 * test gets a fresh temporary prefix, either from the fixture's member or from a local TempPrefix,
 * and the registry lives in that prefix's registry.db SQLite file. The tests cover typed values
 * kept byte for byte, the query buffer protocol, names that compare without case, 32-bit view
 * redirection, per-key deny lists, and handle lifetime after close or deletion. They also cover
 * concurrent writers in threads and in spawned child processes, and a store that is missing,
 * damaged or locked.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "fixtures/temp_prefix.h"
#include "layer_log_capture.h"
#include "platform/prefix.h"

// Handed unchanged to posix_spawn so the child processes inherit this process's environment.
extern char** environ;

namespace {

using namespace platform;

// Shared helpers for the tests; the helpers only wrap registry calls and keep no state of their
// own.
class RegistryTest : public ::testing::Test {
 protected:
  // Constructed before each test and destroyed after it, so every test starts on its own prefix
  // directory; later tests reach the database file through prefix_.dir().
  fixtures::TempPrefix prefix_;

  // Uses EXPECT rather than ASSERT so the test goes on; on failure the returned handle is nullptr,
  // which callers check with ASSERT_NE or pass on to later calls.
  HKEY Create(HKEY root, const std::string& path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyEx(root, path, 0, "", REG_OPTION_NON_VOLATILE, sam, nullptr, &k, nullptr),
              ERROR_SUCCESS)
        << path;
    return k;
  }
  LONG Open(HKEY root, const std::string& path, REGSAM sam, HKEY* out) {
    return RegOpenKeyEx(root, path, 0, sam, out);
  }
  // Any failure to open counts as absent, including ERROR_ACCESS_DENIED, so callers that need to
  // tell these apart must call Open themselves.
  bool Exists(HKEY root, const std::string& path, REGSAM sam = KEY_READ) {
    HKEY k = nullptr;
    if (Open(root, path, sam, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  // The length comes from the std::string, so embedded zero bytes and missing terminators reach
  // the store as given.
  static LONG SetBytes(HKEY k, const std::string& name, DWORD type, const std::string& bytes) {
    return RegSetValueEx(k, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
  }
  // The value's type and bytes; the error code when it cannot be read.
  static LONG Get(HKEY k, const std::string& name, DWORD* type, std::string* bytes) {
    DWORD size = 0;
    // The first call passes no buffer and only learns the size; the second reads into a buffer of
    // that size, and resize trims it to the size the second call reports.
    LONG rc = RegQueryValueEx(k, name, nullptr, type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    bytes->assign(size, '\0');
    rc = RegQueryValueEx(k, name, nullptr, type, reinterpret_cast<BYTE*>(bytes->data()), &size);
    bytes->resize(size);
    return rc;
  }
};

TEST_F(RegistryTest, TypedValuesKeepTheirBytesExactlyAsSet) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Halvern\\Quenlix");
  ASSERT_NE(k, nullptr);
  // Every byte in both numbers differs, so a reordered or truncated copy cannot match by chance.
  const uint64_t q = 0x1122334455667788ull;
  const uint32_t d = 0xCAFEBABE;
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
  };
  // The REG_SZ cases include an odd length and a missing terminator; the store must keep those
  // bytes as set rather than fix them up.
  const std::vector<Case> cases = {
      {"Sz", REG_SZ, std::string("a\0b\0\0\0", 6)},
      {"SzOdd", REG_SZ, std::string("a\0b", 3)},
      {"SzNoTerminator", REG_SZ, std::string("a\0b\0", 4)},
      {"Expand", REG_EXPAND_SZ, std::string("%\0T\0%\0\0\0", 8)},
      {"Dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&d), 4)},
      {"Qword", REG_QWORD, std::string(reinterpret_cast<const char*>(&q), 8)},
      {"Binary", REG_BINARY, std::string("\x00\xff\x10", 3)},
      {"Empty", REG_BINARY, std::string()},
      {"Multi", REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10)},
      {"", REG_SZ, std::string("d\0\0\0", 4)},  // the key's default value
  };
  for (const auto& c : cases) ASSERT_EQ(SetBytes(k, c.name, c.type, c.bytes), ERROR_SUCCESS) << c.name;
  RegCloseKey(k);

  // Read back through a new handle, names in another case.
  HKEY r = nullptr;
  // Path components are given in different case from the creating call, so lookup must ignore
  // case.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\halvern\\QUENLIX", KEY_READ, &r), ERROR_SUCCESS);
  for (const auto& c : cases) {
    std::string upper = c.name;
    // The empty default-value name stays empty here, so the default value is still found.
    for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
    DWORD type = 0;
    std::string bytes;
    EXPECT_EQ(Get(r, upper, &type, &bytes), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
  DWORD type = 0;
  std::string bytes;
  // The first query inside Get fails, so bytes and type are left untouched.
  EXPECT_EQ(Get(r, "Missing", &type, &bytes), ERROR_FILE_NOT_FOUND);
  RegCloseKey(r);
}

TEST_F(RegistryTest, QueryFollowsTheBufferProtocol) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Q");
  ASSERT_EQ(SetBytes(k, "v", REG_BINARY, "12345678"), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // With neither a data buffer nor a size pointer, the call only checks that the value exists and
  // reports its type.
  EXPECT_EQ(RegQueryValueEx(k, "v", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);  // existence only
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(RegQueryValueEx(k, "v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  BYTE small[4] = {};
  size = sizeof small;
  // A buffer too small for 8 bytes fails with ERROR_MORE_DATA, and size is set to the 8 bytes
  // needed so the caller can retry.
  EXPECT_EQ(RegQueryValueEx(k, "v", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  BYTE big[16] = {};
  size = sizeof big;
  EXPECT_EQ(RegQueryValueEx(k, "v", nullptr, &type, big, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::memcmp(big, "12345678", 8), 0);
  // Passing a data buffer without a size pointer is refused, because the call cannot know the
  // buffer's room.
  EXPECT_EQ(RegQueryValueEx(k, "v", nullptr, &type, big, nullptr), ERROR_INVALID_PARAMETER);
  // Setting again replaces type and data; the name keeps the case it was created with.
  ASSERT_EQ(SetBytes(k, "V", REG_SZ, std::string("x\0", 2)), ERROR_SUCCESS);
  std::string name;
  DWORD name_len = 16;
  // name_len is the room offered for the name.
  EXPECT_EQ(RegEnumValue(k, 0, &name, &name_len, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(name, "v");
  EXPECT_EQ(type, REG_SZ);
  // Index 1 returning ERROR_NO_MORE_ITEMS shows the set through "V" replaced the value instead of
  // adding a second one.
  EXPECT_EQ(RegEnumValue(k, 1, &name, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
}

TEST_F(RegistryTest, GetValueReadsASubkeyInOneStep) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Get\\Inner");
  ASSERT_EQ(SetBytes(k, "q", REG_QWORD, std::string("\x01\0\0\0\0\0\0\x02", 8)), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(k, "", REG_SZ, std::string("d\0", 2)), ERROR_SUCCESS);
  // Creates the same path in the 32-bit view, where it holds no values, for the last case below.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Get\\Inner", KEY_ALL_ACCESS | KEY_WOW64_32KEY));
  HKEY get = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Get", KEY_READ, &get), ERROR_SUCCESS);
  struct Case {
    HKEY key;
    const char* sub_key;
    const char* name;
    DWORD flags;
    LONG rc;
    DWORD type;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, "software\\GET\\inner", "Q", RRF_RT_ANY, ERROR_SUCCESS, REG_QWORD},
      {get, "Inner", "q", RRF_RT_REG_QWORD | RRF_RT_REG_DWORD, ERROR_SUCCESS, REG_QWORD},
      {get, "Inner", "", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ},
      {get, "Inner", "q", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, REG_NONE},
      {get, "Inner", "missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, REG_NONE},
      {get, "None", "q", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, REG_NONE},
      {get, "Inner", "q", 0, ERROR_INVALID_PARAMETER, REG_NONE},
      // The 32-bit view has the key without values.
      {HKEY_LOCAL_MACHINE, "Software\\Get\\Inner", "q", RRF_RT_ANY | RRF_SUBKEY_WOW6432KEY, ERROR_FILE_NOT_FOUND,
       REG_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sub_key) + " " + c.name);
    // Preset to REG_NONE so the failing cases also show that the call did not write a type.
    DWORD type = REG_NONE;
    BYTE data[16] = {};
    DWORD size = sizeof data;
    EXPECT_EQ(RegGetValue(c.key, c.sub_key, c.name, c.flags, &type, data, &size), c.rc);
    EXPECT_EQ(type, c.type);
    // The first byte 0x01 and last byte 0x02 written earlier must land at the ends, so the eight
    // bytes come back in order.
    if (c.rc == ERROR_SUCCESS && c.type == REG_QWORD) {
      EXPECT_EQ(size, 8u);
      EXPECT_EQ(data[0], 1);
      EXPECT_EQ(data[7], 2);
    }
  }
  // The buffer protocol of RegQueryValueEx, and the key's own access list.
  DWORD size = 0;
  // An empty sub_key reads from k itself.
  EXPECT_EQ(RegGetValue(k, "", "q", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  BYTE small[4];
  size = sizeof small;
  EXPECT_EQ(RegGetValue(k, "", "q", RRF_RT_ANY, nullptr, small, &size), ERROR_MORE_DATA);
  // Arguments are the root, the path, whether opening is denied and whether deletion is denied;
  // here only opening is.
  ASSERT_EQ(RegSetKeyDenied(HKEY_LOCAL_MACHINE, "Software\\Get\\Inner", true, false), ERROR_SUCCESS);
  // Going through get and "Inner" must open the denied key, so the read is refused even though k,
  // opened earlier, still names it.
  EXPECT_EQ(RegGetValue(get, "Inner", "q", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  RegCloseKey(get);
  RegCloseKey(k);
}

TEST_F(RegistryTest, KeysWithoutValuesAndEnumeration) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Enum");
  // "gamma\\deep" creates gamma too, but only gamma is a direct child of Enum.
  for (const char* sub : {"beta", "Alpha", "gamma\\deep", "Delta"}) RegCloseKey(Create(k, sub));
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    std::string name;
    const LONG rc = RegEnumKeyEx(k, i, &name, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.push_back(name);
  }
  // Names come back sorted without regard to case; plain byte order would have put "Delta" and
  // "Alpha" before "beta".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));
  // Room counts UTF-16 units with the terminator.
  std::string name;
  DWORD room = 5;
  // Room 5 fails with ERROR_MORE_DATA because "Alpha" needs 5 units plus the terminator, so 6.
  EXPECT_EQ(RegEnumKeyEx(k, 0, &name, &room), ERROR_MORE_DATA);  // "Alpha" needs 6
  room = 6;
  EXPECT_EQ(RegEnumKeyEx(k, 0, &name, &room), ERROR_SUCCESS);
  // On success room is rewritten to the name's length without the terminator.
  EXPECT_EQ(room, 5u);

  // values is preset to nonzero so the test sees the call really wrote 0.
  DWORD sub_keys = 0, values = 7;
  EXPECT_EQ(RegQueryInfoKey(k, &sub_keys, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
  // Four direct children; deep sits one level down and is not counted.
  EXPECT_EQ(sub_keys, 4u);
  EXPECT_EQ(values, 0u);
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "software\\enum\\GAMMA\\Deep"));

  // Values enumerate in the order they were created.
  for (const char* v : {"z", "a", "m"}) ASSERT_EQ(SetBytes(k, v, REG_BINARY, "1"), ERROR_SUCCESS);
  std::vector<std::string> value_names;
  // The loop stops at the first code other than ERROR_SUCCESS, expected to be ERROR_NO_MORE_ITEMS
  // after the third value.
  for (DWORD i = 0; RegEnumValue(k, i, &name, nullptr, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i) {
    value_names.push_back(name);
  }
  EXPECT_EQ(value_names, (std::vector<std::string>{"z", "a", "m"}));
  RegCloseKey(k);
}

TEST_F(RegistryTest, CreateReportsDispositionAndPathErrors) {
  HKEY k = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\A\\B", 0, "", 0, KEY_READ, nullptr, &k, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(k);
  // A trailing backslash and different case still reach the key created above, so the disposition
  // reports it as existing.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\a\\b\\", 0, "", 0, KEY_READ, nullptr, &k, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(k);

  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Missing\\B", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // A failed open resets the output handle to nullptr.
  EXPECT_EQ(k, nullptr);
  // A leading backslash or an empty component between two backslashes is a malformed path, not a
  // missing key.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "\\Software", KEY_READ, &k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\\\A", KEY_READ, &k), ERROR_BAD_PATHNAME);
  // One component of 256 characters is refused and one of 255 is accepted, so 255 is the longest
  // allowed component.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\" + std::string(256, 'x'), 0, "", 0, KEY_READ, nullptr,
                           &k, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\" + std::string(255, 'x'), 0, "", 0, KEY_READ, nullptr,
                           &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(RegistryTest, HandlesCarryTheirRightsAndDie) {
  HKEY read_only = nullptr;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\H"));
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\H", KEY_READ, &read_only), ERROR_SUCCESS);
  // A KEY_READ handle may neither set nor delete values, nor create subkeys under itself.
  EXPECT_EQ(SetBytes(read_only, "v", REG_BINARY, "1"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValue(read_only, "v"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyEx(read_only, "S", 0, "", 0, KEY_READ, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);

  HKEY write_only = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\H", KEY_WRITE, &write_only), ERROR_SUCCESS);
  EXPECT_EQ(SetBytes(write_only, "v", REG_BINARY, "1"), ERROR_SUCCESS);
  DWORD type = 0;
  std::string bytes;
  // A KEY_WRITE handle may set and delete values but not read them.
  EXPECT_EQ(Get(write_only, "v", &type, &bytes), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValue(write_only, "v"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(write_only, "v"), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(RegCloseKey(write_only), ERROR_SUCCESS);
  // A closed handle is invalid for every later call, including a second close and a read.
  EXPECT_EQ(RegCloseKey(write_only), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Get(write_only, "v", &type, &bytes), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Get(nullptr, "v", &type, &bytes), ERROR_INVALID_HANDLE);
  // Closing a root key succeeds and leaves the root usable, as the next RegDeleteKey on
  // HKEY_LOCAL_MACHINE shows.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

  // Deleting the key kills every handle to it, even after a key of the same name comes back.
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\H"), ERROR_SUCCESS);
  EXPECT_EQ(Get(read_only, "v", &type, &bytes), ERROR_KEY_DELETED);
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\H"));
  // The handle stays dead after a new key takes the same path, so a handle names one key instance,
  // not a path.
  EXPECT_EQ(Get(read_only, "v", &type, &bytes), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyEx(read_only, 0, &bytes, nullptr), ERROR_KEY_DELETED);
  // Closing a handle to a deleted key still succeeds, so its slot can be released.
  EXPECT_EQ(RegCloseKey(read_only), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DeleteKeyOnlyWithoutSubkeys) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\D\\Child");
  ASSERT_EQ(SetBytes(k, "v", REG_BINARY, "1"), ERROR_SUCCESS);
  RegCloseKey(k);
  // A key that still has subkeys cannot be deleted and reports ERROR_ACCESS_DENIED; deleting works
  // once the child is gone.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\D"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\D\\child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\D\\child"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\D"), ERROR_SUCCESS);
  // The values went with the key: a new key of that name starts empty.
  k = Create(HKEY_LOCAL_MACHINE, "Software\\D\\Child");
  // Preset to nonzero so that 0 is seen to be written.
  DWORD values = 9;
  EXPECT_EQ(RegQueryInfoKey(k, nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(values, 0u);
  RegCloseKey(k);
  // The keys behind the roots stay.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Classes"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, RootsAndViews) {
  // HKEY_CLASSES_ROOT is HKLM\Software\Classes; HKEY_CURRENT_USER is HKEY_USERS\<sid>.
  RegCloseKey(Create(HKEY_CLASSES_ROOT, ".apk"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "Software\\Classes\\.apk"));
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\U"));
  // CurrentUserSid supplies the component under HKEY_USERS that HKEY_CURRENT_USER stands for.
  EXPECT_TRUE(Exists(HKEY_USERS, CurrentUserSid() + "\\Software\\U"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, "Software\\U"));

  // The 32-bit view of HKLM\Software\X is Software\WOW6432Node\X.
  HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Vendor", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  RegCloseKey(k);
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "Software\\WOW6432Node\\Vendor"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, "Software\\Vendor"));
  // KEY_WOW64_64KEY names the unredirected view, which does not have the key.
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, "Software\\Vendor", KEY_READ | KEY_WOW64_64KEY));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "Software\\Vendor", KEY_READ | KEY_WOW64_32KEY));
  // Relative to a handle on Software, too; Classes is shared; HKCU is not redirected.
  HKEY software = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software", KEY_READ, &software), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(software, "Vendor", KEY_READ | KEY_WOW64_32KEY));
  // Classes is not redirected, so the 32-bit view below Software still finds Classes\\.apk without
  // WOW6432Node.
  EXPECT_TRUE(Exists(software, "Classes\\.apk", KEY_READ | KEY_WOW64_32KEY));
  RegCloseKey(software);
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, "Software\\U", KEY_READ | KEY_WOW64_32KEY));
  // With KEY_WOW64_32KEY the delete follows the same redirection, removing
  // Software\\WOW6432Node\\Vendor.
  EXPECT_EQ(RegDeleteKeyEx(HKEY_LOCAL_MACHINE, "Software\\Vendor", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, "Software\\WOW6432Node\\Vendor"));
}

TEST_F(RegistryTest, AccessListRefusesOpenWriteAndDelete) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoOpen"));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoDelete"));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoWrite"));
  ASSERT_EQ(RegSetKeyDenied(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoOpen", true, false), ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyDenied(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoDelete", false, true), ERROR_SUCCESS);
  // The optional fifth argument denies writing.
  ASSERT_EQ(RegSetKeyDenied(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoWrite", false, false, true), ERROR_SUCCESS);
  // Setting a deny list on a missing key fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegSetKeyDenied(HKEY_LOCAL_MACHINE, "Software\\Acl\\Missing", true, true), ERROR_FILE_NOT_FOUND);

  HKEY k = nullptr;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoOpen", KEY_READ, &k), ERROR_ACCESS_DENIED);
  // RegCreateKeyEx on an existing key is an open too, so the open denial also refuses it, refuses
  // creating beneath it, and refuses its deletion.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoOpen", 0, "", 0, KEY_READ, nullptr, &k, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoOpen\\Sub", 0, "", 0, KEY_READ, nullptr, &k,
                           nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoOpen"), ERROR_ACCESS_DENIED);

  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoDelete"));
  // Reading is still allowed, but asking for KEY_ALL_ACCESS is refused along with the delete.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoDelete", KEY_ALL_ACCESS, &k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoDelete"), ERROR_ACCESS_DENIED);

  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoWrite"));
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoWrite", KEY_WRITE, &k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoWrite\\Sub", 0, "", 0, KEY_READ, nullptr, &k,
                           nullptr),
            ERROR_ACCESS_DENIED);
  // Denied writing refuses a write handle and new subkeys but does not stop the key being deleted.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoWrite"), ERROR_SUCCESS);

  // Lifting the list restores access.
  ASSERT_EQ(RegSetKeyDenied(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoOpen", false, false), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "Software\\Acl\\NoOpen"));
}

TEST_F(RegistryTest, NonAsciiNamesCompareWithoutCase) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\\xC3\x89t\xC3\xA9");  // "Été"
  ASSERT_EQ(SetBytes(k, "\xC3\xA9l\xC3\xA8ve", REG_BINARY, "1"), ERROR_SUCCESS);  // "élève"
  RegCloseKey(k);
  HKEY r = nullptr;
  // Case folding covers letters with accents, not only ASCII.
  ASSERT_EQ(Open(HKEY_CURRENT_USER, "SOFTWARE\\\xC3\xA9T\xC3\x89", KEY_READ, &r), ERROR_SUCCESS);  // "éTÉ"
  DWORD type = 0;
  std::string bytes;
  EXPECT_EQ(Get(r, "\xC3\x89L\xC3\x88VE", &type, &bytes), ERROR_SUCCESS);  // "ÉLÈVE"
  RegCloseKey(r);
  std::string name;
  HKEY sw = nullptr;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, "Software", KEY_READ, &sw), ERROR_SUCCESS);
  // Index 0 is expected to be the new key, which relies on the fresh prefix holding no other
  // subkey of HKCU\\Software.
  ASSERT_EQ(RegEnumKeyEx(sw, 0, &name, nullptr), ERROR_SUCCESS);
  // Enumeration returns the name in the case it was created with, not in the case used for later
  // lookups.
  EXPECT_EQ(name, "\xC3\x89t\xC3\xA9");
  RegCloseKey(sw);
}

TEST_F(RegistryTest, ThreadsShareTheStore) {
  constexpr int kThreads = 4;
  constexpr int kValues = 100;
  std::vector<std::thread> threads;
  // Each thread counts only into its own slot, so the counters need no locking.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kValues; ++i) {
        HKEY k = nullptr;
        // All threads create the same key at once; each call after the first must open the
        // existing key instead of failing.
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\T", 0, "", 0, KEY_WRITE, nullptr, &k, nullptr) !=
            ERROR_SUCCESS) {
          ++failures[t];
          continue;
        }
        const uint64_t v = i;
        // The value names are unique per thread and loop index, so 4 threads times 100 values must
        // leave 400 distinct values.
        if (RegSetValueEx(k, std::to_string(t) + "-" + std::to_string(i), 0, REG_QWORD, &v, 8) != ERROR_SUCCESS) {
          ++failures[t];
        }
        RegCloseKey(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0);
  HKEY k = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\T", KEY_READ, &k), ERROR_SUCCESS);
  DWORD values = 0;
  EXPECT_EQ(RegQueryInfoKey(k, nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(values, static_cast<DWORD>(kThreads * kValues));
  RegCloseKey(k);
}

// Starts a child program with argv; waits for it up to `deadline`, ending it after that.
int RunChildren(const std::vector<std::vector<std::string>>& argvs, std::chrono::seconds limit) {
  std::vector<pid_t> pids;
  for (const auto& args : argvs) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] must be a full path, because posix_spawn does not search PATH.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    pids.push_back(pid);
  }
  // One deadline is shared by all children, so limit bounds the total wait, not each child.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int failed = 0;
  for (pid_t pid : pids) {
    int status = 0;
    while (true) {
      // WNOHANG polls every 20 ms so the deadline can be checked between polls.
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // The blocking wait after SIGKILL reaps the child; its status then fails WIFEXITED, so it
        // counts as failed.
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The return value is the number of children that did not exit with status 0; 0 means all
    // succeeded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

TEST_F(RegistryTest, TwoProcessesWriteOneHiveAndNothingIsLost) {
  constexpr int kCount = 1000;
  const std::string child = std::string(QUENLIX_TEST_BIN_DIR) + "/registry_writer_child";
  // Each child gets the key path, a tag used as the value-name prefix, and the count of values to
  // write.
  ASSERT_EQ(RunChildren({{child, "Software\\Shared", "a", std::to_string(kCount)},
                         {child, "Software\\Shared", "b", std::to_string(kCount)}},
                        std::chrono::seconds(240)),
            0);
  HKEY k = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Shared", KEY_READ, &k), ERROR_SUCCESS);
  for (const char* tag : {"a", "b"}) {
    for (int i = 0; i < kCount; ++i) {
      // Preset to all ones so a read that writes nothing cannot match i.
      uint64_t v = ~0ull;
      DWORD size = sizeof v, type = 0;
      const std::string name = std::string(tag) + "-" + std::to_string(i);
      ASSERT_EQ(RegQueryValueEx(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS)
          << name;
      EXPECT_EQ(type, REG_QWORD);
      EXPECT_EQ(v, static_cast<uint64_t>(i));
    }
  }
  DWORD sub_keys = 0, values = 0;
  EXPECT_EQ(RegQueryInfoKey(k, &sub_keys, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(values, 2u * kCount);
  // Expects each child to leave kCount/10 subkeys, so 2 × 100 = 200 for 1000 values each.
  EXPECT_EQ(sub_keys, 2u * (kCount / 10));
  RegCloseKey(k);
}

TEST_F(RegistryTest, AnUnusableStoreAnswersWithAnError) {
  // A folder where the database file belongs.
  std::filesystem::create_directories(prefix_.dir() / "registry.db");
  HKEY k = nullptr;
  EXPECT_NE(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\X", 0, "", 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The failed create must leave the output handle nullptr.
  EXPECT_EQ(k, nullptr);
  DWORD type = 0;
  // Queries on a root key fail too, since the root itself lives in the store.
  EXPECT_NE(RegQueryValueEx(HKEY_LOCAL_MACHINE, "v", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
}

// A damaged registry file fails every call, and SQLite's own message with the file goes into the log
// once, not once per call.
TEST_F(RegistryTest, ADamagedStoreSaysWhyInTheLogOnce) {
  const auto file = prefix_.dir() / "registry.db";
  {
    std::ofstream out(file, std::ios::binary);
    // Plain text where SQLite expects its file header, so opening the store fails with SQLite's
    // "not a database" error.
    for (int i = 0; i < 64; ++i) out << "this is no database file, only words where pages belong. ";
  }
  LayerLogCapture log;
  for (int i = 0; i < 3; ++i) {
    HKEY k = nullptr;
    EXPECT_NE(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Halvern", 0, "", 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
  }
  // Exactly one log line names both the file and SQLite's message, after three failing calls.
  EXPECT_EQ(log.Count({file.string(), "not a database"}), 1u);
  // No other line may appear, so the repeated failures add nothing further to the log.
  EXPECT_EQ(log.Lines().size(), 1u);
}

// The busy time-out comes from a setting: a value too large for SQLite waits as long as it can (it
// used to be cut to a negative int, which means no wait at all); a negative one is the default.
TEST(RegistryBusyTimeout, HugeValuesWaitAndNegativeOnesAreTheDefault) {
  for (const char* value : {"9223372036854775807", "-5"}) {
    SCOPED_TRACE(value);
    // Declared inside the loop so each setting value gets its own prefix and registry file.
    fixtures::TempPrefix prefix;
    ASSERT_TRUE(SetSetting("registry.busy_timeout_ms", value));
    LayerLogCapture log;
    // Another connection holds the write lock for a while.
    {
      HKEY k = nullptr;  // creates the file
      ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\A", 0, "", 0, KEY_WRITE, nullptr, &k, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(k);
    }
    // A second connection opened directly on the file, outside the registry API; BEGIN IMMEDIATE
    // takes the write lock until the thread commits after 300 ms.
    SQLite::Database other((prefix.dir() / "registry.db").string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other.exec("COMMIT");
    });
    HKEY k = nullptr;
    // Succeeds only if the registry waits out the 300 ms lock; a zero wait would fail as busy.
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\B", 0, "", 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    release.join();
    RegCloseKey(k);
    // Only the negative setting is expected to log a warning naming the setting; the huge value is
    // used without one.
    EXPECT_EQ(log.Count({"registry.busy_timeout_ms", "negative"}), value[0] == '-' ? 1u : 0u);
  }
}

TEST(RegistryPrefix, EachPrefixHasItsOwnRegistry) {
  HKEY old_handle = nullptr;
  {
    fixtures::TempPrefix first;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\P", 0, "", 0, KEY_READ, nullptr, &old_handle, nullptr),
              ERROR_SUCCESS);
    // Shared with the product's other processes: owner and group may read and write.
    const auto perms = std::filesystem::status(first.dir() / "registry.db").permissions();
    // Masking with perms::all drops the special bits, leaving read and write for owner and group
    // and nothing for others.
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::group_write);
  }
  fixtures::TempPrefix second;
  HKEY k = nullptr;
  // The second prefix has a registry of its own, so the key made under the first is absent.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\P", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // A handle of the earlier prefix means nothing here.
  EXPECT_EQ(RegEnumKeyEx(old_handle, 0, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  std::string name;
  EXPECT_EQ(RegEnumKeyEx(old_handle, 0, &name, nullptr), ERROR_INVALID_HANDLE);
}

}  // namespace
