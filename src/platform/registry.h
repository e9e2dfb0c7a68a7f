// The machine's registry: a tree of keys, each with typed values, kept in the SQLite file
// <prefix>/registry.db and shared by every process of the prefix.
//
// The surface is the one the product's code was written against: key handles (`HKEY`), the predefined
// roots, open/create/query/set/delete/enumerate calls answering Windows error numbers. Text parameters
// (key paths, value names) are UTF-8; value data is bytes, stored exactly as set (a REG_SZ is the
// UTF-16LE bytes the caller gives, with or without a terminator, of any size).
//
// - Hives: HKEY_LOCAL_MACHINE and HKEY_USERS are stored roots. HKEY_CURRENT_USER is the subkey of
//   HKEY_USERS named by the user's security id (`CurrentUserSid`); HKEY_CLASSES_ROOT is
//   HKEY_LOCAL_MACHINE\Software\Classes.
// - Key paths are relative to a handle, components separated by backslashes. Key and value names
//   compare without case and keep the case they were created with.
// - Views: with KEY_WOW64_32KEY, the key <X> below HKEY_LOCAL_MACHINE\Software is the key
//   Software\WOW6432Node\<X>, except for Software\Classes, which both views share. The 64-bit view
//   is the default.
// - Each call is one SQLite transaction (WAL journal, busy time-out), so several processes and threads
//   may use the registry at once. A key that is deleted invalidates the open handles to it: calls on
//   them answer ERROR_KEY_DELETED.
// - Access: a handle carries the rights it was opened with and calls check them (ERROR_ACCESS_DENIED).
//   Each key has a small access list (`RegSetKeyDenied`) that can refuse opening, writing or deleting
//   it, for every process; that is how tests and the demo produce access errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32_error.h"

namespace platform {

struct HKEY__ {
  int predefined;
};
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

namespace registry_detail {
extern HKEY__ classes_root;
extern HKEY__ current_user;
extern HKEY__ local_machine;
extern HKEY__ users;
}  // namespace registry_detail

inline constexpr HKEY HKEY_CLASSES_ROOT = &registry_detail::classes_root;
inline constexpr HKEY HKEY_CURRENT_USER = &registry_detail::current_user;
inline constexpr HKEY HKEY_LOCAL_MACHINE = &registry_detail::local_machine;
inline constexpr HKEY HKEY_USERS = &registry_detail::users;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights.
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// RegCreateKeyEx options and dispositions. A volatile key is kept like a non-volatile one.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Limits: a key name has at most 255 characters, a value name at most 16,383 (UTF-16 units).
inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;

// Opens an existing key. `options` must be 0. The new handle is stored in `*result` (nullptr on failure).
// ERROR_FILE_NOT_FOUND when the key (or a key on its path) does not exist, ERROR_ACCESS_DENIED when its
// access list refuses the open or the rights asked for.
LONG RegOpenKeyEx(HKEY key, std::string_view sub_key, DWORD options, REGSAM desired, PHKEY result);

// Opens a key, creating it and the missing keys on its path. `disposition` (optional) tells which.
// Creating needs KEY_CREATE_SUB_KEY on `key` unless it is a predefined root.
LONG RegCreateKeyEx(HKEY key, std::string_view sub_key, DWORD reserved, std::string_view key_class,
                    DWORD options, REGSAM desired, const void* security_attributes, PHKEY result,
                    DWORD* disposition);

// Queries a value by name ("" is the key's default value). As on Windows: `type` gets the type when the
// value exists; with `data` null and `data_size` given, `*data_size` gets the size; with a buffer too
// small, ERROR_MORE_DATA and `*data_size` gets the size needed; otherwise the bytes are copied and
// `*data_size` gets their count. Needs KEY_QUERY_VALUE.
LONG RegQueryValueEx(HKEY key, std::string_view value_name, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* data_size);

// RegGetValue flags: the value types accepted, and the view of `sub_key`.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
inline constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;

// Queries a value of `sub_key` ("": of `key` itself) without a handle of its own, in one read of the
// store: the key must exist and allow KEY_QUERY_VALUE. `flags` names the accepted types (a value of
// another type answers ERROR_UNSUPPORTED_TYPE) and may pick the view. Type, data and size as for
// `RegQueryValueEx`; the bytes come as stored (strings are neither terminated nor expanded).
LONG RegGetValue(HKEY key, std::string_view sub_key, std::string_view value_name, DWORD flags, DWORD* type,
                 void* data, DWORD* data_size);

// Sets a value: its type and exactly `size` bytes of `data`. Needs KEY_SET_VALUE.
LONG RegSetValueEx(HKEY key, std::string_view value_name, DWORD reserved, DWORD type, const void* data,
                   DWORD size);

// Deletes a value. ERROR_FILE_NOT_FOUND when it does not exist. Needs KEY_SET_VALUE.
LONG RegDeleteValue(HKEY key, std::string_view value_name);

// Deletes a key with its values. A key that has subkeys is not deleted (ERROR_ACCESS_DENIED), nor is a
// predefined root or a hive's own key. `RegDeleteKeyEx` picks the view with KEY_WOW64_32KEY or
// KEY_WOW64_64KEY; `RegDeleteKey` uses the 64-bit view.
LONG RegDeleteKey(HKEY key, std::string_view sub_key);
LONG RegDeleteKeyEx(HKEY key, std::string_view sub_key, REGSAM desired, DWORD reserved);

// Enumerates subkeys in the order of their names (without case): the one at `index`, or
// ERROR_NO_MORE_ITEMS past the last. `*name_length` is, on entry, the room of the caller's buffer in
// UTF-16 units including the terminator (the name must fit with its terminator, else ERROR_MORE_DATA);
// on return the name's length in UTF-16 units without the terminator. A null `name_length` means
// unlimited room. Needs KEY_ENUMERATE_SUB_KEYS.
LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name, DWORD* name_length);

// Enumerates values in the order they were created. Name room as for `RegEnumKeyEx`; data as for
// `RegQueryValueEx` (a value whose data does not fit answers ERROR_MORE_DATA). Needs KEY_QUERY_VALUE.
LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* name_length, DWORD* reserved,
                  DWORD* type, BYTE* data, DWORD* data_size);

// Counts of a key: subkeys, longest subkey name, values, longest value name (UTF-16 units), longest
// value data (bytes). Any pointer may be null. Needs KEY_QUERY_VALUE.
LONG RegQueryInfoKey(HKEY key, DWORD* sub_keys, DWORD* max_sub_key_length, DWORD* values,
                     DWORD* max_value_name_length, DWORD* max_value_length);

// Closes a handle. Closing a predefined root is accepted and does nothing.
LONG RegCloseKey(HKEY key);

// The access list of a key (64-bit view), for every process of the prefix: refuse opening it, deleting
// it, or opening it with rights to write (values or subkeys). The key must exist. Used by tests and the
// demo to produce access errors.
LONG RegSetKeyDenied(HKEY root, std::string_view sub_key, bool deny_open, bool deny_delete,
                     bool deny_write = false);

// The security id of the current user: HKEY_CURRENT_USER is HKEY_USERS\<this>.
std::string CurrentUserSid();

// A handle that is closed when the object ends.
class ScopedHKey {
 public:
  ScopedHKey() = default;
  explicit ScopedHKey(HKEY key) : key_(key) {}
  ~ScopedHKey() { Reset(); }
  ScopedHKey(const ScopedHKey&) = delete;
  ScopedHKey& operator=(const ScopedHKey&) = delete;
  ScopedHKey(ScopedHKey&& other) noexcept : key_(other.Release()) {}
  ScopedHKey& operator=(ScopedHKey&& other) noexcept {
    if (this != &other) {
      Reset();
      key_ = other.Release();
    }
    return *this;
  }

  HKEY get() const { return key_; }
  PHKEY receive() {
    Reset();
    return &key_;
  }
  HKEY Release() {
    HKEY k = key_;
    key_ = nullptr;
    return k;
  }
  void Reset() {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
  }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace platform
