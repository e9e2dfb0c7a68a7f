// quenlix-version-stamp <file> <a.b.c.d> [<FileVersion text>]
// Appends a version record (src/platform/version_record.h) to a host file, so that the installer reads
// that version from it as it would read a version resource on Windows. Prints the version found
// afterwards. With only <file>, prints the file's version, or nothing when it has none (exit code 1).
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/executable.h"

namespace {

bool ParseVersion(const std::string& text, std::array<uint16_t, 4>* out) {
  unsigned v[4];
  char extra = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &extra) != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (v[i] > 0xFFFF) return false;
    (*out)[i] = static_cast<uint16_t>(v[i]);
  }
  return true;
}

int Print(const std::string& file) {
  auto info = platform::ReadFileVersion(file);
  if (!info) return 1;
  const auto& v = info->file_version;
  std::printf("%u.%u.%u.%u %s\n", v[0], v[1], v[2], v[3], info->file_version_text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return Print(argv[1]);
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <file> [<a.b.c.d> [<FileVersion text>]]\n", argv[0]);
    return 2;
  }
  platform::FileVersionInfo info;
  if (!ParseVersion(argv[2], &info.file_version)) {
    std::fprintf(stderr, "not a version a.b.c.d: %s\n", argv[2]);
    return 2;
  }
  info.product_version = info.file_version;
  info.file_version_text = argc == 4 ? argv[3] : argv[2];
  if (!platform::AppendVersionRecord(argv[1], info)) {
    std::perror(argv[1]);
    return 1;
  }
  return Print(argv[1]);
}
