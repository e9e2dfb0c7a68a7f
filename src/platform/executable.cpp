/*
 * Builds and finds a version record appended to a file, and names the running program.
 * FindVersionRecord scans bytes for the magic and accepts the first copy whose length fits and
 * whose checksum matches. ReadFileVersion maps a whole host file for that search, and
 * AppendVersionRecord writes a new record at the end.
 */
#include "platform/executable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "platform/prefix.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Record fields are little-endian, whatever the host's byte order.
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::string MakeVersionRecord(const FileVersionInfo& info) {
  // The text is cut to 65535 bytes so its length fits the 16-bit field.
  std::string text = info.file_version_text.substr(0, 0xFFFF);
  std::string out(kVersionRecordMagic, sizeof kVersionRecordMagic);
  for (uint16_t v : info.file_version) Put16(out, v);
  for (uint16_t v : info.product_version) Put16(out, v);
  Put16(out, static_cast<uint16_t>(text.size()));
  Put16(out, 0);
  // The checksum covers the 20 bytes from offset 16 (both versions, the length and the zero word)
  // plus the text.
  const uint32_t h = VersionRecordChecksum(reinterpret_cast<const unsigned char*>(out.data()) + 16, 20,
                                           reinterpret_cast<const unsigned char*>(text.data()), text.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xFF));
  out += text;
  return out;
}

bool FindVersionRecord(std::string_view bytes, FileVersionInfo* info) {
  const std::string_view magic(kVersionRecordMagic, sizeof kVersionRecordMagic);
  size_t pos = 0;
  while ((pos = bytes.find(magic, pos)) != std::string_view::npos) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
    const size_t left = bytes.size() - pos;
    if (left >= kVersionRecordHeader) {
      // The length sits at offset 32, a zero word at 34 and the checksum at 36; a copy counts only
      // if all of its text lies inside the bytes.
      const size_t len = Get16(p + 32);
      if (Get16(p + 34) == 0 && left >= kVersionRecordHeader + len &&
          VersionRecordChecksum(p + 16, 20, p + kVersionRecordHeader, len) == Get32(p + 36)) {
        for (int i = 0; i < 4; ++i) {
          info->file_version[i] = Get16(p + 16 + 2 * i);
          info->product_version[i] = Get16(p + 24 + 2 * i);
        }
        info->file_version_text.assign(reinterpret_cast<const char*>(p + kVersionRecordHeader), len);
        return true;
      }
    }
    ++pos;  // a stray copy of the magic: search on
  }
  return false;
}

const fs::path& ExecutableHostPath() {
  // Read once; if the link cannot be read, the path stays empty for the life of the process.
  static const fs::path path = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return path;
}

std::string ExecutablePath() {
  const fs::path& host = ExecutableHostPath();
  if (host.empty()) return {};
  if (auto w = ToWindowsPath(host)) return *w;
  // Outside every drive, /opt/app becomes Z:\opt\app.
  std::string out = "Z:";
  for (char c : host.string()) out.push_back(c == '/' ? '\\' : c);
  return out;
}

std::optional<FileVersionInfo> ReadFileVersion(const fs::path& host_path) {
  int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Empty files are refused here, since mmap rejects a zero length.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  FileVersionInfo info;
  bool found = FindVersionRecord(
      std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size)), &info);
  ::munmap(map, static_cast<size_t>(st.st_size));
  if (!found) return std::nullopt;
  return info;
}

bool AppendVersionRecord(const fs::path& host_path, const FileVersionInfo& info) {
  const std::string rec = MakeVersionRecord(info);
  int fd = ::open(host_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as failure, and so does a failing close, which can report a deferred
  // write error.
  bool ok = ::write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace platform
