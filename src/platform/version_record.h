// The version record of a file: what a version resource tells on Windows.
//
// ELF programs and the stand-in files of the product's modules carry no version resource, so a file
// states its version with a small record placed anywhere in its bytes: a program gets it compiled in
// (`quenlix_embed_version` in cmake/Quenlix.cmake), a stand-in file gets it appended
// (`AppendVersionRecord`). Readers search the file for the first valid record. The record is
// position-independent so that appending other data later (such as the install configuration
// trailer of the installer) does not disturb it.
//
// Layout, little-endian:
//   0   16 bytes  magic "QuenlixVerInfo1\0"
//   16  4 x u16   file version (major, minor, build, revision)
//   24  4 x u16   product version
//   32  u16       length L of the "FileVersion" text in bytes (UTF-8; zero padding is allowed)
//   34  u16       0
//   36  u32       FNV-1a 32 of bytes 16..35 and of the text
//   40  L bytes   the "FileVersion" text
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char kVersionRecordMagic[16] = {'Q', 'u', 'e', 'n', 'l', 'i', 'x', 'V',
                                                 'e', 'r', 'I', 'n', 'f', 'o', '1', '\0'};
inline constexpr size_t kVersionRecordHeader = 40;

struct FileVersionInfo {
  std::array<uint16_t, 4> file_version{};
  std::array<uint16_t, 4> product_version{};
  std::string file_version_text;  // as stored, zero padding included
};

constexpr uint32_t VersionRecordChecksum(const unsigned char* fields, size_t n, const unsigned char* text,
                                         size_t len) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ fields[i]) * 16777619u;
  for (size_t i = 0; i < len; ++i) h = (h ^ text[i]) * 16777619u;
  return h;
}

// The record of a version, at compile time: `N` is the size of the text literal (its final zero is
// not stored).
template <size_t N>
consteval std::array<unsigned char, kVersionRecordHeader + N - 1> BuildVersionRecord(
    uint16_t a, uint16_t b, uint16_t c, uint16_t d, const char (&text)[N]) {
  std::array<unsigned char, kVersionRecordHeader + N - 1> r{};
  for (size_t i = 0; i < 16; ++i) r[i] = static_cast<unsigned char>(kVersionRecordMagic[i]);
  const uint16_t v[8] = {a, b, c, d, a, b, c, d};
  for (size_t i = 0; i < 8; ++i) {
    r[16 + 2 * i] = static_cast<unsigned char>(v[i] & 0xFF);
    r[17 + 2 * i] = static_cast<unsigned char>(v[i] >> 8);
  }
  const size_t len = N - 1;
  r[32] = static_cast<unsigned char>(len & 0xFF);
  r[33] = static_cast<unsigned char>(len >> 8);
  unsigned char t[N > 1 ? N - 1 : 1]{};
  for (size_t i = 0; i < len; ++i) {
    t[i] = static_cast<unsigned char>(text[i]);
    r[kVersionRecordHeader + i] = t[i];
  }
  unsigned char fields[20]{};
  for (size_t i = 0; i < 20; ++i) fields[i] = r[16 + i];
  const uint32_t h = VersionRecordChecksum(fields, 20, t, len);
  for (size_t i = 0; i < 4; ++i) r[36 + i] = static_cast<unsigned char>((h >> (8 * i)) & 0xFF);
  return r;
}

// The record's bytes at run time.
std::string MakeVersionRecord(const FileVersionInfo& info);

// Parses the first valid record in `bytes`.
bool FindVersionRecord(std::string_view bytes, FileVersionInfo* info);

}  // namespace platform
