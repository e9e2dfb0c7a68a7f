/*
 * Tests InitStaticParams, which fills a ReportParams map with machine facts, first on the real
 * machine and then against fakes. The fakes cover machine sources for architecture, memory and
 * CPUID, registry texts, files in the image module folder, a fake power-supply folder tree and
 * encrypted registry identifiers. The fixture's Params builds a fresh map on each call. So a fake
 * installed through SetMachineSourcesForTesting or SetPowerSupplyDirForTesting applies from the
 * next call on. GetPowerStatus is checked on its own, reading the same supply folders.
 */
#include "install_report/static_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "common/hash_util.h"
#include "install_report/report_fixture.h"
#include "report/tallyo_client.h"

namespace fs = std::filesystem;
using platform::HKEY_LOCAL_MACHINE;

namespace {

// The exact key set InitStaticParams adds. OnThisMachine also checks that the map holds no other
// key, so a new key must be listed here too.
const std::vector<std::string> kStaticKeys = {
    "architecture", "architecture_machine", "biz_id", "cpu_core_number", "logic_cpu_core_number",
    "windows_manufacturer", "locale", "system_type", "system_version", "physical_memory", "session_id",
    "install_source", "cpu_vendor", "cpu_model", "laptop", "ac_status", "power_strategy", "opengl_demo_enable",
    "image_type", "win_oaid", "mobile_oaid", "pc_oaid", "pc_old_oaid"};

class StaticParamsTest : public ReportMachineTest {
 public:
  ReportParams Params() {
    ReportParams p;
    InitStaticParams(p);
    return p;
  }
  // One power supply folder below the fake power-supply class.
  void Supply(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path dir = supplies_ / name;
    fs::create_directories(dir);
    for (const auto& [file, text] : files) std::ofstream(dir / file) << text << "\n";
  }
  // Host folder standing in for the power-supply class. Each Supply call adds one subfolder in
  // which every file holds a single value followed by a newline.
  fs::path supplies_ = prefix_.dir() / "power_supply";
};

TEST_F(StaticParamsTest, OnThisMachine) {
  // The underscore locale setting is expected back in the hyphenated form zh-CN.
  ASSERT_TRUE(platform::SetSetting("system.locale", "zh_CN.UTF-8"));
  const ReportParams p = Params();
  for (const auto& key : kStaticKeys) EXPECT_TRUE(p.count(key)) << key;
  EXPECT_EQ(p.size(), kStaticKeys.size());
  EXPECT_EQ(p.at("biz_id"), "Quenlix");
  EXPECT_EQ(p.at("system_type"), "windows");
  EXPECT_EQ(p.at("power_strategy"), "0");
  EXPECT_EQ(p.at("locale"), "zh-CN");
  // Only the plain core count is pinned to hardware_concurrency; the logical count only has to be
  // positive.
  EXPECT_EQ(p.at("cpu_core_number"), std::to_string(std::thread::hardware_concurrency()));
  EXPECT_GT(std::stoi(p.at("logic_cpu_core_number")), 0);
#if defined(__x86_64__)
  EXPECT_EQ(p.at("architecture"), "x64");
  EXPECT_EQ(p.at("architecture_machine"), "x64");
  EXPECT_TRUE(p.at("cpu_vendor") == "Intel" || p.at("cpu_vendor") == "AMD" || p.at("cpu_vendor") == "Other");
#endif
  EXPECT_GT(std::stoi(p.at("physical_memory")), 0);
  EXPECT_EQ(p.at("opengl_demo_enable"), "1");
  EXPECT_EQ(p.at("image_type"), "255");
  EXPECT_EQ(p.at("install_source"), "");
  // An uppercase hexadecimal GUID in its 8-4-4-4-12 form.
  EXPECT_TRUE(std::regex_match(p.at("session_id"), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(Params().at("session_id"), p.at("session_id"));  // one per run

  // An existing key is overwritten; others stay.
  ReportParams mine = {{"biz_id", "mine"}, {"extra", "kept"}};
  InitStaticParams(mine);
  EXPECT_EQ(mine.at("biz_id"), "Quenlix");
  EXPECT_EQ(mine.at("extra"), "kept");
}

TEST_F(StaticParamsTest, ArchitectureMemoryAndProcessorFromTheMachineSources) {
  platform::MachineSources fake;
  fake.native_architecture = [] { return platform::kArchAmd64; };
  fake.wow64_native_machine = [] { return std::optional<uint16_t>(platform::kMachineArm64); };
  // No installed-memory figure, so physical_memory has to come from the usable total given below.
  fake.installed_memory_kb = [] { return std::optional<uint64_t>(); };
  fake.total_physical_bytes = [] { return std::optional<uint64_t>(static_cast<uint64_t>(15.9 * (1ull << 30))); };
  fake.cpuid = [](uint32_t leaf, uint32_t) {
    platform::CpuidRegs r;
    if (leaf == 0) r = {1, 0x68747541, 0x444d4163, 0x69746e65};  // AuthenticAMD
    // The brand is 29 bytes with its terminator. Leaf 0x80000002 copies bytes 0 to 15 and
    // 0x80000003 copies 13 bytes from offset 16. 0x80000004 starts at offset 32, past the end, so
    // it copies nothing and returns zeros.
    const char brand[] = "Test Processor 9000 @ 1.0GHz";  // 29 bytes
    if (leaf >= 0x80000002 && leaf <= 0x80000004) {
      uint32_t regs[4] = {};
      const size_t off = (leaf - 0x80000002) * 16;
      if (off < sizeof brand) std::memcpy(regs, brand + off, std::min<size_t>(16, sizeof brand - off));
      r = {regs[0], regs[1], regs[2], regs[3]};
    }
    return r;
  };
  fake.nt_version = [] { return std::optional<std::array<uint32_t, 3>>({10, 0, 0xF0004A65}); };
  platform::SetMachineSourcesForTesting(fake);

  ReportParams p = Params();
  EXPECT_EQ(p.at("architecture"), "x64");
  EXPECT_EQ(p.at("architecture_machine"), "ARM64");
  EXPECT_EQ(p.at("physical_memory"), "16");  // 15.9 GiB usable, rounded up
  EXPECT_EQ(p.at("cpu_vendor"), "AMD");
  EXPECT_EQ(p.at("cpu_model"), "Test Processor 9000 @ 1.0GHz");
  EXPECT_EQ(p.at("system_version"), "10.0.19045");

  // 32 << 20 KB is 32 GiB. With an installed figure present it wins over the 15.9 GiB usable
  // total, which is still set, so the result is 32.
  fake.installed_memory_kb = [] { return std::optional<uint64_t>(32ull << 20); };
  // A vendor leaf matching neither known vendor, with every other leaf zero. The vendor becomes
  // "Other" and the brand leaves give an empty model.
  fake.cpuid = [](uint32_t leaf, uint32_t) {
    return leaf == 0 ? platform::CpuidRegs{1, 0x6f6c6f4c, 0x6f6c6f4c, 0x6f6c6f4c} : platform::CpuidRegs{};
  };
  // With no NT version, system_version is present in the map but empty.
  fake.nt_version = [] { return std::optional<std::array<uint32_t, 3>>(); };
  platform::SetMachineSourcesForTesting(fake);
  p = Params();
  EXPECT_EQ(p.at("physical_memory"), "32");
  EXPECT_EQ(p.at("cpu_vendor"), "Other");
  EXPECT_EQ(p.at("cpu_model"), "");
  EXPECT_EQ(p.at("system_version"), "");

  // An all-zero CPUID, vendor leaf included, is kept apart from an unrecognised vendor and gives
  // "Unknown" rather than "Other".
  fake.cpuid = [](uint32_t, uint32_t) { return platform::CpuidRegs{}; };
  platform::SetMachineSourcesForTesting(fake);
  EXPECT_EQ(Params().at("cpu_vendor"), "Unknown");
}

TEST_F(StaticParamsTest, RegistryTextsAndTheImageDisk) {
  // Both registry texts are expected back verbatim: the maker string and the JSON text of the
  // install source.
  WriteRegistryString(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer", "Maker Ltd");
  WriteRegistryString(HKEY_LOCAL_MACHINE, BaseKey(), "InstallSource", "{\"channel\":1}");
  ReportParams p = Params();
  EXPECT_EQ(p.at("windows_manufacturer"), "Maker Ltd");
  EXPECT_EQ(p.at("install_source"), "{\"channel\":1}");

  const std::string image = MultiInst::Instance().GetModuleDir(kModuleImage, false);
  struct Case {
    std::vector<std::string> files;
    const char* type;
  };
  // Each case empties the image folder, touches the listed files and expects the given image_type.
  // An empty folder gives 255.
  const std::vector<Case> cases = {
      {{}, "255"},
      {{"data.vdi"}, "0"},
      {{"system.vhd", "data.vdi"}, "1"},
      {{"data.vhd"}, "2"},
      {{"data.vhd", "system.vhd", "system.vdi"}, "3"},
  };
  for (const auto& c : cases) {
    // Cleared on the host side, so no file from the previous case can change this one's result.
    fs::remove_all(prefix_.Host(image));
    for (const auto& f : c.files) Touch(image + "\\" + f);
    // The file count in the failure message tells the cases apart.
    EXPECT_EQ(Params().at("image_type"), c.type) << c.files.size();
  }
}

TEST_F(StaticParamsTest, PowerTable) {
  platform::SetPowerSupplyDirForTesting(supplies_);
  struct Case {
    const char* name;
    std::function<void(StaticParamsTest&)> make;
    const char* laptop;
    const char* ac;
  };
  // Each case starts from an empty supply tree. A battery with scope Device makes no laptop, so
  // only a mouse battery reads like no supply at all: laptop 0, ac_status 255. A discharging
  // system battery with no mains supply still gives laptop 1 and ac_status 0.
  const std::vector<Case> cases = {
      {"no power supply class", [](StaticParamsTest& t) { fs::remove_all(t.supplies_); }, "0", "255"},
      {"desktop on mains", [](StaticParamsTest& t) { t.Supply("AC", {{"type", "Mains"}, {"online", "1"}}); }, "0", "1"},
      {"laptop on mains",
       [](StaticParamsTest& t) {
         t.Supply("AC", {{"type", "Mains"}, {"online", "1"}});
         t.Supply("BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "80"}});
       },
       "1", "1"},
      {"laptop on battery",
       [](StaticParamsTest& t) {
         t.Supply("AC", {{"type", "Mains"}, {"online", "0"}});
         t.Supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "40"}});
       },
       "1", "0"},
      {"battery without mains supply",
       [](StaticParamsTest& t) { t.Supply("BAT1", {{"type", "Battery"}, {"status", "Discharging"}}); }, "1", "0"},
      {"only a mouse battery",
       [](StaticParamsTest& t) { t.Supply("hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "50"}}); },
       "0", "255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(supplies_);
    fs::create_directories(supplies_);
    c.make(*this);
    const ReportParams p = Params();
    EXPECT_EQ(p.at("laptop"), c.laptop);
    EXPECT_EQ(p.at("ac_status"), c.ac);
    // power_strategy stays 0 whatever the supplies.
    EXPECT_EQ(p.at("power_strategy"), "0");
  }
}

TEST_F(StaticParamsTest, PowerStatusFields) {
  platform::SetPowerSupplyDirForTesting(supplies_);
  Supply("AC", {{"type", "Mains"}, {"online", "0"}});
  // Worked numbers: capacity 40 gives battery_level 0.4. An energy_now of 30000000 over a
  // power_now of 10000000 is 3 hours, the 10800 seconds expected below.
  Supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "40"}, {"energy_now", "30000000"},
                  {"energy_full", "60000000"}, {"power_now", "10000000"}});
  PowerStatus s;
  GetPowerStatus(s);
  EXPECT_FALSE(s.on_ac);
  EXPECT_TRUE(s.has_battery);
  EXPECT_DOUBLE_EQ(s.battery_level, 0.4);
  EXPECT_DOUBLE_EQ(s.remaining_seconds, 10800);
  EXPECT_EQ(s.ac_line_status, 0);

  // On mains and charging: the full battery's time; unknown when nothing measures it.
  fs::remove_all(supplies_);
  Supply("AC", {{"type", "Mains"}, {"online", "1"}});
  Supply("BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "55"}});
  PowerStatus charging;
  GetPowerStatus(charging);
  EXPECT_TRUE(charging.on_ac);
  // The charging battery has no energy or power files, so the remaining time is -1.
  EXPECT_DOUBLE_EQ(charging.remaining_seconds, -1);

  // The status cannot be read: the first fields are reset, the others keep the caller's values.
  fs::remove_all(supplies_);
  PowerStatus unread;
  unread.battery_level = 0.3;
  unread.on_ac = false;
  unread.ac_line_status = 7;
  unread.has_battery = true;
  GetPowerStatus(unread);
  EXPECT_TRUE(unread.on_ac);
  EXPECT_DOUBLE_EQ(unread.battery_level, 1.0);
  EXPECT_EQ(unread.ac_line_status, 7);
  EXPECT_TRUE(unread.has_battery);
}

TEST_F(StaticParamsTest, AdvertisingIdentifiersAreDecryptedWithTheDeviceId) {
  const std::string& device_id = TallyoClient::TallyoDeviceId();
  // The device id serves as the encryption key and must be 32 characters.
  ASSERT_EQ(device_id.size(), 32u);
  WriteRegistryString(HKEY_LOCAL_MACHINE, EnvKey(), "VWiDioa", EncryptToBase64(device_id, "win-oaid-1"));
  WriteRegistryString(HKEY_LOCAL_MACHINE, EnvKey(), "VPoDioa", EncryptToBase64(device_id, "pc-oaid-2"));
  // This identifier is read from the current user's hive; the other three come from the local
  // machine.
  WriteRegistryString(platform::HKEY_CURRENT_USER, EnvKey(), "VMoDioa", EncryptToBase64(device_id, "mobile-3"));
  // Not valid base64, so only pc_old_oaid comes out empty; the other identifiers still decrypt.
  WriteRegistryString(HKEY_LOCAL_MACHINE, EnvKey(), "VOPoDioa", "not*base64");
  const ReportParams p = Params();
  EXPECT_EQ(p.at("win_oaid"), "win-oaid-1");
  EXPECT_EQ(p.at("pc_oaid"), "pc-oaid-2");
  EXPECT_EQ(p.at("mobile_oaid"), "mobile-3");
  EXPECT_EQ(p.at("pc_old_oaid"), "");  // does not decrypt
  EXPECT_EQ(GetDecryptedEnvValue(5), "");

  // Encrypted for another device: not this machine's identifier.
  WriteRegistryString(HKEY_LOCAL_MACHINE, EnvKey(), "VWiDioa", EncryptToBase64("ffffffffffffffffffffffffffffffff", "x"));
  // Only checks that the foreign plaintext is not returned; what comes back instead is left open.
  EXPECT_NE(Params().at("win_oaid"), "x");
}

}  // namespace
