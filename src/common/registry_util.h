// The registry functions through which the product reads and writes its registry values. Each call opens
// and closes its own key (64-bit view) and never throws. Only the `...OrLog` writes log: a read that
// fails gives the caller's default, a write or deletion that fails gives false. Text is UTF-8 here; the registry keeps
// it as UTF-16 (REG_SZ with its terminating zero character).
//
// The product's numbers are REG_QWORD (8 bytes): `ReadRegistryQword` reads nothing else, so a REG_DWORD
// of the same name reads as the default. `ReadRegistryDword`/`WriteRegistryDword` are for the few values
// that other programs keep as REG_DWORD; they read only REG_DWORD values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// A REG_SZ or REG_EXPAND_SZ value (unexpanded) as UTF-8 text. The default when the key or value is
// missing, of another type, shorter than one character, of an odd size, or stored without its
// terminating zero character. Text after the first zero character is not returned.
std::string ReadRegistryString(platform::HKEY root, std::string_view key, std::string_view name,
                               std::string_view default_value);

// A REG_QWORD value; the default when missing, of another type or larger than 8 bytes.
int64_t ReadRegistryQword(platform::HKEY root, std::string_view key, std::string_view name,
                          int64_t default_value);

// Writes a REG_SZ (the text up to its first zero character, with one terminating zero character; an
// empty name is the key's default value), creating the key when missing. With both name and value
// empty only the key is created. Returns whether it succeeded; `error`, when given, receives the
// registry's answer (ERROR_SUCCESS or its Win32 error number).
bool WriteRegistryString(platform::HKEY root, std::string_view key, std::string_view name, std::string_view value,
                         platform::LONG* error = nullptr);

// Writes a REG_QWORD, creating the key when missing; `error` as for WriteRegistryString.
bool WriteRegistryQword(platform::HKEY root, std::string_view key, std::string_view name, int64_t value,
                        platform::LONG* error = nullptr);

// Whether HKEY_LOCAL_MACHINE\<key> has a REG_QWORD value of that name.
bool HasRegistryQword(std::string_view key, std::string_view name);

// Deletes the named values of HKEY_CURRENT_USER\<key>. True when every value is gone afterwards (a
// missing value or a missing key counts as deleted); a failure does not stop the remaining names.
bool DeleteRegistryValues(std::string_view key, const std::vector<std::string>& names);
// The same, by the name the product's other modules use.
inline bool DeleteRegistryValue(std::string_view key, const std::vector<std::string>& names) {
  return DeleteRegistryValues(key, names);
}

// Deletes a key with all its subkeys and values. True when the key is gone (or never existed). Ends
// (false) at the first subkey that cannot be opened or deleted, leaving the rest in place. An empty key
// path (the whole hive) is refused.
bool DeleteRegistryKeyTree(platform::HKEY root, std::string_view key);

// A REG_DWORD value (4 bytes) as a number from 0 to 2^32 - 1; the default when missing, of another type
// or larger than 4 bytes.
int64_t ReadRegistryDword(platform::HKEY root, std::string_view key, std::string_view name,
                          int64_t default_value);
// Writes a REG_DWORD, creating the key when missing; `error` as for WriteRegistryString.
bool WriteRegistryDword(platform::HKEY root, std::string_view key, std::string_view name, uint32_t value,
                        platform::LONG* error = nullptr);

// A write that failed: where it went and the registry's answer.
struct RegistryWriteFailure {
  platform::HKEY root = nullptr;
  std::string key;
  std::string name;
  platform::LONG error = 0;
};

// The predefined root's name as the log writes it ("HKEY_LOCAL_MACHINE", ...).
std::string_view RegistryRootName(platform::HKEY root);

// Logs a write the registry refused: the value's name, its key with the hive, and the registry's error.
void LogRegistryWriteFailure(const RegistryWriteFailure& failure);

// The writes of values the run goes on without: the same as the writes above, and a failure is logged
// (`LogRegistryWriteFailure`). The result is returned for the callers that look at it.
bool WriteRegistryStringOrLog(platform::HKEY root, std::string_view key, std::string_view name,
                              std::string_view value);
bool WriteRegistryQwordOrLog(platform::HKEY root, std::string_view key, std::string_view name, int64_t value);
bool WriteRegistryDwordOrLog(platform::HKEY root, std::string_view key, std::string_view name, uint32_t value);

// The installer always acts with its own account: HKEY_CURRENT_USER is the hive of the user the process
// runs as. Callers that would read the console user's hive when running as the system account take
// this guard around their access; it changes nothing.
class ImpersonationGuard {
 public:
  ImpersonationGuard() = default;
  ImpersonationGuard(const ImpersonationGuard&) = delete;
  ImpersonationGuard& operator=(const ImpersonationGuard&) = delete;
  bool impersonating() const { return false; }
};
[[nodiscard]] inline ImpersonationGuard ImpersonateConsoleUserIfNeeded(platform::HKEY /*root*/) { return {}; }
