// qreg: the registry of the prefix named by QUENLIX_PREFIX, from the command line, in the manner of the
// Windows "reg" command.
//
//   qreg query  KEY [/v NAME | /ve] [/s] [/reg:32|/reg:64]
//   qreg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA | /x HEX] [/f] [/reg:32|/reg:64]
//   qreg delete KEY [/v NAME | /ve | /va] [/f] [/reg:32|/reg:64]
//   qreg deny   KEY [open] [delete] [write]
//
// KEY starts with HKLM, HKCU, HKCR, HKU or their long names. TYPE is REG_SZ (default), REG_EXPAND_SZ,
// REG_MULTI_SZ (DATA items separated by "\0"), REG_DWORD, REG_QWORD (DATA decimal or 0x hex) or
// REG_BINARY (DATA hex). /x gives the value's bytes in hex as they are to be stored, whatever the type
// (e.g. a REG_SZ without its terminator). "delete KEY" without /v removes the key with its subkeys.
// "deny" sets the key's access list (no word lifts it). Exit code 0 on success, 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/registry_util.h"
#include "common/string_util.h"
#include "platform/registry.h"

using namespace platform;

namespace {

// Prints "ERROR: <message>" to stderr and returns 1, so that callers can exit with `return
// Fail(...)`.
int Fail(const std::string& message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

// Uppercases ASCII letters only; all other bytes stay as they are. Matching of roots, options,
// types and deny words is therefore case-insensitive only for ASCII.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

// A hive handle together with the long name that is printed for it in query output.
struct Root {
  HKEY key;
  const char* name;
};

// Splits at the first backslash, e.g. "hkcu\Software\X" gives head "HKCU" and path "Software\X".
// Without a backslash the path is empty, meaning the hive itself. *path is written even when the
// root turns out to be unknown.
bool ParseKey(std::string_view text, Root* root, std::string* path) {
  const size_t slash = text.find('\\');
  const std::string head = Upper(text.substr(0, slash));
  *path = slash == std::string_view::npos ? std::string() : std::string(text.substr(slash + 1));
  if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") {
    *root = {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"};
  } else if (head == "HKCU" || head == "HKEY_CURRENT_USER") {
    *root = {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"};
  } else if (head == "HKCR" || head == "HKEY_CLASSES_ROOT") {
    *root = {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"};
  } else if (head == "HKU" || head == "HKEY_USERS") {
    *root = {HKEY_USERS, "HKEY_USERS"};
  } else {
    return false;
  }
  return true;
}

// Serves both printing and the lookup in TypeOf. Any type not listed prints as REG_UNKNOWN, and
// that name never parses back, because TypeOf only tries the listed types.
const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_UNKNOWN";
  }
}

bool TypeOf(std::string_view name, DWORD* type) {
  const std::string n = Upper(name);
  for (DWORD t : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD}) {
    if (n == TypeName(t)) {
      *type = t;
      return true;
    }
  }
  return false;
}

// Reads two hex digits per byte, e.g. "0a1B" gives the bytes 0x0A 0x1B. An odd length is rejected
// before *out is touched, and an empty string gives empty bytes.
bool ParseHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair(hex.substr(i, 2));
    const long v = std::strtol(pair.c_str(), &end, 16);
    // Rejects any pair that strtol does not consume entirely, e.g. "0g".
    if (end != pair.c_str() + 2) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// Base 0 lets strtoull pick the radix: "0x10" is hex, "010" is octal, "16" is decimal. The whole
// string must be consumed, so "12ab" fails.
bool ParseNumber(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  const std::string s(text);
  char* end = nullptr;
  *value = std::strtoull(s.c_str(), &end, 0);
  return end == s.c_str() + s.size();
}

// The value's bytes for `add`.
bool EncodeData(DWORD type, const std::string& data, std::string* bytes) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // REG_SZ data becomes UTF-16LE with one terminating zero character, e.g. "ab" gives 6 bytes:
      // 61 00 62 00 00 00.
      std::u16string w = Utf8ToWide(data);
      w.push_back(u'\0');
      *bytes = WideToUtf16LeBytes(w);
      return true;
    }
    // Items are split at the literal two-character text backslash-zero, not at a NUL. "a\0b" gives
    // a,0,b,0 and then the final extra 0. Empty data skips the loop and stores only the single
    // final terminator, 2 bytes.
    case REG_MULTI_SZ: {
      std::u16string w;
      size_t start = 0;
      while (!data.empty()) {
        const size_t sep = data.find("\\0", start);
        w += Utf8ToWide(std::string_view(data).substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        w.push_back(u'\0');
        if (sep == std::string::npos) break;
        start = sep + 2;
      }
      w.push_back(u'\0');
      *bytes = WideToUtf16LeBytes(w);
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      uint64_t v = 0;
      // Empty data means 0. The number is stored little-endian, e.g. 0x1234 as REG_DWORD gives 34
      // 12 00 00. A REG_DWORD value above 0xFFFFFFFF is rejected instead of being truncated.
      if (!ParseNumber(data.empty() ? "0" : data, &v)) return false;
      const int size = type == REG_DWORD ? 4 : 8;
      if (type == REG_DWORD && v > 0xFFFFFFFFull) return false;
      bytes->clear();
      for (int i = 0; i < size; ++i) bytes->push_back(static_cast<char>(v >> (8 * i)));
      return true;
    }
    // REG_BINARY and REG_NONE take their data as hex.
    default:
      return ParseHex(data, bytes);
  }
}

std::string FormatData(DWORD type, const std::string& bytes) {
  // Reads the first n bytes as a little-endian number, folding from the highest index down.
  auto le = [&](size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
    return v;
  };
  char buf[32];
  // Numbers are shown as 0x... only when the byte count matches the type exactly; otherwise they
  // fall through to the hex dump.
  if (type == REG_DWORD && bytes.size() == 4) {
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(le(4)));
    return buf;
  }
  if (type == REG_QWORD && bytes.size() == 8) {
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(le(8)));
    return buf;
  }
  // Text that readers accept (even size, ends with a zero character) is shown as text, the rest in hex.
  if ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) && bytes.size() >= 2 &&
      bytes.size() % 2 == 0 && bytes[bytes.size() - 1] == '\0' && bytes[bytes.size() - 2] == '\0') {
    std::u16string w = Utf16LeBytesToWide(bytes);
    // REG_SZ and REG_EXPAND_SZ show the text up to the first zero character.
    if (type != REG_MULTI_SZ) return WideToUtf8(w.substr(0, w.find(u'\0')));
    while (!w.empty() && w.back() == u'\0') w.pop_back();
    std::string out;
    size_t start = 0;
    // Items are joined with the text "\0", mirroring EncodeData. UTF-16 "a",0,0,"b",0,0 shows as
    // "a\0\0b". The `start > 0` test keeps the separator when the first item is empty, e.g. 0,"a"
    // gives "\0a". Data made only of zeros shows as an empty string.
    while (start <= w.size() && !w.empty()) {
      const size_t z = w.find(u'\0', start);
      if (!out.empty() || start > 0) out += "\\0";
      out += WideToUtf8(w.substr(start, z == std::u16string::npos ? std::u16string::npos : z - start));
      if (z == std::u16string::npos) break;
      start = z + 1;
    }
    return out;
  }
  // Everything else is shown in uppercase hex, e.g. a REG_SZ with no terminator.
  return BytesToHexUpper(bytes);
}

// Filled by ParseOptions for every command. A later flag overrides an earlier one, and the view
// defaults to the 64-bit registry. `words` collects the arguments that do not start with '/',
// which only deny accepts.
struct Options {
  std::string value_name;
  bool has_value = false;
  bool all_values = false;
  bool recurse = false;
  DWORD type = REG_SZ;
  std::string data;
  bool raw = false;
  REGSAM view = KEY_WOW64_64KEY;
  std::vector<std::string> words;
};

// /v, /t, /d and /x take the next argument and fail when none follows. /d and /x write the same
// field, so the last one wins, but a /d after /x does not clear `raw`.
bool ParseOptions(int argc, char** argv, int first, Options* o, std::string* error) {
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string u = Upper(a);
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = "missing text after " + a;
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (u == "/V") {
      if (!next(&o->value_name)) return false;
      o->has_value = true;
    } else if (u == "/VE") {
      o->value_name.clear();
      o->has_value = true;
    } else if (u == "/VA") {
      o->all_values = true;
    } else if (u == "/S") {
      o->recurse = true;
    } else if (u == "/F") {
      // Never asks anyway.
    } else if (u == "/T") {
      std::string t;
      if (!next(&t)) return false;
      if (!TypeOf(t, &o->type)) {
        *error = "unknown type " + t;
        return false;
      }
    } else if (u == "/D") {
      if (!next(&o->data)) return false;
    } else if (u == "/X") {
      if (!next(&o->data)) return false;
      o->raw = true;
    } else if (u == "/REG:32") {
      o->view = KEY_WOW64_32KEY;
    } else if (u == "/REG:64") {
      o->view = KEY_WOW64_64KEY;
    } else if (!a.empty() && a[0] == '/') {
      *error = "unknown option " + a;
      return false;
    } else {
      o->words.push_back(a);
    }
  }
  return true;
}

// Prints the key's path, then each value in index order, a blank line, and then its subkeys: just
// their paths, or their full listing with /s.
void PrintKey(HKEY key, const std::string& shown, const Options& o) {
  std::printf("%s\n", shown.c_str());
  for (DWORD i = 0;; ++i) {
    std::string name;
    DWORD type = 0, size = 0;
    // The first call passes no buffer and only learns the size; the second call reads the data.
    // The listing stops at the first index where either call fails.
    if (RegEnumValue(key, i, &name, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::string bytes(size, '\0');
    if (RegEnumValue(key, i, &name, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size) !=
        ERROR_SUCCESS) {
      break;
    }
    // Trims the buffer to the size the second call actually returned.
    bytes.resize(size);
    std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), TypeName(type),
                FormatData(type, bytes).c_str());
  }
  std::printf("\n");
  for (DWORD i = 0;; ++i) {
    std::string sub;
    if (RegEnumKeyEx(key, i, &sub, nullptr) != ERROR_SUCCESS) break;
    const std::string child = shown + "\\" + sub;
    if (!o.recurse) {
      std::printf("%s\n", child.c_str());
      continue;
    }
    ScopedHKey k;
    // The view flag is passed down so recursion stays in the same 32- or 64-bit view. A subkey
    // that cannot be opened is skipped without a message.
    if (RegOpenKeyEx(key, sub, 0, KEY_READ | o.view, k.receive()) == ERROR_SUCCESS) PrintKey(k.get(), child, o);
  }
}

int Query(const Root& root, const std::string& path, const Options& o) {
  ScopedHKey k;
  if (LONG rc = RegOpenKeyEx(root.key, path, 0, KEY_READ | o.view, k.receive()); rc != ERROR_SUCCESS) {
    return Fail("cannot open the key (error " + std::to_string(rc) + ")");
  }
  // The displayed path, e.g. "HKEY_CURRENT_USER\Software\X", or the bare hive name when the path
  // is empty.
  const std::string shown = path.empty() ? root.name : std::string(root.name) + "\\" + path;
  if (!o.has_value) {
    PrintKey(k.get(), shown, o);
    return 0;
  }
  DWORD type = 0, size = 0;
  // This first call learns the size and reports a missing value as a failure before any buffer is
  // allocated.
  if (LONG rc = RegQueryValueEx(k.get(), o.value_name, nullptr, &type, nullptr, &size); rc != ERROR_SUCCESS) {
    return Fail("cannot read the value (error " + std::to_string(rc) + ")");
  }
  std::string bytes(size, '\0');
  RegQueryValueEx(k.get(), o.value_name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
  bytes.resize(size);
  std::printf("%s\n    %s    %s    %s\n\n", shown.c_str(), o.value_name.empty() ? "(Default)" : o.value_name.c_str(),
              TypeName(type), FormatData(type, bytes).c_str());
  return 0;
}

int Add(const Root& root, const std::string& path, const Options& o) {
  ScopedHKey k;
  if (LONG rc = RegCreateKeyEx(root.key, path, 0, "", 0, KEY_READ | KEY_WRITE | o.view, nullptr, k.receive(), nullptr);
      rc != ERROR_SUCCESS) {
    return Fail("cannot create the key (error " + std::to_string(rc) + ")");
  }
  // "add KEY" with no /v, /ve, /d or /x only makes sure that the key exists; a lone /t also ends
  // here.
  if (!o.has_value && o.data.empty() && !o.raw) return 0;
  std::string bytes;
  // With /x the hex bytes are stored unchanged under the /t type. Otherwise the data is encoded
  // for that type, so "/v N" without /d stores an empty terminated string for REG_SZ, or 0 for the
  // number types.
  if (o.raw ? !ParseHex(o.data, &bytes) : !EncodeData(o.type, o.data, &bytes)) {
    return Fail("data does not fit the type");
  }
  if (LONG rc = RegSetValueEx(k.get(), o.value_name, 0, o.type, bytes.data(), static_cast<DWORD>(bytes.size()));
      rc != ERROR_SUCCESS) {
    return Fail("cannot write the value (error " + std::to_string(rc) + ")");
  }
  return 0;
}

int Delete(const Root& root, const std::string& path, const Options& o) {
  // Without /v or /va the whole tree is removed. An empty path is refused so that a hive's
  // contents cannot be wiped.
  if (!o.has_value && !o.all_values) {
    if (path.empty()) return Fail("a whole hive is not deleted");
    return DeleteRegistryKeyTree(root.key, path) ? 0 : Fail("the key could not be deleted completely");
  }
  ScopedHKey k;
  if (LONG rc = RegOpenKeyEx(root.key, path, 0, KEY_READ | KEY_WRITE | o.view, k.receive()); rc != ERROR_SUCCESS) {
    return Fail("cannot open the key (error " + std::to_string(rc) + ")");
  }
  // /v is checked first, so it wins when /va is also given.
  if (o.has_value) {
    const LONG rc = RegDeleteValue(k.get(), o.value_name);
    return rc == ERROR_SUCCESS ? 0 : Fail("cannot delete the value (error " + std::to_string(rc) + ")");
  }
  std::string name;
  // Always enumerates index 0, because deleting a value shifts the rest down. The loop ends once
  // nothing is left at index 0, and any failed delete returns at once instead of looping forever.
  while (RegEnumValue(k.get(), 0, &name, nullptr, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    if (RegDeleteValue(k.get(), name) != ERROR_SUCCESS) return Fail("cannot delete the value " + name);
  }
  return 0;
}

// The words are matched case-insensitively. With no words all three flags are passed as false.
int Deny(const Root& root, const std::string& path, const Options& o) {
  bool open = false, del = false, write = false;
  for (const auto& w : o.words) {
    const std::string u = Upper(w);
    if (u == "OPEN") {
      open = true;
    } else if (u == "DELETE") {
      del = true;
    } else if (u == "WRITE") {
      write = true;
    } else {
      return Fail("unknown access " + w);
    }
  }
  const LONG rc = RegSetKeyDenied(root.key, path, open, del, write);
  return rc == ERROR_SUCCESS ? 0 : Fail("cannot set the access list (error " + std::to_string(rc) + ")");
}

}  // namespace

// argv[1] is the command, argv[2] the key, and options start at argv[3]. The key is parsed before
// the command is checked, so an unknown root is reported even for an unknown command.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: qreg query|add|delete|deny KEY [options]\n"
                 "  query  KEY [/v NAME | /ve] [/s] [/reg:32|/reg:64]\n"
                 "  add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA | /x HEX] [/reg:32|/reg:64]\n"
                 "  delete KEY [/v NAME | /ve | /va] [/reg:32|/reg:64]\n"
                 "  deny   KEY [open] [delete] [write]\n");
    return 1;
  }
  const std::string command = Upper(argv[1]);
  Root root{};
  std::string path;
  if (!ParseKey(argv[2], &root, &path)) return Fail("unknown root in " + std::string(argv[2]));
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, 3, &o, &error)) return Fail(error);
  // Bare words are only meaningful for deny; every other command rejects the first one.
  if (command != "DENY" && !o.words.empty()) return Fail("unexpected " + o.words.front());
  if (command == "QUERY") return Query(root, path, o);
  if (command == "ADD") return Add(root, path, o);
  if (command == "DELETE") return Delete(root, path, o);
  if (command == "DENY") return Deny(root, path, o);
  return Fail("unknown command " + std::string(argv[1]));
}
