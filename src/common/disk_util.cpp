/*
 * Finds and ranks the fixed drives the product can be installed on, tests single drives and writes
 * embedded resources to files. Every drive fact comes from platform::GetDriveFacts by letter and
 * is asked anew on each call. ListFixedDisks and FindLargestFreeDrive combine the file system,
 * bus, writability and media tests below for each letter. ListFixedDisks builds entries that
 * SortDiskInfos then ranks in place. Tests that take a path read only its first character as the
 * drive letter.
 */
#include "common/disk_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "base/ascii.h"
#include "common/guid_util.h"
#include "platform/drives.h"
#include "platform/file.h"
#include "platform/prefix.h"
#include "platform/win32_error.h"

namespace fs = std::filesystem;

namespace {

// The probe written by the writable test: 56 UTF-16 characters and a closing zero, 114 bytes.
constexpr char16_t kProbeText[] = u"Quenlix installer - write test of this drive. Thank you!";
static_assert(sizeof kProbeText == 114, "56 characters and a zero");

std::optional<platform::DriveFacts> FactsOfPath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  // Only the first character counts: "d:/x" and "D" both look up drive D, and a path starting with
  // a digit or a slash gives no facts.
  const char letter = base::ToUpperAscii(path[0]);
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  return platform::GetDriveFacts(letter);
}

}  // namespace

std::string FormatDiskInfo(const DiskInfo& d) {
  auto flag = [](bool b) { return b ? "Y" : "N"; };
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", d.root, d.total, d.free,
                     flag(d.system), flag(d.ssd), flag(d.usb), flag(d.enough));
}

std::vector<DiskInfo> ListFixedDisks(uint64_t required_bytes) {
  std::vector<DiskInfo> out;
  const uint32_t mask = platform::LogicalDrives();
  const char system = platform::SystemDriveLetter();
  for (int i = 0; i < 26; ++i) {
    // Bit i of the mask stands for letter 'A' + i, so bit 3 set means drive D is present.
    if (!(mask & (1u << i))) continue;
    const char letter = static_cast<char>('A' + i);
    auto facts = platform::GetDriveFacts(letter);
    if (!facts || facts->type != platform::DriveType::kFixed) continue;
    if (!IsNtfsOrRefsDrive(letter)) continue;
    // A volume whose total or free size cannot be read is left out rather than listed with zero
    // bytes.
    if (!facts->total_bytes || !facts->free_bytes) continue;
    DiskInfo d;
    d.root = fmt::format("{}:/", letter);
    d.total = *facts->total_bytes;
    d.free = *facts->free_bytes;
    // The system letter is upper-cased because letter is always upper case here.
    d.system = base::ToUpperAscii(system) == letter;
    d.ssd = IsSsdDrive(d.root);
    d.usb = IsUsbDisk(d.root);
    d.enough = d.free >= required_bytes;
    out.push_back(std::move(d));
  }
  return out;
}

void SortDiskInfos(std::span<DiskInfo> disks, bool prefer_non_system) {
  // Each rule decides only when the two entries differ on it; otherwise the next rule is tried. An
  // SSD without enough space ranks below a hard disk with enough, because enough is compared
  // first.
  std::stable_sort(disks.begin(), disks.end(), [prefer_non_system](const DiskInfo& a, const DiskInfo& b) {
    if (a.enough != b.enough) return a.enough;
    if (a.ssd != b.ssd) return a.ssd;
    if (prefer_non_system && a.system != b.system) return !a.system;
    if (a.usb != b.usb) return !a.usb;
    // The last tie-break puts more free bytes first. Entries equal here keep their input letter
    // order because the sort is stable.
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
    // The write probe runs last, so only drives that passed the cheaper checks get a file written
    // to them.
    if (!IsNtfsOrRefsDrive(letter) || IsUsbVolume(letter) || !IsDriveWritable(letter)) continue;
    facts = platform::GetDriveFacts(letter);  // free space after the probe, as asked last
    if (!facts || !facts->free_bytes) continue;
    // Because of >=, a drive with 0 free bytes still replaces the default 'C', and a later letter
    // wins a tie.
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
  // Only four-character names pass the length test and are then compared case-insensitively.
  // "ntfs" and "ReFS" pass, while "FAT32" fails on length.
  if (!name || name->size() != 4) return false;
  const std::string upper = base::ToUpperAscii(*name);
  return upper == "NTFS" || upper == "REFS";
}

bool IsUsbVolume(char letter) {
  auto facts = platform::GetDriveFacts(letter);
  // A drive without a root directory is not counted, whatever bus it reports.
  return facts && facts->type != platform::DriveType::kNoRootDir && facts->volume_bus == platform::BusType::kUsb;
}

bool IsDriveWritable(char letter) {
  const std::string root = fmt::format("{}:\\", letter);
  auto host = platform::ToHostPath(root);
  if (!host) return false;
  struct stat st {};
  // The root must exist as a directory on the host before any file is tried.
  if (::stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto facts = platform::GetDriveFacts(letter);
  // A volume reported read-only fails without any write attempt.
  if (!facts || facts->read_only) return false;
  // A new file of a name nobody uses, written and removed again.
  const std::string probe = fmt::format("{}quenlix_temp_{}.txt", root, NewGuidString());
  const std::string_view text(reinterpret_cast<const char*>(kProbeText), sizeof kProbeText);
  // The answer is the write's result alone, and removal is tried only after a successful write.
  const bool written = platform::WriteFileAtomic(probe, text, platform::FileSync::kNone) == platform::ERROR_SUCCESS;
  if (written) platform::RemoveFile(probe);
  return written;
}

std::string GetPhysicalDrivePath(std::string_view path) {
  auto facts = FactsOfPath(path);
  if (!facts || !facts->disk) return {};
  // When the facts name no disk, the result is empty; IsSsdDrive and IsUsbDisk use that to answer
  // false.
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
  // This reads the bus of the physical disk, while IsUsbVolume reads the bus reported for the
  // volume.
  return facts->disk->bus == platform::BusType::kUsb;
}

bool IsSystemDrive(std::string_view path) {
  // Only the first characters are compared, upper-cased, so "c:\\" and "C" both match a system
  // drive C.
  return !path.empty() && base::ToUpperAscii(path[0]) == base::ToUpperAscii(platform::SystemDriveLetter());
}

bool FileExistsW(std::string_view path) {
  auto host = platform::ToHostPath(path);
  std::error_code ec;
  // The error_code overload keeps fs::exists from throwing; any error reads as not existing.
  return host && fs::exists(*host, ec);
}

bool EnsureDirectoryExists(std::string_view path) {
  // Fails when a file (or anything else) occupies the path.
  return platform::CreateFolders(path) == platform::ERROR_SUCCESS;
}

uint32_t ExtractResourceToFile(platform::ModuleHandle module, const char* name, std::string_view target_path,
                               std::string_view type) {
  // Arguments are checked before the path, so a null name gives the invalid-parameter error even
  // when the path is also bad.
  if (!module || !name || target_path.empty() || type.empty()) return platform::ERROR_INVALID_PARAMETER;
  const size_t slash = target_path.find_last_of("\\/");
  // The path needs a separator that is not its last character. "C:\\dir\\" (no file name) and
  // "file.exe" (no folder) both give path not found.
  if (!platform::ToHostPath(target_path) || slash == std::string_view::npos || slash + 1 == target_path.size()) {
    return platform::ERROR_PATH_NOT_FOUND;
  }
  // A missing folder is made; when it cannot be, the write below says why.
  platform::CreateFolders(target_path.substr(0, slash));

  auto data = platform::FindResource(module, type, name);
  if (!data) return platform::ERROR_RESOURCE_NAME_NOT_FOUND;
  if (data->empty()) return platform::ERROR_RESOURCE_DATA_NOT_FOUND;
  // Resources are mostly programs and libraries that the product starts or loads.
  const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
  // The file is written atomically and marked executable, without forcing a sync to disk.
  return platform::WriteFileAtomic(target_path, bytes, platform::FileSync::kNone, platform::FileMode::kExecutable);
}
