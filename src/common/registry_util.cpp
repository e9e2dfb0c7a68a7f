/*
 * Wraps the registry calls behind the product's read and write helpers: each public function opens
 * its own key in the 64-bit view and converts between UTF-8 and UTF-16 little-endian bytes, or
 * between integers and little-endian bytes. The writes share OpenOrCreateForWrite and Answer, and
 * the `...OrLog` forms pass them through LoggedWrite, which turns a refusal into a
 * RegistryWriteFailure for the log. DeleteTree removes key trees recursively, up to a fixed depth.
 */
#include "common/registry_util.h"

#include <cstring>
#include <functional>

#include "common/log/install_logger.h"
#include "common/string_util.h"

using namespace platform;

namespace {

// Room for a subkey name in the tree deletion: 260 UTF-16 units, terminator included.
constexpr DWORD kSubkeyNameRoom = 260;
// Keys nest at most this deep; a deeper tree is not followed.
constexpr int kMaxTreeDepth = 512;

// Opens the key for writing; creates it when that fails; opens it once more when creating fails too.
// The registry's answer: ERROR_SUCCESS, or the error of creating the key.
LONG OpenOrCreateForWrite(HKEY root, std::string_view key, ScopedHKey* out) {
  if (RegOpenKeyEx(root, key, 0, KEY_WRITE | KEY_WOW64_64KEY, out->receive()) == ERROR_SUCCESS) return ERROR_SUCCESS;
  const LONG created = RegCreateKeyEx(root, key, 0, "", REG_OPTION_NON_VOLATILE,
                                      KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, nullptr, out->receive(), nullptr);
  if (created == ERROR_SUCCESS) return ERROR_SUCCESS;
  // A key that exists by now (say, made by another process between the calls) is still opened; the
  // error reported stays that of creation.
  if (RegOpenKeyEx(root, key, 0, KEY_WRITE | KEY_WOW64_64KEY, out->receive()) == ERROR_SUCCESS) return ERROR_SUCCESS;
  return created;
}

// Stores the registry's answer for a caller that asked for it; true on success.
bool Answer(LONG rc, LONG* error) {
  if (error) *error = rc;
  return rc == ERROR_SUCCESS;
}

// Reads a value of exactly one type into `size` bytes; false when missing, of another type or larger.
bool ReadFixed(HKEY root, std::string_view key, std::string_view name, DWORD want_type, void* out, DWORD size) {
  DWORD type = REG_NONE;
  DWORD got = size;
  // Zero-filled first, so a shorter stored value leaves its high bytes at 0: a 4-byte REG_QWORD of
  // 01 00 00 00 reads as 1.
  std::memset(out, 0, size);
  // The key opened, read and closed in one step of the registry.
  if (RegGetValue(root, key, name, RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, &type, out, &got) != ERROR_SUCCESS) {
    return false;
  }
  // RRF_RT_ANY lets every type through the call, so the type is checked here; a value larger than
  // `size` already fails the call.
  return type == want_type;
}

bool DeleteTree(HKEY root, const std::string& key, int depth) {
  // A key without subkeys goes in one call; only a key that still has subkeys is opened and
  // emptied.
  if (RegDeleteKey(root, key) == ERROR_SUCCESS) return true;
  ScopedHKey k;
  const LONG rc = RegOpenKeyEx(root, key, 0, KEY_READ | KEY_WOW64_64KEY, k.receive());
  // A key that cannot be opened counts as deleted only when it does not exist.
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND;
  if (depth >= kMaxTreeDepth) return false;
  std::string prefix = key;
  if (prefix.empty() || prefix.back() != '\\') prefix.push_back('\\');
  std::string previous;
  while (true) {
    std::string sub;
    DWORD room = kSubkeyNameRoom;
    // Always index 0: each deleted subkey shifts the rest down, so the next one is again at index
    // 0.
    if (RegEnumKeyEx(k.get(), 0, &sub, &room) != ERROR_SUCCESS) break;
    // A subkey that comes back after it was "deleted" (one that cannot be addressed by its path, or that
    // another process keeps re-creating) would hold this loop forever: stop there.
    if (!previous.empty() && sub == previous) break;
    // A subtree that cannot be removed ends the loop; the final delete below then fails because
    // that subkey remains.
    if (!DeleteTree(root, prefix + sub, depth + 1)) break;
    previous = sub;
  }
  k.Reset();
  return RegDeleteKey(root, key) == ERROR_SUCCESS;
}

}  // namespace

std::string ReadRegistryString(HKEY root, std::string_view key, std::string_view name,
                               std::string_view default_value) {
  ScopedHKey k;
  if (RegOpenKeyEx(root, key, 0, KEY_READ | KEY_WOW64_64KEY, k.receive()) != ERROR_SUCCESS) {
    return std::string(default_value);
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  // The first query asks for the size only; fewer than 2 bytes cannot hold one UTF-16 character.
  if (RegQueryValueEx(k.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size < 2) {
    return std::string(default_value);
  }
  // The buffer is rounded down to an even size, so a 7-byte value gets 6 bytes of room; the second
  // query then fails and the default is returned.
  std::string bytes(size & ~1u, '\0');
  size = static_cast<DWORD>(bytes.size());
  if (RegQueryValueEx(k.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::string(default_value);
  }
  // A value emptied between the two queries gives empty text, not the default.
  if (size == 0) return std::string();
  if (size % 2 != 0) return std::string(default_value);
  bytes.resize(size);
  std::u16string text = Utf16LeBytesToWide(bytes);
  if (text.back() != u'\0') return std::string(default_value);
  // Cut at the first zero character: the text "a", 0, "b", 0 reads as "a".
  text.resize(text.find(u'\0'));
  return WideToUtf8(text);
}

int64_t ReadRegistryQword(HKEY root, std::string_view key, std::string_view name, int64_t default_value) {
  uint8_t bytes[8];
  if (!ReadFixed(root, key, name, REG_QWORD, bytes, sizeof bytes)) return default_value;
  uint64_t v = 0;
  // Little-endian: byte 0 is the lowest, so 01 followed by seven 00 bytes reads as 1; values of
  // 2^63 and above come back negative.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return static_cast<int64_t>(v);
}

int64_t ReadRegistryDword(HKEY root, std::string_view key, std::string_view name, int64_t default_value) {
  uint8_t bytes[4];
  if (!ReadFixed(root, key, name, REG_DWORD, bytes, sizeof bytes)) return default_value;
  // Assembled as an unsigned 32-bit number, so FF FF FF FF reads as 4294967295, never -1.
  return static_cast<int64_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

bool WriteRegistryString(HKEY root, std::string_view key, std::string_view name, std::string_view value,
                         LONG* error) {
  ScopedHKey k;
  if (const LONG rc = OpenOrCreateForWrite(root, key, &k); rc != ERROR_SUCCESS) return Answer(rc, error);
  // Nothing is stored: the open-or-create above has already made the key, which is all such a call
  // asks for.
  if (name.empty() && value.empty()) return Answer(ERROR_SUCCESS, error);
  value = value.substr(0, value.find('\0'));
  std::u16string text = Utf8ToWide(value);
  // The terminator counts in the stored size: "ab" is written as 6 bytes, and "ab\0c" is stored as
  // "ab".
  text.push_back(u'\0');
  const std::string bytes = WideToUtf16LeBytes(text);
  return Answer(RegSetValueEx(k.get(), name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())), error);
}

bool WriteRegistryQword(HKEY root, std::string_view key, std::string_view name, int64_t value, LONG* error) {
  ScopedHKey k;
  if (const LONG rc = OpenOrCreateForWrite(root, key, &k); rc != ERROR_SUCCESS) return Answer(rc, error);
  uint8_t bytes[8];
  const auto v = static_cast<uint64_t>(value);
  // Two's complement, little-endian: -1 is stored as eight FF bytes and ReadRegistryQword gives -1
  // back.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return Answer(RegSetValueEx(k.get(), name, 0, REG_QWORD, bytes, sizeof bytes), error);
}

bool WriteRegistryDword(HKEY root, std::string_view key, std::string_view name, uint32_t value, LONG* error) {
  ScopedHKey k;
  if (const LONG rc = OpenOrCreateForWrite(root, key, &k); rc != ERROR_SUCCESS) return Answer(rc, error);
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return Answer(RegSetValueEx(k.get(), name, 0, REG_DWORD, bytes, sizeof bytes), error);
}

std::string_view RegistryRootName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (root == HKEY_USERS) return "HKEY_USERS";
  return "(a key)";
}

void LogRegistryWriteFailure(const RegistryWriteFailure& f) {
  const std::string_view name = f.name.empty() ? std::string_view("(default)") : std::string_view(f.name);
  QLOG("registry value {} of {}\\{} not written, error {}", name, RegistryRootName(f.root), f.key, f.error);
}

namespace {

bool LoggedWrite(HKEY root, std::string_view key, std::string_view name, const std::function<bool(LONG*)>& write) {
  LONG error = ERROR_SUCCESS;
  if (write(&error)) return true;
  LogRegistryWriteFailure({root, std::string(key), std::string(name), error});
  return false;
}

}  // namespace

bool WriteRegistryStringOrLog(HKEY root, std::string_view key, std::string_view name, std::string_view value) {
  return LoggedWrite(root, key, name, [&](LONG* e) { return WriteRegistryString(root, key, name, value, e); });
}

bool WriteRegistryQwordOrLog(HKEY root, std::string_view key, std::string_view name, int64_t value) {
  return LoggedWrite(root, key, name, [&](LONG* e) { return WriteRegistryQword(root, key, name, value, e); });
}

bool WriteRegistryDwordOrLog(HKEY root, std::string_view key, std::string_view name, uint32_t value) {
  return LoggedWrite(root, key, name, [&](LONG* e) { return WriteRegistryDword(root, key, name, value, e); });
}

bool HasRegistryQword(std::string_view key, std::string_view name) {
  uint8_t bytes[8];
  // HKEY_LOCAL_MACHINE only; a REG_DWORD of that name counts as absent.
  return ReadFixed(HKEY_LOCAL_MACHINE, key, name, REG_QWORD, bytes, sizeof bytes);
}

bool DeleteRegistryValues(std::string_view key, const std::vector<std::string>& names) {
  ScopedHKey k;
  const LONG rc = RegOpenKeyEx(HKEY_CURRENT_USER, key, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, k.receive());
  // A missing key means nothing is left to delete, so it succeeds; any other open failure returns
  // false before any name is tried.
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND;
  bool ok = true;
  for (const auto& name : names) {
    const LONG del = RegDeleteValue(k.get(), name);
    // E.g. names {"a", "b"} with "a" already gone still give true.
    if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) ok = false;
  }
  return ok;
}

bool DeleteRegistryKeyTree(HKEY root, std::string_view key) {
  // An empty path names the hive itself, which is never wiped.
  if (key.empty()) return false;
  // The depth starts at 0; a tree nested deeper than kMaxTreeDepth levels makes DeleteTree give up
  // with false.
  return DeleteTree(root, std::string(key), 0);
}
