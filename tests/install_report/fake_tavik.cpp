// A stand-in of the maker's device-identifier library for tests: the two exports "a1" and "b", whose
// answers the test steers through the environment, and a log of every call.
//
//   FAKE_TAVIK_REFUSE_FLAGS  flags (digits) for which "a1" answers 1, e.g. "1"
//   FAKE_TAVIK_B_FAIL        "1": "b" answers 5 and writes nothing
//   FAKE_TAVIK_ID            the identifier "b" writes (default "tavik-0123456789")
//   FAKE_TAVIK_LOG           file that every call appends one line to
//
// Built a second time without "a1" (FAKE_TAVIK_WITHOUT_INIT), as a library of the wrong kind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Log(const std::string& line) {
  const char* path = std::getenv("FAKE_TAVIK_LOG");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

#ifndef FAKE_TAVIK_WITHOUT_INIT
extern "C" __attribute__((visibility("default"))) int32_t a1(const char* app_key, int32_t zero, const char* empty1,
                                                           const char* json, const char* empty2, uint8_t flag) {
  Log("a1 flag=" + std::to_string(flag) + " key=" + app_key + " zero=" + std::to_string(zero) + " e1=" + empty1 +
      " e2=" + empty2 + " json=" + json);
  const char* refuse = std::getenv("FAKE_TAVIK_REFUSE_FLAGS");
  if (refuse && std::strchr(refuse, '0' + flag)) return 1;
  return 0;
}
#endif

extern "C" __attribute__((visibility("default"))) int32_t b(const char* app_key, char* buffer, int32_t size) {
  Log("b key=" + std::string(app_key) + " size=" + std::to_string(size));
  const char* fail = std::getenv("FAKE_TAVIK_B_FAIL");
  if (fail && std::strcmp(fail, "1") == 0) return 5;
  const char* id = std::getenv("FAKE_TAVIK_ID");
  std::snprintf(buffer, static_cast<size_t>(size), "%s", id ? id : "tavik-0123456789");
  return 0;
}
