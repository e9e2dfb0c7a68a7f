/*
 * Tests for the system probes: CPU vendor, brand and virtualisation state from CPUID, memory size,
 * architecture names, Windows version, base-board vendor, and the image disc and bus types.
 * Machine facts come from platform::MachineSources callbacks that the tests install. Each Use call
 * resets the probes' caches so the next query reads the new sources, and TearDown clears both
 * again. FakeCpu builds the leaf map the CPUID callback answers from. Drive facts come from a
 * FakeDrives source installed with SetDriveFactsSource and cleared when its test ends.
 */
#include "common/sysinfo/system_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/drives.h"
#include "platform/machine.h"
#include "platform/prefix.h"

namespace {

// A processor described by its CPUID leaves; absent leaves read as zeros.
struct FakeCpu {
  // Maps a leaf number to its register values. Use ignores the sub-leaf, so each leaf has exactly
  // one answer.
  std::map<uint32_t, platform::CpuidRegs> leaves;

  // Copies four characters into a register in memory order, so the first character lands in the
  // lowest byte on a little-endian host.
  static uint32_t Word(const char* four) {
    uint32_t v;
    std::memcpy(&v, four, 4);
    return v;
  }
  FakeCpu& Vendor(const char* id12, uint32_t max_leaf = 0x16) {
    // Puts the highest basic leaf first. The 12-character vendor ID goes in with characters 8 to
    // 11 ahead of characters 4 to 7, following CPUID's EBX, EDX, ECX order. A max_leaf of 0 is the
    // row in which no basic leaf is usable.
    leaves[0] = {max_leaf, Word(id12), Word(id12 + 8), Word(id12 + 4)};
    return *this;
  }
  FakeCpu& Set(uint32_t leaf, platform::CpuidRegs r) {
    leaves[leaf] = r;
    return *this;
  }
  FakeCpu& Brand(const std::string& text) {
    // The brand spans leaves 0x80000002 to 0x80000004, 16 bytes each across the four registers.
    // Longer text is cut at 48 bytes and shorter text is zero-padded, which gives the probe a zero
    // to stop at.
    char buf[48] = {};
    std::memcpy(buf, text.data(), std::min<size_t>(text.size(), 48));
    for (uint32_t i = 0; i < 3; ++i) {
      platform::CpuidRegs r;
      std::memcpy(&r.eax, buf + i * 16, 4);
      std::memcpy(&r.ebx, buf + i * 16 + 4, 4);
      std::memcpy(&r.ecx, buf + i * 16 + 8, 4);
      std::memcpy(&r.edx, buf + i * 16 + 12, 4);
      leaves[0x80000002 + i] = r;
    }
    return *this;
  }
  // A Hyper-V hypervisor with the given highest leaf and partition privilege bit.
  FakeCpu& HyperV(uint32_t max_leaf, bool bit11 = true, uint32_t signature = 0x31237648) {
    // ECX bit 31 of leaf 1 is the hypervisor-present bit. The |= keeps any bits already set in
    // leaf 1, such as VMX from an earlier Set.
    leaves[1].ecx |= 1u << 31;
    leaves[0x40000000] = {max_leaf, Word("Micr"), Word("osof"), Word("t Hv")};
    // signature is the interface value the probe compares; the bad-signature row passes a
    // different one.
    leaves[0x40000001] = {signature, 0, 0, 0};
    // EBX bit 11 of leaf 0x40000003 is the partition privilege bit; the row without privilege
    // clears it and expects Hyper-V not running.
    leaves[0x40000003] = {0, bit11 ? (1u << 11) : 0u, 0, 0};
    return *this;
  }
};

class SystemProbeTest : public ::testing::Test {
 protected:
  // Installs a CPUID callback that answers from the leaf map and a processor-feature callback that
  // returns firmware_feature only for kPfVirtFirmwareEnabled. It then resets cached probe results
  // so the next queries see this CPU.
  void Use(const FakeCpu& cpu, int firmware_feature = 1) {
    platform::MachineSources s;
    // Captures the map by value so the callback does not depend on the FakeCpu that built it; an
    // absent leaf reads as all zeros.
    s.cpuid = [leaves = cpu.leaves](uint32_t leaf, uint32_t) {
      auto it = leaves.find(leaf);
      return it == leaves.end() ? platform::CpuidRegs{} : it->second;
    };
    s.processor_feature = [firmware_feature](uint32_t f) {
      return f == platform::kPfVirtFirmwareEnabled ? firmware_feature : 0;
    };
    platform::SetMachineSourcesForTesting(s);
    ResetSystemProbesForTesting();
  }
  void TearDown() override {
    // Clearing the sources and caches keeps a fake CPU from leaking into later tests.
    platform::SetMachineSourcesForTesting({});
    ResetSystemProbesForTesting();
  }
  fixtures::TempPrefix prefix_;
};

TEST_F(SystemProbeTest, VendorVirtualisationAndHypervisorTable) {
  // vmx is ECX bit 5 of leaf 1 and svm is ECX bit 2 of leaf 0x80000001.
  const uint32_t vmx = 1u << 5, svm = 1u << 2;
  // vendor is 1 for Intel, 2 for AMD, 3 for any other ID (including a near miss), and 0 when leaf
  // 0 reports no basic leaf. vt_supported is -1 for other vendors. vt_state is 1 only when the
  // feature bit is set and firmware answers exactly 1, or when Hyper-V is running. Hyper-V needs a
  // highest leaf above 0x40000004, the right signature and the privilege bit.
  struct Case {
    const char* name;
    FakeCpu cpu;
    int firmware;
    int vendor, vt_supported, hyperv, vt_state;
  } cases[] = {
      {"intel vmx on", FakeCpu().Vendor("GenuineIntel").Set(1, {0, 0, vmx, 0}), 1, 1, 1, 0, 1},
      {"intel vmx off in firmware", FakeCpu().Vendor("GenuineIntel").Set(1, {0, 0, vmx, 0}), 0, 1, 1, 0, 0},
      {"firmware answers 2", FakeCpu().Vendor("GenuineIntel").Set(1, {0, 0, vmx, 0}), 2, 1, 1, 0, 0},
      {"intel without vmx", FakeCpu().Vendor("GenuineIntel"), 1, 1, 0, 0, 0},
      {"amd svm", FakeCpu().Vendor("AuthenticAMD").Set(0x80000001, {0, 0, svm, 0}), 1, 2, 1, 0, 1},
      {"amd without svm", FakeCpu().Vendor("AuthenticAMD"), 1, 2, 0, 0, 0},
      {"other vendor", FakeCpu().Vendor("HygonGenuine"), 1, 3, -1, 0, -1},
      {"partial intel match", FakeCpu().Vendor("GenuineIotel"), 1, 3, -1, 0, -1},
      {"other vendor under hyper-v", FakeCpu().Vendor("HygonGenuine").HyperV(0x4000000B), 1, 3, -1, 1, 1},
      {"hyper-v with firmware off", FakeCpu().Vendor("GenuineIntel").HyperV(0x4000000B), 0, 1, 0, 1, 1},
      {"hyper-v leaf too low", FakeCpu().Vendor("GenuineIntel").HyperV(0x40000004), 0, 1, 0, 0, 0},
      {"hyper-v bad signature", FakeCpu().Vendor("GenuineIntel").HyperV(0x4000000B, true, 0x12345678), 0, 1, 0, 0, 0},
      {"hyper-v without privilege", FakeCpu().Vendor("GenuineIntel").HyperV(0x4000000B, false), 0, 1, 0, 0, 0},
      {"no basic leaf", FakeCpu().Vendor("GenuineIntel", 0), 1, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.cpu, c.firmware);
    // Starting from -9 means a call that leaves vendor untouched cannot pass.
    int vendor = -9;
    std::string brand;
    QueryCpuVendorAndBrand(vendor, brand);
    EXPECT_EQ(vendor, c.vendor);
    EXPECT_EQ(IsVtSupported(), c.vt_supported);
    EXPECT_EQ(IsHyperVRunning(), c.hyperv);
    EXPECT_EQ(GetVtState(), c.vt_state);
  }
}

// Leading blanks are kept rather than trimmed, and a brand that fills all 48 bytes with no zero is
// still read in full.
TEST_F(SystemProbeTest, BrandKeepsLeadingBlanksAndStopsAtZero) {
  Use(FakeCpu().Vendor("GenuineIntel").Brand("   Intel(R) Core(TM) i7"));
  int vendor = 0;
  std::string brand;
  QueryCpuVendorAndBrand(vendor, brand);
  EXPECT_EQ(brand, "   Intel(R) Core(TM) i7");
  Use(FakeCpu().Vendor("GenuineIntel").Brand(std::string(48, 'x')));
  QueryCpuVendorAndBrand(vendor, brand);
  EXPECT_EQ(brand, std::string(48, 'x'));
}

// A nonzero installed_memory_kb wins and is floored to whole GiB, so 16 GiB minus 1 KiB reads 15.
// When it is 0 or absent, the usable byte count is used and rounded up: 16,965,000,000 bytes is
// about 15.8 GiB and reads 16. With neither source, the result is 0.
TEST_F(SystemProbeTest, MemoryRules) {
  struct Case {
    std::optional<uint64_t> kb, bytes;
    int32_t gb;
  } cases[] = {
      {16ull << 20, 15ull << 30, 16},                        // installed memory wins
      {(16ull << 20) - 1, std::nullopt, 15},                 // rounded down
      {0, 16'965'000'000ull, 16},                            // 15.8 GiB usable reads 16
      {std::nullopt, 8ull << 30, 8},                         // exact
      {std::nullopt, std::nullopt, 0},
  };
  for (auto& c : cases) {
    platform::MachineSources s;
    // The lambdas capture the row by reference; the row outlives the query, and the next row
    // replaces the sources.
    s.installed_memory_kb = [&] { return c.kb; };
    s.total_physical_bytes = [&] { return c.bytes; };
    platform::SetMachineSourcesForTesting(s);
    EXPECT_EQ(GetPhysicalMemoryGb(), c.gb);
  }
}

TEST_F(SystemProbeTest, ArchitectureNamesAndEmulation) {
  platform::MachineSources s;
  s.native_architecture = [] { return platform::kArchAmd64; };
  s.wow64_native_machine = [] { return std::optional<uint16_t>(platform::kMachineArm64); };
  platform::SetMachineSourcesForTesting(s);
  // With emulation considered, the WOW64 native machine overrides the process architecture, so
  // ARM64 shows through an x64 process. Without it, or when that query has no answer, the native
  // name is used.
  EXPECT_EQ(GetArchitectureName(true), "ARM64");
  EXPECT_EQ(GetArchitectureName(false), "x64");
  s.wow64_native_machine = [] { return std::optional<uint16_t>(); };
  platform::SetMachineSourcesForTesting(s);
  EXPECT_EQ(GetArchitectureName(true), "x64");
  // Codes missing from ArchitectureName's list, such as 7 and 0xFFFF, read as Unknown.
  for (auto [n, name] : std::map<uint16_t, std::string>{
           {0, "x86"}, {5, "ARM"}, {6, "IA64"}, {9, "x64"}, {12, "ARM64"}, {7, "Unknown"}, {0xFFFF, "Unknown"}})
    EXPECT_EQ(ArchitectureName(n), name);
}

TEST_F(SystemProbeTest, WindowsVersionComesFromThePrefix) {
  EXPECT_EQ(GetOsVersionString(), "10.0.19045");  // default; the flag bits of the build are cut
  // The version follows the windows.version setting. An empty setting gives empty text, and an
  // unparseable one gives the default version.
  platform::SetSetting("windows.version", "6.1.7601");
  EXPECT_EQ(GetOsVersionString(), "6.1.7601");
  platform::SetSetting("windows.version", "");
  EXPECT_EQ(GetOsVersionString(), "");
  platform::SetSetting("windows.version", "10.x");
  EXPECT_EQ(GetOsVersionString(), "10.0.19045");  // a malformed setting is the default version
}

// Runs with no sources installed, so only ranges are checked because the values differ from host
// to host. The same address on a second call shows the info is filled once.
TEST_F(SystemProbeTest, ThisMachineGivesSaneValues) {
  const SystemBasicInfo& info = GetSystemBasicInfo();
  EXPECT_GT(info.cpu_core_number, 0);
  EXPECT_GT(info.physical_memory, 0);
  EXPECT_NE(info.architecture, "Unknown");
  EXPECT_EQ(&info, &GetSystemBasicInfo());  // filled once
  EXPECT_TRUE(info.cpu_vendor == "Intel" || info.cpu_vendor == "AMD" || info.cpu_vendor == "Other") << info.cpu_vendor;
  EXPECT_TRUE(std::regex_match(info.system_version, std::regex(R"(\d+\.\d+\.\d+)"))) << info.system_version;
  int vt = IsVtSupported();
  EXPECT_TRUE(vt == -1 || vt == 0 || vt == 1);
}

}  // namespace

namespace {

TEST_F(SystemProbeTest, BaseBoardVendorFromWmicOrTheFirmware) {
  // The header line is dropped, and so are all blanks, carriage returns and newlines, including
  // the spaces inside the name.
  EXPECT_EQ(CleanWmicManufacturer("Manufacturer  \r\r\nASUSTeK COMPUTER INC.  \r\r\n\r\r\n"), "ASUSTeKCOMPUTERINC.");
  EXPECT_EQ(CleanWmicManufacturer(""), "");

  std::ofstream(prefix_.dir() / "board_vendor") << "Micro-Star International Co., Ltd.\n";
  platform::SetSetting("dmi.board_vendor_file", (prefix_.dir() / "board_vendor").string());
  // GetBaseBoardVendor queries and stores the vendor, and BaseBoardVendor returns the stored
  // value. With no WMIC program present, the value comes from the file named by
  // dmi.board_vendor_file and is cleaned the same way.
  GetBaseBoardVendor();
  EXPECT_EQ(BaseBoardVendor(), "Micro-StarInternationalCo.,Ltd.");

  // A WMIC program of the prefix answers when there is one.
  const auto wmic = prefix_.Host("C:\\Windows\\System32\\wbem\\WMIC.exe");
  std::filesystem::create_directories(wmic.parent_path());
  // This WMIC is a shell script that prints a header and one value with carriage returns. Once it
  // exists, its answer replaces the file's.
  std::ofstream(wmic) << "#!/bin/sh\nprintf 'Manufacturer  \\r\\r\\nGigabyte Tech  \\r\\r\\n'\n";
  std::filesystem::permissions(wmic, std::filesystem::perms::owner_all);
  GetBaseBoardVendor();
  EXPECT_EQ(BaseBoardVendor(), "GigabyteTech");
}

TEST_F(SystemProbeTest, ImageDiscTypeIsCachedOnceItExists) {
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
  // A 0 read while nothing is recorded is not kept, but the first recorded value is: the later
  // change to 4 is not seen.
  EXPECT_EQ(GetVdiImageDiscType(), 0);
  WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "VDIImageDiscType", 3);
  EXPECT_EQ(GetVdiImageDiscType(), 3);
  WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "VDIImageDiscType", 4);
  EXPECT_EQ(GetVdiImageDiscType(), 3);
}

// A machine whose drives are given by the test.
class FakeDrives : public platform::DriveFactsSource {
 public:
  // Maps drive letters to the bus of their volume; every listed drive is reported as fixed.
  explicit FakeDrives(std::map<char, platform::BusType> buses) : buses_(std::move(buses)) {}
  uint32_t LogicalDrives() override {
    uint32_t bits = 0;
    // Bit 0 stands for A, bit 2 for C, and so on, matching the logical-drive bitmask layout.
    for (auto& [letter, bus] : buses_) bits |= 1u << (letter - 'A');
    return bits;
  }
  std::optional<platform::DriveFacts> Facts(char letter) override {
    auto it = buses_.find(letter);
    // Letters missing from the map have no facts.
    if (it == buses_.end()) return std::nullopt;
    platform::DriveFacts f;
    f.type = platform::DriveType::kFixed;
    f.volume_bus = it->second;
    return f;
  }

 private:
  std::map<char, platform::BusType> buses_;
};

// The stored bus type is the one for the drive holding the install root. The first row sets no
// path and is answered from C:. A root on a drive with no facts gives 0. SetInstallPath persists
// across rows, so each row sees the path the previous row set unless it sets its own.
TEST_F(SystemProbeTest, ImageVolumeBusTypeFollowsTheDriveOfTheImageFolder) {
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
  struct Case {
    std::map<char, platform::BusType> drives;
    const char* install_root;
    int32_t bus;
  } cases[] = {
      {{{'C', platform::BusType::kNvme}}, nullptr, 17},
      {{{'C', platform::BusType::kSata}, {'E', platform::BusType::kUsb}}, "E:\\Quenlix", 7},
      {{{'C', platform::BusType::kSata}}, "F:\\Quenlix", 0},  // no such drive
  };
  for (const auto& c : cases) {
    platform::SetDriveFactsSource(std::make_shared<FakeDrives>(c.drives));
    if (c.install_root) MultiInst::Instance().SetInstallPath(c.install_root);
    QueryImageDiskBusType();
    EXPECT_EQ(ImageDiskBusType(), c.bus);
  }
  // Clears the fake source so it does not outlive this test.
  platform::SetDriveFactsSource(nullptr);
}

}  // namespace
