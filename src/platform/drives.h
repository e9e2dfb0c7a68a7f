// Drives of the prefix and what the machine knows about them.
//
// The drives are the entries "a:" to "z:" of <prefix>/dosdevices (C: is drive_c; a test or a user adds
// a drive with a link "d:" -> a host folder). Their facts come from the host folder behind each one:
//   - size: statvfs of the folder (total blocks; blocks available to an unprivileged caller);
//   - read-only: the folder's file system is mounted read-only;
//   - file-system name, as Windows would name it: "FAT32" for vfat/msdos, "exFAT" for exfat, "CDFS"
//     for iso9660, "UDF" for udf; every other local file system (ext4, xfs, btrfs, f2fs, tmpfs,
//     overlay, ntfs, ...) holds large files with permissions and journaling, and answers "NTFS";
//   - drive type: remote for network file systems (nfs, cifs, smb, 9p, fuse.sshfs), CD-ROM for
//     iso9660/udf, removable when the backing block device says "removable", else fixed; a drive
//     whose folder is missing or not a folder has no root directory;
//   - the physical disk: the block device that holds the folder (st_dev -> /sys/dev/block/MAJ:MIN;
//     a partition counts as its disk; a device-mapper or RAID device counts as its only slave, and as
//     no single disk when it spans several). "rotational" 0 in its queue answers the media-rotation
//     question (non-rotating, no seek penalty), "discard_max_bytes" above 0 says TRIM is on, and a
//     sysfs path that runs through a USB bus gives USB as its bus type. File systems without a block
//     device (tmpfs, overlay) have no physical disk.
// Each fact of a drive can be set by prefix settings, which the demo and tests in other processes
// use: "drives.<letter>.<fact>" with the facts "type" (fixed, removable, remote, cdrom, ramdisk,
// noroot), "fs", "total", "free", "readonly", "ssd" and "usb" (1 or 0). Tests in one process may
// replace the whole source with `SetDriveFactsSource`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Windows drive types (GetDriveType).
enum class DriveType : uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdrom = 5,
  kRamdisk = 6,
};

// Windows storage bus types of the ones we can tell apart.
enum class BusType : uint32_t { kUnknown = 0, kScsi = 1, kAta = 3, kUsb = 7, kSata = 11, kSd = 12,
                                kMmc = 13, kVirtual = 14, kNvme = 17 };

// The physical disk under a volume.
struct PhysicalDiskFacts {
  unsigned number = 0;                 // the n of \\.\PhysicalDrive<n>
  BusType bus = BusType::kUnknown;
  std::optional<bool> non_rotating;    // the ATA identify answer; none when the disk refuses it
  bool seek_penalty = true;
  bool trim = false;
};

struct DriveFacts {
  DriveType type = DriveType::kUnknown;
  std::optional<std::string> file_system;  // Windows name; none when it cannot be told
  std::optional<uint64_t> total_bytes;     // none when the size cannot be read
  std::optional<uint64_t> free_bytes;      // available to the caller
  bool read_only = false;
  BusType volume_bus = BusType::kUnknown;  // the volume's own storage device
  std::optional<PhysicalDiskFacts> disk;   // none when the volume has no single physical disk
};

class DriveFactsSource {
 public:
  virtual ~DriveFactsSource() = default;
  // Bit n set: drive 'A' + n exists.
  virtual uint32_t LogicalDrives() = 0;
  // Facts of one drive ('A' to 'Z', upper case); no value for a letter without a drive.
  virtual std::optional<DriveFacts> Facts(char letter) = 0;
};

// The source in use: the prefix and the host's file systems, unless a test replaced it.
std::shared_ptr<DriveFactsSource> CurrentDriveFactsSource();
// Replaces the source for this process; null restores the system's.
void SetDriveFactsSource(std::shared_ptr<DriveFactsSource> source);
// The system's source (not affected by `SetDriveFactsSource`).
std::shared_ptr<DriveFactsSource> SystemDriveFactsSource();

// Shorthands over the current source.
uint32_t LogicalDrives();
std::optional<DriveFacts> GetDriveFacts(char letter);

// The drive of the Windows directory (C).
char SystemDriveLetter();

}  // namespace platform
