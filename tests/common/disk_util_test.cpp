/*
 * Exercises drive discovery and drive checks over a table of fake drive facts, plus directory
 * creation and resource extraction. DiskUtilTest installs a fresh FakeDrives as the facts source
 * in SetUp and detaches it in TearDown; AddDrive both records a drive's facts and gives it a real
 * folder linked from the prefix's dosdevices directory, so checks that touch files find something
 * there. SystemDrivesTest instead uses the prefix's own drive links, with settings overriding what
 * a drive reports.
 */
#include "common/disk_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fixtures/temp_prefix.h"
#include "platform/drives.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;
using platform::BusType;
using platform::DriveFacts;
using platform::DriveType;

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// Disks of any size and kind: facts from a table, folders real (links in dosdevices).
class FakeDrives : public platform::DriveFactsSource {
 public:
  // Sets bit (letter - 'A') for each letter in the table, so C alone gives 0b100; letters must be
  // upper case for the shift to stay below 32.
  uint32_t LogicalDrives() override {
    uint32_t mask = 0;
    for (const auto& [letter, f] : facts) mask |= 1u << (letter - 'A');
    return mask;
  }
  // A letter missing from the table reports no facts, as for an absent drive.
  std::optional<DriveFacts> Facts(char letter) override {
    auto it = facts.find(letter);
    if (it == facts.end()) return std::nullopt;
    return it->second;
  }
  // Keyed by upper-case drive letter; tests edit entries in place after AddDrive to blank out or
  // change single facts.
  std::map<char, DriveFacts> facts;
};

// Defaults describe a writable fixed SATA hard disk with NTFS and 100 GiB free; each test changes
// only the fields it names.
struct Disk {
  uint64_t free_gib = 100;
  bool ssd = false;
  bool usb = false;
  std::string fs = "NTFS";
  DriveType type = DriveType::kFixed;
  bool read_only = false;
};

// Total size is always 1000 GiB. An SSD gets non_rotating and trim set and seek_penalty cleared,
// so every SSD signal agrees; the volume's bus copies the disk's.
DriveFacts MakeFacts(const Disk& d) {
  DriveFacts f;
  f.type = d.type;
  f.file_system = d.fs;
  f.total_bytes = 1000 * kGiB;
  f.free_bytes = d.free_gib * kGiB;
  f.read_only = d.read_only;
  platform::PhysicalDiskFacts disk;
  disk.bus = d.usb ? BusType::kUsb : BusType::kSata;
  disk.non_rotating = d.ssd;
  disk.seek_penalty = !d.ssd;
  disk.trim = d.ssd;
  f.disk = disk;
  f.volume_bus = disk.bus;
  return f;
}

class DiskUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new fake per test keeps facts from one test out of the next.
    fake_ = std::make_shared<FakeDrives>();
    platform::SetDriveFactsSource(fake_);
  }
  // Detaching the fake keeps it from reaching tests outside this fixture.
  void TearDown() override { platform::SetDriveFactsSource(nullptr); }

  // A drive with a real folder behind it.
  fs::path AddDrive(char letter, const Disk& d) {
    fs::path folder = prefix_.Host("C:\\");
    if (letter != 'C') {
      folder = prefix_.dir() / "disks" / std::string(1, letter);
      fs::create_directories(folder);
      fs::create_directory_symlink(folder, Link(letter));
    }
    fake_->facts[letter] = MakeFacts(d);
    return folder;
  }
  fs::path Link(char letter) const {
    return prefix_.dir() / "dosdevices" / (std::string(1, static_cast<char>(std::tolower(letter))) + ":");
  }

  fixtures::TempPrefix prefix_;
  std::shared_ptr<FakeDrives> fake_;
};

// Joins the first character of each root, so an order can be compared as a string such as CFG.
std::string Roots(const std::vector<DiskInfo>& disks) {
  std::string out;
  for (const auto& d : disks) out += d.root.substr(0, 1);
  return out;
}

TEST_F(DiskUtilTest, ListKeepsFixedNtfsAndRefsDrivesInLetterOrder) {
  AddDrive('C', {.free_gib = 50, .ssd = true});
  AddDrive('D', {.free_gib = 10, .fs = "FAT32"});
  AddDrive('E', {.free_gib = 10, .fs = "exFAT"});
  AddDrive('F', {.free_gib = 20, .fs = "refs"});
  AddDrive('G', {.free_gib = 30, .usb = true});
  AddDrive('H', {.type = DriveType::kRemovable});
  AddDrive('I', {.type = DriveType::kRemote});
  AddDrive('J', {.fs = "ntfs"});
  fake_->facts['J'].free_bytes.reset();  // space cannot be read
  AddDrive('K', {.fs = "NTFS5"});

  auto disks = ListFixedDisks(20 * kGiB);
  ASSERT_EQ(Roots(disks), "CFG");
  EXPECT_EQ(disks[0].root, "C:/");
  EXPECT_TRUE(disks[0].system);
  EXPECT_TRUE(disks[0].ssd);
  EXPECT_FALSE(disks[0].usb);
  EXPECT_TRUE(disks[1].enough);  // exactly the required bytes
  EXPECT_FALSE(disks[1].system);
  EXPECT_TRUE(disks[2].usb);  // a fixed USB drive is listed, marked
  EXPECT_EQ(disks[0].total, 1000 * kGiB);
  EXPECT_EQ(disks[0].free, 50 * kGiB);
  // 1000 GiB is 1,073,741,824,000 bytes and 20 GiB is 21,474,836,480; flags print as Y or N.
  EXPECT_EQ(FormatDiskInfo(disks[1]),
            "[Root:F:/][Total:1073741824000][Free:21474836480][System:N][SSD:N][USB:N][Enough:Y]");
  // 51 GiB is more than the 50 GiB free on C, the most any listed drive has.
  auto none_enough = ListFixedDisks(51 * kGiB);
  for (const auto& d : none_enough) EXPECT_FALSE(d.enough) << d.root;
}

TEST_F(DiskUtilTest, SortOrderWithTies) {
  auto disk = [](char letter, bool enough, bool ssd, bool system, bool usb, uint64_t free) {
    DiskInfo d;
    d.root = std::string(1, letter) + ":/";
    d.enough = enough;
    d.ssd = ssd;
    d.system = system;
    d.usb = usb;
    d.free = free;
    return d;
  };
  struct Case {
    const char* what;
    std::vector<DiskInfo> disks;
    bool prefer_non_system;
    const char* order;
  } cases[] = {
      {"equal in every key: letter order", {disk('D', 1, 0, 0, 0, 5), disk('E', 1, 0, 0, 0, 5), disk('F', 1, 0, 0, 0, 5)},
       false, "DEF"},
      {"ssd Windows drive before a non-Windows hard disk",
       {disk('D', 1, 0, 0, 0, 900), disk('C', 1, 1, 1, 0, 10)}, false, "CD"},
      {"hard disk with enough before ssd without", {disk('C', 0, 1, 1, 0, 900), disk('D', 1, 0, 0, 0, 10)}, false,
       "DC"},
      {"non-system preferred", {disk('C', 1, 1, 1, 0, 900), disk('D', 1, 1, 0, 0, 10)}, true, "DC"},
      {"system ignored without the preference", {disk('C', 1, 1, 1, 0, 900), disk('D', 1, 1, 0, 0, 10)}, false,
       "CD"},
      {"usb after internal", {disk('D', 1, 1, 0, 1, 900), disk('E', 1, 1, 0, 0, 10)}, false, "ED"},
      {"more free first", {disk('D', 1, 1, 0, 0, 10), disk('E', 1, 1, 0, 0, 20), disk('F', 1, 1, 0, 0, 10)}, false,
       "EDF"},
      {"mixed",
       {disk('C', 0, 0, 1, 0, 1), disk('D', 1, 0, 0, 1, 50), disk('E', 1, 0, 0, 0, 50), disk('F', 1, 1, 0, 1, 5),
        disk('G', 1, 0, 0, 0, 60), disk('H', 1, 0, 0, 0, 50)},
       true, "FGEHDC"},
  };
  // The cases fix the keys: drives with enough space first, then SSD ahead of USB and of free
  // space, internal ahead of more free space, then more free space; the non-system preference
  // counts only when requested, and full ties keep D before F. In the mixed case F leads as the
  // only SSD, G, E and H follow as internal with 60, 50 and 50 GiB, D is USB and C lacks space.
  for (auto& c : cases) {
    SortDiskInfos(c.disks, c.prefer_non_system);
    EXPECT_EQ(Roots(c.disks), c.order) << c.what;
  }
}

TEST_F(DiskUtilTest, LargestFreeDriveSkipsUnsuitableDrivesAndTakesTheLaterLetterOnATie) {
  EXPECT_EQ(FindLargestFreeDrive().letter, 'C');  // no drive at all: 0 bytes on C
  EXPECT_EQ(FindLargestFreeDrive().free, 0u);

  AddDrive('C', {.free_gib = 40});
  AddDrive('D', {.free_gib = 70});
  AddDrive('E', {.free_gib = 70});
  AddDrive('F', {.free_gib = 500, .fs = "FAT32"});
  AddDrive('G', {.free_gib = 500, .usb = true});
  AddDrive('H', {.free_gib = 500, .read_only = true});
  AddDrive('I', {.free_gib = 500});
  fs::remove(Link('I'));  // the drive's folder is missing
  fs::create_directory_symlink(prefix_.dir() / "gone", Link('I'));
  AddDrive('J', {.free_gib = 500});
  fs::remove(Link('J'));  // a file where the folder should be
  std::ofstream(prefix_.dir() / "a-file") << "x";
  fs::create_symlink(prefix_.dir() / "a-file", Link('J'));
  AddDrive('K', {.free_gib = 500, .type = DriveType::kRemovable});
  AddDrive('A', {.free_gib = 900});
  fake_->facts['L'] = MakeFacts({.free_gib = 900});  // no folder behind it at all

  // F, G, H and K are ruled out by file system, USB, read-only and removable; I's link points to
  // nothing, J's link to a file and L has no link at all; A is not chosen despite 900 GiB. Of the
  // rest, D and E tie at 70 GiB and the later letter wins.
  DriveSpace best = FindLargestFreeDrive();
  EXPECT_EQ(best.letter, 'E');
  EXPECT_EQ(best.free, 70 * kGiB);
}

TEST_F(DiskUtilTest, AQualifyingDriveWithNoFreeSpaceReplacesTheDefault) {
  // D with 0 bytes ties the default of C with 0 bytes, and the tie goes to the later letter, so D
  // replaces it.
  AddDrive('D', {.free_gib = 0});
  EXPECT_EQ(FindLargestFreeDrive().letter, 'D');
}

TEST_F(DiskUtilTest, WritableProbeLeavesExistingFilesAndNothingElse) {
  // The probe must not write through the planted link into victim nor touch the existing text
  // file, and must delete whatever it creates: the root holds the same two entries afterwards.
  const fs::path root = AddDrive('D', {});
  // A file of the name older installers probed with, and a link planted where a fixed name would be.
  std::ofstream(root / "quenlix_temp.txt") << "user data";
  std::ofstream(prefix_.dir() / "victim") << "keep";
  fs::create_symlink(prefix_.dir() / "victim", root / "quenlix_temp.tmp");
  EXPECT_TRUE(IsDriveWritable('D'));
  std::stringstream a, b;
  a << std::ifstream(root / "quenlix_temp.txt").rdbuf();
  b << std::ifstream(prefix_.dir() / "victim").rdbuf();
  EXPECT_EQ(a.str(), "user data");
  EXPECT_EQ(b.str(), "keep");
  size_t entries = 0;
  for (auto it = fs::directory_iterator(root); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 2u);  // no probe left behind

  EXPECT_FALSE(IsDriveWritable('Q'));  // no such drive
  // R's folder accepts files, yet a read-only flag in its facts is enough for false.
  AddDrive('R', {.read_only = true});
  EXPECT_FALSE(IsDriveWritable('R'));
  // A root whose folder cannot take a file: the drive's folder is replaced by a file.
  const fs::path s = AddDrive('S', {});
  // The dosdevices link stays in place and now leads to a plain file.
  fs::remove(s);
  std::ofstream(s) << "x";
  EXPECT_FALSE(IsDriveWritable('S'));
}

TEST_F(DiskUtilTest, SolidStateAndUsbTests) {
  AddDrive('C', {.ssd = true});
  AddDrive('D', {.usb = true});
  // These take a path, read its leading letter in either case and accept either slash.
  EXPECT_TRUE(IsSsdDrive("C:\\Program Files"));
  EXPECT_FALSE(IsSsdDrive("d:/"));
  EXPECT_TRUE(IsUsbDisk("d:\\data"));
  EXPECT_TRUE(IsUsbVolume('D'));
  EXPECT_FALSE(IsUsbDisk("C:\\"));
  EXPECT_TRUE(IsSystemDrive("c:\\x"));
  EXPECT_FALSE(IsSystemDrive("D:\\"));
  EXPECT_FALSE(IsSystemDrive(""));
  EXPECT_EQ(GetPhysicalDrivePath(""), "");

  // A disk that refuses the ATA question: SSD exactly when it has no seek penalty and TRIM on.
  struct Case {
    bool seek_penalty, trim, ssd;
  } cases[] = {{false, true, true}, {false, false, false}, {true, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    fake_->facts['E'] = MakeFacts({});
    // Clearing non_rotating leaves only seek penalty and TRIM to decide.
    fake_->facts['E'].disk->non_rotating.reset();
    fake_->facts['E'].disk->seek_penalty = c.seek_penalty;
    fake_->facts['E'].disk->trim = c.trim;
    EXPECT_EQ(IsSsdDrive("E:\\"), c.ssd) << c.seek_penalty << c.trim;
  }
  // A volume over two physical disks has no single disk: neither SSD nor USB.
  fake_->facts['F'] = MakeFacts({.ssd = true, .usb = true});
  // Without disk facts F's volume bus still says USB, yet IsUsbDisk must answer false, so that
  // answer comes from the physical disk facts rather than the volume bus.
  fake_->facts['F'].disk.reset();
  EXPECT_EQ(GetPhysicalDrivePath("F:\\"), "");
  EXPECT_FALSE(IsSsdDrive("F:\\"));
  EXPECT_FALSE(IsUsbDisk("F:\\"));
  EXPECT_NE(GetPhysicalDrivePath("C:\\").find("\\\\.\\PhysicalDrive"), std::string::npos);
}

TEST_F(DiskUtilTest, FileSystemNames) {
  AddDrive('D', {.fs = "ReFS"});
  AddDrive('E', {.fs = "nTfS"});
  AddDrive('F', {.fs = "FAT"});
  fake_->facts['G'] = MakeFacts({});
  fake_->facts['G'].file_system.reset();
  // Names compare without regard to case: ReFS and nTfS both qualify.
  EXPECT_TRUE(IsNtfsOrRefsDrive('D'));
  EXPECT_TRUE(IsNtfsOrRefsDrive('E'));
  EXPECT_FALSE(IsNtfsOrRefsDrive('e'));  // upper-case letters only
  EXPECT_FALSE(IsNtfsOrRefsDrive('F'));
  EXPECT_FALSE(IsNtfsOrRefsDrive('G'));
  EXPECT_FALSE(IsNtfsOrRefsDrive('Z'));
  EXPECT_FALSE(IsNtfsOrRefsDrive('1'));
  EXPECT_EQ(GetVolumeFileSystemName('F'), "FAT");
  EXPECT_EQ(GetVolumeFileSystemName('G'), std::nullopt);
}

// The machine's own drives: the prefix's folders on the host's file systems.
TEST(SystemDrivesTest, DrivesOfThePrefixAndTheirSettings) {
  // No fake source is installed here, so the facts come from the platform layer over this prefix.
  fixtures::TempPrefix prefix;
  auto c = platform::GetDriveFacts('C');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, DriveType::kFixed);
  ASSERT_TRUE(c->total_bytes);
  EXPECT_GT(*c->total_bytes, 0u);
  ASSERT_TRUE(c->free_bytes);

  // D: a folder; E: a file; F: missing.
  const fs::path dev = prefix.dir() / "dosdevices";
  fs::create_directories(prefix.dir() / "d");
  fs::create_directory_symlink(prefix.dir() / "d", dev / "d:");
  std::ofstream(prefix.dir() / "e") << "x";
  fs::create_symlink(prefix.dir() / "e", dev / "e:");
  fs::create_symlink(prefix.dir() / "missing", dev / "f:");
  // 0b111100 sets bits 2 to 5, C through F: a link counts as a drive even when it leads to a file
  // or nowhere, while G has no link.
  EXPECT_EQ(platform::LogicalDrives(), 0b111100u);
  // E and F show up as drives without a root folder, which keeps them off the list below and makes
  // them unwritable.
  EXPECT_EQ(platform::GetDriveFacts('E')->type, DriveType::kNoRootDir);
  EXPECT_EQ(platform::GetDriveFacts('F')->type, DriveType::kNoRootDir);
  EXPECT_FALSE(platform::GetDriveFacts('G'));
  EXPECT_EQ(GetVolumeFileSystemName('E'), std::nullopt);

  auto listed = ListFixedDisks(0);
  ASSERT_EQ(Roots(listed), "CD");
  EXPECT_TRUE(listed[0].system);
  EXPECT_TRUE(IsDriveWritable('D'));
  EXPECT_FALSE(IsDriveWritable('E'));
  EXPECT_FALSE(IsDriveWritable('F'));

  // Settings give a drive another kind: FAT drives leave the list and the search.
  platform::SetSetting("drives.d.fs", "FAT32");
  platform::SetSetting("drives.c.free", "123456789");
  platform::SetSetting("drives.c.ssd", "1");
  // C's free space set to 123456789 equals the required amount, so C still counts as enough.
  listed = ListFixedDisks(123456789);
  ASSERT_EQ(Roots(listed), "C");
  EXPECT_EQ(listed[0].free, 123456789u);
  EXPECT_TRUE(listed[0].ssd);
  EXPECT_TRUE(listed[0].enough);
  EXPECT_EQ(FindLargestFreeDrive().letter, 'C');
  platform::SetSetting("drives.d.fs", "NTFS");
  // D back on NTFS with far more free space wins, until marking it USB sends the search back to C.
  platform::SetSetting("drives.d.free", "999999999999");
  EXPECT_EQ(FindLargestFreeDrive().letter, 'D');
  platform::SetSetting("drives.d.usb", "1");
  EXPECT_EQ(FindLargestFreeDrive().letter, 'C');
}

TEST(FileUtilTest, EnsureDirectoryExistsRequiresADirectory) {
  fixtures::TempPrefix prefix;
  // A plain file inside ProgramData blocks any directory at or below its name.
  std::ofstream(prefix.Host("C:\\ProgramData") / "occupied") << "x";
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"C:\\ProgramData", true},
      {"C:\\ProgramData\\Quenlix\\a\\b", true},
      {"C:\\ProgramData\\occupied", false},       // a file in its place
      {"C:\\ProgramData\\occupied\\sub", false},  // below a file
      {"relative\\path", false},
  };
  // True only when a directory stands at the path afterwards, with missing levels created; a
  // relative path is refused.
  for (const auto& c : cases) EXPECT_EQ(EnsureDirectoryExists(c.path), c.ok) << c.path;
  EXPECT_TRUE(fs::is_directory(prefix.Host("C:\\ProgramData\\Quenlix\\a\\b")));
  EXPECT_TRUE(fs::is_regular_file(prefix.Host("C:\\ProgramData\\occupied")));
  EXPECT_TRUE(FileExistsW("C:\\ProgramData\\occupied"));
  EXPECT_TRUE(FileExistsW("C:\\ProgramData"));
  EXPECT_FALSE(FileExistsW("C:\\ProgramData\\none"));
}

TEST(FileUtilTest, ExtractResourceToFile) {
  fixtures::TempPrefix prefix;
  auto module = platform::CurrentModule();
  const std::string target = "C:\\Program Files\\Quenlix\\tools\\7z.so";
  // 0 means success; the type is matched regardless of case, as the later call with custom shows.
  ASSERT_EQ(ExtractResourceToFile(module, "103", target, "CUSTOM"), 0u);
  std::stringstream got;
  got << std::ifstream(prefix.Host(target), std::ios::binary).rdbuf();
  std::string want;  // the pattern of tests/common/data/resource_103.bin
  for (int i = 0; i < 70000; ++i) want.push_back(static_cast<char>((i * 7 + 3) % 256));
  EXPECT_EQ(got.str(), want);
  // Written again over the old file.
  EXPECT_EQ(ExtractResourceToFile(module, "103", target, "custom"), 0u);

  const std::string other = "C:\\Program Files\\Quenlix\\other.bin";
  // Each failing call returns nonzero: an unknown id, a wrong type, a null module or name, an
  // empty target or type; none of them may create other.bin.
  EXPECT_NE(ExtractResourceToFile(module, "104", other, "CUSTOM"), 0u);
  EXPECT_NE(ExtractResourceToFile(module, "103", other, "BINARY"), 0u);
  EXPECT_NE(ExtractResourceToFile(nullptr, "103", other, "CUSTOM"), 0u);
  EXPECT_NE(ExtractResourceToFile(module, nullptr, other, "CUSTOM"), 0u);
  EXPECT_NE(ExtractResourceToFile(module, "103", "", "CUSTOM"), 0u);
  EXPECT_NE(ExtractResourceToFile(module, "103", other, ""), 0u);
  EXPECT_FALSE(fs::exists(prefix.Host(other)));
  // A folder where the file should go.
  fs::create_directories(prefix.Host("C:\\Program Files\\Quenlix") / "dir.bin");
  // A folder at the target makes extraction fail, and no file with .tmp in its name may be left
  // beside it.
  EXPECT_NE(ExtractResourceToFile(module, "103", "C:\\Program Files\\Quenlix\\dir.bin", "CUSTOM"), 0u);
  size_t leftovers = 0;
  for (auto& e : fs::directory_iterator(prefix.Host("C:\\Program Files\\Quenlix"))) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++leftovers;
  }
  EXPECT_EQ(leftovers, 0u);
}

}  // namespace
