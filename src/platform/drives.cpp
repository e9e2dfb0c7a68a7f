/*
 * Answers drive questions for the prefix by examining each dosdevices entry's host folder. statfs
 * picks a Windows file-system name and drive type, and statvfs gives the sizes and read-only flag.
 * The folder's st_dev leads through /sys/dev/block to a disk, whose bus, removable, rotational and
 * discard facts are read. Prefix settings are applied last and win over what was found. A
 * mutex-guarded pointer lets a test swap in its own source, and the free functions go through
 * whichever source is current.
 */
#include "platform/drives.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/prefix.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// statfs magic numbers.
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kIso9660Magic = 0x9660;
constexpr long kUdfMagic = 0x15013346;
constexpr long kNfsMagic = 0x6969;
constexpr long kCifsMagic = static_cast<long>(0xFF534D42u);
constexpr long kSmb2Magic = static_cast<long>(0xFE534D42u);
constexpr long kSmbMagic = 0x517B;
constexpr long kV9fsMagic = 0x01021997;
constexpr long kCodaMagic = 0x73757245;
constexpr long kAfsMagic = 0x5346414F;

// Gives the first line with trailing whitespace stripped, so "1\n" reads as "1"; no value when the
// file cannot be opened or holds no line.
std::optional<std::string> ReadSysFile(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  if (!f || !std::getline(f, s)) return std::nullopt;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// An empty line or text stoll cannot parse gives no value instead of an exception.
std::optional<long long> ReadSysNumber(const fs::path& p) {
  auto s = ReadSysFile(p);
  if (!s || s->empty()) return std::nullopt;
  try {
    return std::stoll(*s);
  } catch (...) {
    return std::nullopt;
  }
}

// Resolves a block device to its disk: a partition to its parent, a stacked device to its only slave.
std::optional<fs::path> DiskOfBlockDevice(fs::path dev, int depth = 0) {
  std::error_code ec;
  // The depth limit stops after nine levels of slaves, so a cycle cannot recurse forever.
  if (depth > 8) return std::nullopt;
  dev = fs::canonical(dev, ec);
  if (ec) return std::nullopt;
  // canonical turns the sysfs link into the device folder; a partition folder holds a "partition"
  // file and its parent is the disk, so sda1 becomes sda.
  if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
  std::vector<fs::path> slaves;
  for (fs::directory_iterator it(dev / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    slaves.push_back(it->path());
  }
  if (slaves.size() > 1) return std::nullopt;  // spans several disks
  if (slaves.size() == 1) return DiskOfBlockDevice(slaves[0], depth + 1);
  return dev;
}

// First match wins in this order: ".../ata1/host0/target0:0:0/..." is SATA, not SCSI, and anything
// under a USB controller is USB even when it also names ata or host.
BusType BusOfSysPath(const std::string& p) {
  if (p.find("/usb") != std::string::npos) return BusType::kUsb;
  if (p.find("/nvme") != std::string::npos) return BusType::kNvme;
  if (p.find("/ata") != std::string::npos) return BusType::kSata;
  if (p.find("/mmc") != std::string::npos) return BusType::kSd;
  if (p.find("/virtio") != std::string::npos || p.find("/virtual/") != std::string::npos) {
    return BusType::kVirtual;
  }
  if (p.find("/host") != std::string::npos || p.find("/target") != std::string::npos) return BusType::kScsi;
  return BusType::kUnknown;
}

// The number is the name's place among the sorted /sys/block entries: with loop0, nvme0n1 and sda,
// sda gets 2. A name not listed gets one past the last index.
unsigned DiskNumber(const std::string& name) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/block", ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  auto it = std::find(names.begin(), names.end(), name);
  return static_cast<unsigned>(it == names.end() ? names.size() : it - names.begin());
}

struct DeviceFacts {
  BusType volume_bus = BusType::kUnknown;
  bool removable = false;
  std::optional<PhysicalDiskFacts> disk;
};

DeviceFacts FactsOfDevice(dev_t dev) {
  DeviceFacts out;
  // Major 0 means no block device, so every default is kept: unknown bus, not removable, no disk.
  if (major(dev) == 0) return out;  // no block device (tmpfs, overlay, ...)
  char buf[64];
  std::snprintf(buf, sizeof buf, "/sys/dev/block/%u:%u", major(dev), minor(dev));
  std::error_code ec;
  fs::path top = fs::canonical(buf, ec);
  if (ec) return out;
  out.volume_bus = BusOfSysPath(top.string());
  auto disk = DiskOfBlockDevice(top);
  if (!disk) return out;
  PhysicalDiskFacts d;
  d.number = DiskNumber(disk->filename().string());
  d.bus = BusOfSysPath(disk->string());
  out.removable = ReadSysNumber(*disk / "removable").value_or(0) != 0;
  // A removable disk on a bus the path does not name is taken for USB.
  if (out.removable && d.bus == BusType::kUnknown) d.bus = BusType::kUsb;
  // Without a readable rotational flag, non_rotating stays unset and seek_penalty keeps its
  // default of true.
  if (auto rot = ReadSysNumber(*disk / "queue" / "rotational")) {
    d.non_rotating = *rot == 0;
    d.seek_penalty = *rot != 0;
  }
  d.trim = ReadSysNumber(*disk / "queue" / "discard_max_bytes").value_or(0) > 0;
  // A volume whose own path names no bus, or only a virtual one, takes the bus of its disk.
  if (out.volume_bus == BusType::kUnknown || out.volume_bus == BusType::kVirtual) out.volume_bus = d.bus;
  out.disk = d;
  return out;
}

// An empty or missing setting gives no value; any text other than "0" or "false" counts as true.
std::optional<bool> SettingBool(const std::string& key) {
  auto v = GetSetting(key);
  if (!v || v->empty()) return std::nullopt;
  return *v != "0" && *v != "false";
}

std::optional<uint64_t> SettingBytes(const std::string& key) {
  auto v = GetSetting(key);
  if (!v || v->empty()) return std::nullopt;
  try {
    return std::stoull(*v);
  } catch (...) {
    return std::nullopt;
  }
}

// Runs after detection, so each setting that is present replaces the detected fact. Keys use the
// lower-case letter, so drive 'D' reads "drives.d.type".
void ApplySettings(char letter, DriveFacts& f) {
  const std::string base = std::string("drives.") + static_cast<char>(std::tolower(letter)) + ".";
  if (auto t = GetSetting(base + "type")) {
    static const std::pair<const char*, DriveType> kTypes[] = {
        {"fixed", DriveType::kFixed},   {"removable", DriveType::kRemovable}, {"remote", DriveType::kRemote},
        {"cdrom", DriveType::kCdrom},   {"ramdisk", DriveType::kRamdisk},     {"noroot", DriveType::kNoRootDir},
        {"unknown", DriveType::kUnknown}};
    // A name matching no entry is ignored and leaves the detected type.
    for (const auto& [name, type] : kTypes) {
      if (*t == name) f.type = type;
    }
  }
  if (auto s = GetSetting(base + "fs")) f.file_system = s->empty() ? std::nullopt : std::optional(*s);
  if (auto v = SettingBytes(base + "total")) f.total_bytes = v;
  if (auto v = SettingBytes(base + "free")) f.free_bytes = v;
  if (auto v = SettingBool(base + "readonly")) f.read_only = *v;
  // A disk is created when the drive had none, so a setting alone can give a tmpfs drive disk
  // facts; 1 means non-rotating, no seek penalty and TRIM on.
  if (auto v = SettingBool(base + "ssd")) {
    if (!f.disk) f.disk = PhysicalDiskFacts{};
    f.disk->non_rotating = *v;
    f.disk->seek_penalty = !*v;
    f.disk->trim = *v;
  }
  if (auto v = SettingBool(base + "usb")) {
    if (!f.disk) f.disk = PhysicalDiskFacts{};
    // A setting of 0 gives SATA rather than the detected bus, and the volume's bus follows the
    // disk's.
    f.disk->bus = *v ? BusType::kUsb : BusType::kSata;
    f.volume_bus = f.disk->bus;
  }
}

class SystemSource : public DriveFactsSource {
 public:
  uint32_t LogicalDrives() override {
    uint32_t mask = 0;
    std::error_code ec;
    for (fs::directory_iterator it(PrefixDir() / "dosdevices", ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      // Only entries of one letter and a colon set a bit, in either case; "c:" sets bit 2.
      if (n.size() == 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0]))) {
        mask |= 1u << (std::tolower(static_cast<unsigned char>(n[0])) - 'a');
      }
    }
    return mask;
  }

  std::optional<DriveFacts> Facts(char letter) override {
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    const fs::path entry = PrefixDir() / "dosdevices" / (std::string(1, static_cast<char>(letter - 'A' + 'a')) + ":");
    struct stat lst {};
    // lstat comes first so that a link whose target is gone still counts as a drive; stat then
    // fails, and the drive is reported as having no root directory.
    if (::lstat(entry.c_str(), &lst) != 0) return std::nullopt;
    DriveFacts f;
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      f.type = DriveType::kNoRootDir;
      ApplySettings(letter, f);
      return f;
    }
    f.type = DriveType::kFixed;
    struct statfs sfs {};
    // Unknown local types such as ext4 answer NTFS, and remote types answer NTFS with the remote
    // drive type. If statfs fails, the drive stays fixed with no file-system name.
    if (::statfs(entry.c_str(), &sfs) == 0) {
      const long magic = static_cast<long>(sfs.f_type);
      if (magic == kMsdosMagic) {
        f.file_system = "FAT32";
      } else if (magic == kExfatMagic) {
        f.file_system = "exFAT";
      } else if (magic == kIso9660Magic) {
        f.file_system = "CDFS";
        f.type = DriveType::kCdrom;
      } else if (magic == kUdfMagic) {
        f.file_system = "UDF";
        f.type = DriveType::kCdrom;
      } else if (magic == kNfsMagic || magic == kCifsMagic || magic == kSmb2Magic || magic == kSmbMagic ||
                 magic == kV9fsMagic || magic == kCodaMagic || magic == kAfsMagic) {
        f.file_system = "NTFS";
        f.type = DriveType::kRemote;
      } else {
        f.file_system = "NTFS";
      }
    }
    struct statvfs vfs {};
    if (::statvfs(entry.c_str(), &vfs) == 0) {
      f.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      f.free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      f.read_only = (vfs.f_flag & ST_RDONLY) != 0;
    }
    DeviceFacts dev = FactsOfDevice(st.st_dev);
    f.volume_bus = dev.volume_bus;
    f.disk = dev.disk;
    // Only a fixed drive becomes removable; the CD-ROM and remote types found above are kept.
    if (dev.removable && f.type == DriveType::kFixed) f.type = DriveType::kRemovable;
    ApplySettings(letter, f);
    return f;
  }
};

std::mutex g_source_mutex;
std::shared_ptr<DriveFactsSource> g_source;

}  // namespace

std::shared_ptr<DriveFactsSource> SystemDriveFactsSource() {
  static const auto source = std::make_shared<SystemSource>();
  return source;
}

std::shared_ptr<DriveFactsSource> CurrentDriveFactsSource() {
  std::lock_guard lock(g_source_mutex);
  // The shared pointer is copied under the lock, so a caller keeps a live source even if a test
  // replaces it meanwhile.
  return g_source ? g_source : SystemDriveFactsSource();
}

void SetDriveFactsSource(std::shared_ptr<DriveFactsSource> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

uint32_t LogicalDrives() { return CurrentDriveFactsSource()->LogicalDrives(); }

std::optional<DriveFacts> GetDriveFacts(char letter) {
  // Upper-cased here because a source accepts only 'A' to 'Z'.
  return CurrentDriveFactsSource()->Facts(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
}

char SystemDriveLetter() {
  const std::string w = KnownFolderPath(KnownFolder::kWindows);
  // The letter is the first character of the Windows folder's path; with no path it is C.
  return w.empty() ? 'C' : static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
}

}  // namespace platform
