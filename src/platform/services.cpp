/*
 * Keeps service records as registry keys under the Services key of HKEY_LOCAL_MACHINE. Creation
 * writes Type, Start, CurrentState, ImagePath and DisplayName, while start and stop change only
 * CurrentState. Every operation reopens the key by name through OpenService, which checks the name
 * and elevation and maps a missing key to 1060, so no state is kept between calls. Deletion
 * removes the whole subtree, children before their parent.
 */
#include "platform/services.h"

#include <string>

#include "platform/elevation.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

std::string KeyOf(std::string_view name) { return std::string(kServicesKey) + "\\" + std::string(name); }

bool ValidName(std::string_view name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of("\\/") == std::string_view::npos;
}

LONG SetDword(HKEY key, std::string_view name, DWORD v) {
  return RegSetValueEx(key, name, 0, REG_DWORD, &v, sizeof v);
}

// REG_SZ bytes of UTF-8 text: UTF-16LE with its terminator; ill-formed input becomes U+FFFD.
std::string Utf16LeBytes(std::string_view text) {
  std::u16string w;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. Any other lead byte gives 0, which marks the sequence invalid.
    const int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + len <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      ok = (t & 0xC0) == 0x80;
      cp = (cp << 6) | (t & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // A truncated sequence, a bad continuation byte, an overlong form below kMin for its length, a
    // value above 0x10FFFF or a surrogate each give one U+FFFD, and decoding resumes at the next
    // byte.
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      w.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // Code points above U+FFFF become a surrogate pair, e.g. U+1F600 gives D83D DE00.
    if (cp >= 0x10000) {
      w.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      w.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      w.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<size_t>(len);
  }
  // The terminator is stored as part of the data, so "A" becomes 41 00 00 00.
  w.push_back(u'\0');
  std::string bytes;
  for (char16_t c : w) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

LONG SetText(HKEY key, std::string_view name, std::string_view text) {
  const std::string bytes = Utf16LeBytes(text);
  return RegSetValueEx(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LONG OpenService(std::string_view name, ScopedHKey* key) {
  // The name is checked before elevation, so a bad name gives the invalid-name error even to an
  // unelevated process.
  if (!ValidName(name)) return ERROR_INVALID_NAME;
  if (!IsElevated()) return ERROR_ACCESS_DENIED;
  LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, KeyOf(name), 0, KEY_ALL_ACCESS, key->receive());
  return r == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : r;
}

// Deletes a key and its subkeys; gives up on a subkey that cannot be removed instead of looping.
LONG DeleteTree(HKEY parent, const std::string& path, int depth) {
  // Trees deeper than 64 levels are refused with access denied.
  if (depth > 64) return ERROR_ACCESS_DENIED;
  ScopedHKey key;
  LONG r = RegOpenKeyEx(parent, path, 0, KEY_ALL_ACCESS, key.receive());
  if (r != ERROR_SUCCESS) return r;
  for (;;) {
    std::string child;
    // Index 0 is always taken because each deleted child shifts the rest down. A child that cannot
    // be deleted aborts the whole delete, so the loop does not keep finding it.
    if (RegEnumKeyEx(key.get(), 0, &child, nullptr) != ERROR_SUCCESS) break;
    if (DeleteTree(parent, path + "\\" + child, depth + 1) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
  }
  // The key is closed before RegDeleteKey removes it.
  key.Reset();
  return RegDeleteKey(parent, path);
}

}  // namespace

LONG CreateServiceRecord(std::string_view name, std::string_view display_name, DWORD type, DWORD start,
                         std::string_view image_path) {
  if (!ValidName(name)) return ERROR_INVALID_NAME;
  if (!IsElevated()) return ERROR_ACCESS_DENIED;
  ScopedHKey key;
  DWORD disposition = 0;
  LONG r = RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyOf(name), 0, "", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                          key.receive(), &disposition);
  if (r != ERROR_SUCCESS) return r;
  // An existing key means the service exists, and its values are left as they were.
  if (disposition == REG_OPENED_EXISTING_KEY) return ERROR_SERVICE_EXISTS;
  // Values are written in this order and the first failure is returned. The key and any values
  // already written stay in place.
  for (LONG e : {SetDword(key.get(), "Type", type), SetDword(key.get(), "Start", start),
                 SetDword(key.get(), "CurrentState", kServiceStopped), SetText(key.get(), "ImagePath", image_path),
                 SetText(key.get(), "DisplayName", display_name)}) {
    if (e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

LONG OpenServiceRecord(std::string_view name) {
  ScopedHKey key;
  return OpenService(name, &key);
}

LONG QueryServiceState(std::string_view name, DWORD* state) {
  ScopedHKey key;
  LONG r = OpenService(name, &key);
  if (r != ERROR_SUCCESS) return r;
  // A missing or malformed CurrentState reads as stopped.
  DWORD type = 0, v = kServiceStopped, size = sizeof v;
  if (RegQueryValueEx(key.get(), "CurrentState", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof v) {
    v = kServiceStopped;
  }
  *state = v;
  return ERROR_SUCCESS;
}

LONG StartServiceRecord(std::string_view name) {
  ScopedHKey key;
  LONG r = OpenService(name, &key);
  // The current state is not checked here; StartService checks it before calling.
  return r != ERROR_SUCCESS ? r : SetDword(key.get(), "CurrentState", kServiceRunning);
}

LONG StopServiceRecord(std::string_view name) {
  DWORD state = 0;
  LONG r = QueryServiceState(name, &state);
  if (r != ERROR_SUCCESS) return r;
  // Only a running service can be stopped; any other state gives not active.
  if (state != kServiceRunning) return ERROR_SERVICE_NOT_ACTIVE;
  ScopedHKey key;
  r = OpenService(name, &key);
  return r != ERROR_SUCCESS ? r : SetDword(key.get(), "CurrentState", kServiceStopped);
}

LONG DeleteServiceRecord(std::string_view name) {
  ScopedHKey key;
  LONG r = OpenService(name, &key);
  if (r != ERROR_SUCCESS) return r;
  // The open served only to check the name, elevation and existence. The key is closed before its
  // tree is deleted.
  key.Reset();
  ScopedHKey services;
  r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, services.receive());
  if (r != ERROR_SUCCESS) return r;
  // The subtree path is the bare name, relative to the Services key opened here.
  return DeleteTree(services.get(), std::string(name), 0);
}

}  // namespace platform
