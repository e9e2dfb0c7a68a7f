// Writes `count` REG_QWORD values "<tag>-<i>" = i into HKEY_LOCAL_MACHINE\<key>, each call on its own,
// and a subkey "<tag>-<i>" for every tenth value. Exits 0 when every call succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

using namespace platform;

int main(int argc, char** argv) {
  // Exactly three arguments are expected: key path, tag and count. Any other number exits 2, apart
  // from the 1 returned for failed calls.
  if (argc != 4) return 2;
  const std::string key = argv[1];
  const std::string tag = argv[2];
  // atoi yields 0 for text that is not a number, so the loop runs no times and the program exits
  // 0.
  const int count = std::atoi(argv[3]);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = tag + "-" + std::to_string(i);
    HKEY k = nullptr;
    // The key is reopened on each pass, so a failed create skips only that index and the loop
    // continues.
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, "", REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                             nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "create %s: %d\n", key.c_str(), rc);
      ++failures;
      continue;
    }
    const unsigned long long v = static_cast<unsigned long long>(i);
    rc = RegSetValueEx(k, name, 0, REG_QWORD, &v, sizeof v);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "set %s: %d\n", name.c_str(), rc);
      ++failures;
    }
    // Index 0 also qualifies: a count of 25 creates subkeys for 0, 10 and 20.
    if (i % 10 == 0) {
      HKEY sub = nullptr;
      rc = RegCreateKeyEx(k, name, 0, "", 0, KEY_WRITE, nullptr, &sub, nullptr);
      if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "subkey %s: %d\n", name.c_str(), rc);
        ++failures;
      } else {
        RegCloseKey(sub);
      }
    }
    // k is closed after sub, once every call on this index is done.
    RegCloseKey(k);
  }
  return failures == 0 ? 0 : 1;
}
