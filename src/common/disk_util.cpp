#include "common/disk_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "common/guid_util.h"
#include "platform/drives.h"
#include "platform/prefix.h"
#include "platform/win32_error.h"

namespace fs = std::filesystem;

namespace {

// The probe written by the writable test: 56 UTF-16 characters and a closing zero, 114 bytes.
constexpr char16_t kProbeText[] = u"Quenlix installer - write test of this drive. Thank you!";
static_assert(sizeof kProbeText == 114, "56 characters and a zero");

char UpperLetter(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::optional<platform::DriveFacts> FactsOfPath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const char letter = UpperLetter(path[0]);
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  return platform::GetDriveFacts(letter);
}

uint32_t Win32ErrorOf(int err) {
  switch (err) {
    case ENOENT: return platform::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return platform::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return platform::ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return platform::ERROR_DISK_FULL;
    case ENAMETOOLONG: return platform::ERROR_FILENAME_EXCED_RANGE;
    case EEXIST: return platform::ERROR_FILE_EXISTS;
    default: return platform::ERROR_WRITE_FAULT;
  }
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string FormatDiskInfo(const DiskInfo& d) {
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", d.root, d.total, d.free,
                     d.system, d.ssd, d.usb, d.enough);
}

std::vector<DiskInfo> ListFixedDisks(uint64_t required_bytes) {
  std::vector<DiskInfo> out;
  const uint32_t mask = platform::LogicalDrives();
  const char system = platform::SystemDriveLetter();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    const char letter = static_cast<char>('A' + i);
    auto facts = platform::GetDriveFacts(letter);
    if (!facts || facts->type != platform::DriveType::kFixed) continue;
    if (!IsNtfsOrRefsDrive(letter)) continue;
    if (!facts->total_bytes || !facts->free_bytes) continue;
    DiskInfo d;
    d.root = fmt::format("{}:/", letter);
    d.total = *facts->total_bytes;
    d.free = *facts->free_bytes;
    d.system = UpperLetter(system) == letter;
    d.ssd = IsSsdDrive(d.root);
    d.usb = IsUsbDisk(d.root);
    d.enough = d.free >= required_bytes;
    out.push_back(std::move(d));
  }
  return out;
}

void SortDiskInfos(std::span<DiskInfo> disks, bool prefer_non_system) {
  std::stable_sort(disks.begin(), disks.end(), [prefer_non_system](const DiskInfo& a, const DiskInfo& b) {
    if (a.enough != b.enough) return a.enough;
    if (a.ssd != b.ssd) return a.ssd;
    if (prefer_non_system && a.system != b.system) return !a.system;
    if (a.usb != b.usb) return !a.usb;
    return a.free > b.free;
  });
}

DriveSpace FindLargestFreeDrive() {
  DriveSpace best;
  const uint32_t mask = platform::LogicalDrives();
  for (int i = 2; i < 26; ++i) {  // A and B are never considered
    if (!(mask & (1u << i))) continue;
    const char letter = static_cast<char>('A' + i);
    auto facts = platform::GetDriveFacts(letter);
    if (!facts || facts->type != platform::DriveType::kFixed) continue;
    if (!IsNtfsOrRefsDrive(letter) || IsUsbVolume(letter) || !IsDriveWritable(letter)) continue;
    facts = platform::GetDriveFacts(letter);  // free space after the probe, as asked last
    if (!facts || !facts->free_bytes) continue;
    if (*facts->free_bytes >= best.free) best = DriveSpace{*facts->free_bytes, letter};
  }
  return best;
}

std::optional<std::string> GetVolumeFileSystemName(char letter) {
  auto facts = platform::GetDriveFacts(letter);
  if (!facts || facts->type == platform::DriveType::kNoRootDir) return std::nullopt;
  return facts->file_system;
}

bool IsNtfsOrRefsDrive(char letter) {
  if (letter < 'A' || letter > 'Z') return false;
  auto name = GetVolumeFileSystemName(letter);
  if (!name || name->size() != 4) return false;
  std::string upper;
  for (char c : *name) upper.push_back(UpperLetter(c));
  return upper == "NTFS" || upper == "REFS";
}

bool IsUsbVolume(char letter) {
  auto facts = platform::GetDriveFacts(letter);
  return facts && facts->type != platform::DriveType::kNoRootDir && facts->volume_bus == platform::BusType::kUsb;
}

bool IsDriveWritable(char letter) {
  const std::string root = fmt::format("{}:\\", letter);
  auto host = platform::ToHostPath(root);
  if (!host) return false;
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto facts = platform::GetDriveFacts(letter);
  if (!facts || facts->read_only) return false;
  // A new file of a name nobody uses: never opens, truncates or follows anything that is there.
  int fd = -1;
  fs::path probe;
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    probe = *host / fmt::format("quenlix_temp_{}.txt", NewGuidString());
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  const bool written = WriteAll(fd, kProbeText, sizeof kProbeText);
  ::close(fd);
  ::unlink(probe.c_str());
  return written;
}

std::string GetPhysicalDrivePath(std::string_view path) {
  auto facts = FactsOfPath(path);
  if (!facts || !facts->disk) return {};
  return fmt::format("\\\\.\\PhysicalDrive{}", facts->disk->number);
}

bool IsSsdDrive(std::string_view path) {
  if (GetPhysicalDrivePath(path).empty()) return false;
  auto facts = FactsOfPath(path);
  const platform::PhysicalDiskFacts& disk = *facts->disk;
  // The drive's own word on its media rotation decides; a drive that does not answer it is an SSD
  // when it has no seek penalty and TRIM is on.
  if (disk.non_rotating) return *disk.non_rotating;
  return !disk.seek_penalty && disk.trim;
}

bool IsUsbDisk(std::string_view path) {
  if (GetPhysicalDrivePath(path).empty()) return false;
  auto facts = FactsOfPath(path);
  return facts->disk->bus == platform::BusType::kUsb;
}

bool IsSystemDrive(std::string_view path) {
  return !path.empty() && UpperLetter(path[0]) == UpperLetter(platform::SystemDriveLetter());
}

bool FileExistsW(std::string_view path) {
  auto host = platform::ToHostPath(path);
  std::error_code ec;
  return host && fs::exists(*host, ec);
}

bool EnsureDirectoryExists(std::string_view path) {
  auto host = platform::ToHostPath(path);
  if (!host) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(*host, ec);
  if (fs::is_directory(st)) return true;
  if (fs::exists(st)) return false;  // a file (or anything else) occupies the path
  fs::create_directories(*host, ec);
  return fs::is_directory(*host, ec);
}

uint32_t ExtractResourceToFile(platform::ModuleHandle module, const char* name, std::string_view target_path,
                               std::string_view type) {
  if (!module || !name || target_path.empty() || type.empty()) return platform::ERROR_INVALID_PARAMETER;
  auto host = platform::ToHostPath(target_path);
  if (!host || !host->has_filename()) return platform::ERROR_PATH_NOT_FOUND;
  std::error_code ec;
  const fs::path folder = host->parent_path();
  if (fs::status(folder, ec).type() == fs::file_type::not_found || ec) fs::create_directories(folder, ec);

  auto data = platform::FindResource(module, type, name);
  if (!data) return platform::ERROR_RESOURCE_NAME_NOT_FOUND;
  if (data->empty()) return platform::ERROR_RESOURCE_DATA_NOT_FOUND;

  const fs::path tmp = folder / fmt::format(".{}.{}.tmp", host->filename().string(), NewGuidString());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Win32ErrorOf(errno);
  if (!WriteAll(fd, data->data(), data->size())) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Win32ErrorOf(err);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), host->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Win32ErrorOf(err);
  }
  return 0;
}
