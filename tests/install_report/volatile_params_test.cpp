/*
 * Tests the getters that param::InitVolatileParams puts into a key-to-getter map, one per volatile
 * report parameter, and what each returns from registry values, screen, memory, CPU and graphics
 * sources. The fixture builds on ReportMachineTest. It clears the Tavik state and the volatile
 * caches and points Tavik at a folder with no library before filling getters_, so each test starts
 * from fresh getters. Most tests read a value while its source is missing, then change the source
 * through the registry or a test override and call the same getter again. One test calls a getter
 * from several threads while the graphics cache reloads.
 */
#include "install_report/volatile_params.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "common/product/multi_inst.h"
#include "common/sysinfo/graphic_info.h"
#include "common/sysinfo/security_wifi.h"
#include "install_report/report_fixture.h"
#include "install_report/tavik_sdk.h"
#include "report/tallyo_client.h"

using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

namespace {

// The full key set; the first test requires the map to hold exactly these 40 keys and no others.
const std::vector<std::string> kVolatileKeys = {
    "aimuffle_version", "main_version", "quill_version", "applet_version", "quenlix_version", "image_version",
    "client_type", "hyperv_enable", "vt_enable", "media_channel", "dpi", "screen_inch", "resolution", "imei",
    "login_openid", "login_type", "region", "memory_avail_phys", "graphics_type", "graphics_vendor",
    "opengl_version", "graphics_driver_version", "graphics_driver_publish_date", "graphics_card_count",
    "second_graphics_type", "second_graphics_vendor", "second_graphics_driver_version",
    "second_graphics_driver_publish_date", "vdi_disc_type", "vdi_disk_bus_type", "cpu_special_instruction",
    "security_software_type", "t36", "guid", "zuno40", "zuno32", "is_system_tray_mode", "image_boot_count",
    "virtual_engine_type", "wifi"};

class VolatileParamsTest : public ReportMachineTest {
 protected:
  // The order matters: the caches are cleared and the Tavik folder redirected before
  // InitVolatileParams builds the getters.
  void SetUp() override {
    ReportMachineTest::SetUp();
    ResetTavikForTesting();
    param::ResetVolatileCachesForTesting();
    // No library beside this "executable".
    SetTavikExecutableFolderForTesting(prefix_.dir() / "no_library_here");
    param::InitVolatileParams(getters_);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order, so the next test does not inherit the redirected folder or a
    // Tavik state from this one.
    SetTavikExecutableFolderForTesting({});
    ResetTavikForTesting();
    ReportMachineTest::TearDown();
  }
  // at() throws for a key the map lacks, which fails the test instead of quietly calling an empty
  // getter.
  std::string Get(const std::string& key) { return getters_.at(key)(); }

  ParamGetterMap getters_;
};

TEST_F(VolatileParamsTest, EveryKeyHasAGetterAndTheFixedOnesAnswerTheirValue) {
  EXPECT_EQ(getters_.size(), kVolatileKeys.size());
  for (const auto& key : kVolatileKeys) EXPECT_TRUE(getters_.count(key)) << key;
  EXPECT_EQ(Get("region"), "CN");
  for (const char* empty : {"imei", "login_openid", "login_type", "zuno40", "zuno32"}) EXPECT_EQ(Get(empty), "") << empty;
  EXPECT_EQ(Get("guid"), TallyoClient::TallyoDeviceId());
  EXPECT_EQ(Get("wifi"), WifiSsid());
  EXPECT_EQ(Get("security_software_type"), std::to_string(GetSecuritySoftwareType()));

  // An existing key gets the new getter.
  ParamGetterMap mine = {{"region", [] { return std::string("XX"); }}};
  // InitVolatileParams overwrites a key that is already in the map: "region" held a getter
  // returning "XX" and now answers "CN".
  param::InitVolatileParams(mine);
  EXPECT_EQ(mine.at("region")(), "CN");
}

// "VtState" and "HyperVState" are read as either type: the REG_DWORD of the machine-state refresh and the
// REG_QWORD of the driver probe (or of an earlier run); a REG_DWORD 0xFFFFFFFF is -1.
TEST_F(VolatileParamsTest, MachineStatesAreReadAsEitherType) {
  struct Case {
    const char* name;
    bool dword;
    int64_t value;
    const char* param;
  };
  // A DWORD 0xFFFFFFFF is read as a signed 32-bit value, so it gives "-1" like the QWORD -1 does.
  const std::vector<Case> cases = {
      {"DWORD 1", true, 1, "1"},          {"DWORD 0", true, 0, "0"},   {"DWORD 0xFFFFFFFF", true, 0xFFFFFFFF, "-1"},
      {"QWORD 1", false, 1, "1"},         {"QWORD 0", false, 0, "0"},  {"QWORD -1", false, -1, "-1"},
  };
  for (const char* name : {"VtState", "HyperVState"}) {
    const std::string param = std::string(name) == "VtState" ? "vt_enable" : "hyperv_enable";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.name);
      // Deleting the key tree before each case ensures the value just written is the only one
      // present; the empty answer before the write confirms this.
      DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, BaseKey());
      EXPECT_EQ(Get(param), "");
      if (c.dword) {
        // The cast keeps only the low 32 bits, so 0xFFFFFFFF is stored unchanged as a DWORD.
        ASSERT_TRUE(WriteRegistryDword(HKEY_LOCAL_MACHINE, BaseKey(), name, static_cast<uint32_t>(c.value)));
      } else {
        ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), name, c.value));
      }
      EXPECT_EQ(Get(param), c.param);
    }
  }
}

TEST_F(VolatileParamsTest, RegistryValuesAreReadAgainAtEveryEvent) {
  struct Case {
    const char* key;
    const char* missing;
    std::function<void(VolatileParamsTest&)> set;
    const char* set_value;
  };
  // Each case gives the answer while the value is missing, then the answer after the write. Both
  // come from the same getter object, so a getter that cached its first read would fail the second
  // check.
  const std::vector<Case> cases = {
      {"client_type", "", [](VolatileParamsTest&) { SetClientType(3); }, "3"},
      {"hyperv_enable", "",
       [](VolatileParamsTest& t) { WriteRegistryQword(HKEY_LOCAL_MACHINE, t.BaseKey(), "HyperVState", 0); }, "0"},
      {"vt_enable", "",
       [](VolatileParamsTest& t) { WriteRegistryDword(HKEY_LOCAL_MACHINE, t.BaseKey(), "VtState", 1); }, "1"},
      {"media_channel", "2000",
       [](VolatileParamsTest& t) { WriteRegistryQword(HKEY_LOCAL_MACHINE, t.BaseKey(), "ChannelId", 3001); }, "3001"},
      {"main_version", "1.0.0.0",
       [](VolatileParamsTest& t) { WriteRegistryString(HKEY_CURRENT_USER, t.BaseKey(), "Version", "5.1.2.3"); },
       "5.1.2.3"},
      {"is_system_tray_mode", "-1",
       [](VolatileParamsTest& t) { WriteRegistryQword(HKEY_CURRENT_USER, t.AppKey(), "is_system_tray_mode", 1); }, "1"},
      {"image_boot_count", "0",
       [](VolatileParamsTest& t) { WriteRegistryQword(HKEY_CURRENT_USER, t.EnvKey(), "ImageBootCount", 12); }, "12"},
      {"virtual_engine_type", "0",
       [](VolatileParamsTest& t) { WriteRegistryQword(HKEY_CURRENT_USER, t.AppKey(), "VirtualEngineType", 2); }, "2"},
      {"vdi_disc_type", "0",
       [](VolatileParamsTest& t) { WriteRegistryQword(HKEY_LOCAL_MACHINE, t.BaseKey(), "VDIImageDiscType", 4); }, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The keys are all different and nothing is deleted between cases, so each key's missing state
    // still holds when its case runs.
    EXPECT_EQ(Get(c.key), c.missing);
    c.set(*this);
    EXPECT_EQ(Get(c.key), c.set_value);
  }
  // Module versions: "1.0.0.0" until the module records one, per user first.
  const std::vector<std::pair<const char*, int32_t>> modules = {
      {"aimuffle_version", kModuleAiAssistant}, {"quill_version", kModuleBox}, {"applet_version", kModuleHubloApplet},
      {"quenlix_version", kModuleApplication}, {"image_version", kModuleImage}};
  int n = 0;
  for (const auto& [key, module] : modules) {
    EXPECT_EQ(Get(key), "1.0.0.0") << key;
    const std::string version = "3.1." + std::to_string(++n) + ".0";
    WriteRegistryString(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetRegistryKey(module), "Version", "2.0.0.0");
    WriteRegistryString(HKEY_CURRENT_USER, MultiInst::Instance().GetRegistryKey(module), "Version", version);
    EXPECT_EQ(Get(key), version) << key;
  }
}

TEST_F(VolatileParamsTest, ScreenFacts) {
  struct Case {
    std::optional<platform::ScreenFacts> screen;
    const char* dpi;
    const char* inch;
    const char* resolution;
  };
  // Worked case: 144 over 96 gives "1.50". A 344 by 194 diagonal is about 394.9, which over 25.4
  // gives "15.5". Zero dimensions give "0.0", and no facts give "0.00", "-1" and "0x0".
  const std::vector<Case> cases = {
      {platform::ScreenFacts{144, 344, 194, 1920, 1080}, "1.50", "15.5", "1920x1080"},
      {platform::ScreenFacts{96, 527, 296, 2560, 1440}, "1.00", "23.8", "2560x1440"},
      {platform::ScreenFacts{120, 0, 0, 1366, 768}, "1.25", "0.0", "1366x768"},
      {std::nullopt, "0.00", "-1", "0x0"},
  };
  for (const auto& c : cases) {
    platform::SetScreenFactsForTesting(c.screen);
    EXPECT_EQ(Get("dpi"), c.dpi);
    EXPECT_EQ(Get("screen_inch"), c.inch);
    EXPECT_EQ(Get("resolution"), c.resolution);
  }
  // The store's own measurement wins when it has one.
  WriteRegistryString(HKEY_CURRENT_USER, AppKey(), "CurrentDpi", "1.75");
  EXPECT_EQ(Get("dpi"), "1.75");
  // With the stored value emptied, dpi falls back to the screen facts, which the last case left as
  // nullopt, so "0.00".
  WriteRegistryString(HKEY_CURRENT_USER, AppKey(), "CurrentDpi", "");
  EXPECT_EQ(Get("dpi"), "0.00");
}

TEST_F(VolatileParamsTest, AvailableMemory) {
  // Before any override the real machine's figure is read, so only the fallback text is ruled out.
  EXPECT_NE(Get("memory_avail_phys"), "DEFAULT_VALUE");  // this machine tells
  platform::SetAvailableMemoryForTesting(5ull << 30);
  EXPECT_EQ(Get("memory_avail_phys"), "5120MB");
  platform::SetAvailableMemoryForTesting((3ull << 20) + 12345);
  // 3 MiB plus 12345 bytes gives "3MB", so the figure is truncated to whole megabytes, not
  // rounded.
  EXPECT_EQ(Get("memory_avail_phys"), "3MB");
  platform::SetAvailableMemoryForTesting(std::nullopt);
  EXPECT_EQ(Get("memory_avail_phys"), "DEFAULT_VALUE");
}

TEST_F(VolatileParamsTest, GraphicsFactsComeFromTheDetectorsCache) {
  // The detector's cache is split into one subkey per executable; the renderer and OpenGL values
  // sit under one, the driver and second-card values under the other.
  const std::string cache = EnvKey() + "\\GraphicInfo\\";
  WriteRegistryString(HKEY_LOCAL_MACHINE, cache + "QuenlixAssistant.exe", "OpenglVendor", "NVIDIA Corporation");
  WriteRegistryString(HKEY_LOCAL_MACHINE, cache + "QuenlixAssistant.exe", "OpenglRenderer", "GeForce GTX 1060");
  WriteRegistryString(HKEY_LOCAL_MACHINE, cache + "QuenlixAssistant.exe", "OpenglVersion", "4.6.0");
  WriteRegistryString(HKEY_LOCAL_MACHINE, cache + "dxdiag.exe", "OpenglDriverVersion", "31.0.15.3623");
  WriteRegistryString(HKEY_LOCAL_MACHINE, cache + "dxdiag.exe", "OpenglDriverPublishDate", "2023-06-01");
  WriteRegistryString(HKEY_LOCAL_MACHINE, cache + "dxdiag.exe", "SecondGCVendor", "Intel");
  WriteRegistryString(HKEY_LOCAL_MACHINE, cache + "dxdiag.exe", "SecondGCRenderer", "UHD 630");
  WriteRegistryString(HKEY_LOCAL_MACHINE, cache + "dxdiag.exe", "SecondGCDriverVersion", "27.20");
  WriteRegistryString(HKEY_LOCAL_MACHINE, cache + "dxdiag.exe", "SecondGCDriverPublishDate", "2022-01-02");
  WriteRegistryQword(HKEY_LOCAL_MACHINE, cache + "dxdiag.exe", "GraphicCardCount", 2);
  // Reload is needed before the getters can see the values written above.
  GraphicInfoDetector::Instance().Reload();
  const GraphicInfoDetector::Facts f = GraphicInfoDetector::Instance().facts();
  EXPECT_EQ(Get("graphics_type"), "GeForce GTX 1060");
  // The vendor is compared with the detector's own facts rather than with the written string.
  EXPECT_EQ(Get("graphics_vendor"), f.graphics_vendor);
  EXPECT_EQ(Get("opengl_version"), "4.6.0");
  EXPECT_EQ(Get("graphics_driver_version"), "31.0.15.3623");
  EXPECT_EQ(Get("graphics_driver_publish_date"), "2023-06-01");
  EXPECT_EQ(Get("graphics_card_count"), "2");
  EXPECT_EQ(Get("second_graphics_type"), "UHD 630");
  EXPECT_EQ(Get("second_graphics_vendor"), "Intel");
  EXPECT_EQ(Get("second_graphics_driver_version"), "27.20");
  EXPECT_EQ(Get("second_graphics_driver_publish_date"), "2022-01-02");
}

// Getters run on several reporting threads at once while the detector reloads its cache.
TEST_F(VolatileParamsTest, GraphicsGettersStayWholeWhileTheCacheReloads) {
  const std::string key = EnvKey() + "\\GraphicInfo\\QuenlixAssistant.exe";
  // Every value written is 200 copies of a single letter, so any answer of another length or with
  // mixed letters shows a torn read.
  WriteRegistryString(HKEY_LOCAL_MACHINE, key, "OpenglRenderer", std::string(200, 'a'));
  GraphicInfoDetector::Instance().Reload();
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    for (int i = 0; i < 50 && !stop; ++i) {
      WriteRegistryString(HKEY_LOCAL_MACHINE, key, "OpenglRenderer", std::string(200, i % 2 ? 'b' : 'a'));
      GraphicInfoDetector::Instance().Reload();
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const std::string v = getters_.at("graphics_type")();
        if (v.size() != 200 || v.find_first_not_of(v[0]) != std::string::npos) ++torn;
      }
    });
  }
  for (auto& t : readers) t.join();
  // Set only after the readers finish, so the reloader keeps reloading for the whole read phase
  // and may then stop before its 50 rounds.
  stop = true;
  reloader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(VolatileParamsTest, SpecialInstructionBits) {
  struct Case {
    uint32_t max_leaf, ecx1, ebx7;
    int32_t code;
  };
  // Each feature bit adds its own decimal digit: 1, 10, 100 or 1000. All four give 1111. With the
  // highest leaf at 1, leaf 7 is never read, so its bit adds nothing and the answer is 101.
  const std::vector<Case> cases = {
      {7, 0, 0, 0},
      {7, 1u << 28, 0, 1},
      {7, 0, 1u << 5, 10},
      {7, 1u << 25, 0, 100},
      {7, 1u << 22, 0, 1000},
      {7, (1u << 28) | (1u << 25) | (1u << 22), 1u << 5, 1111},
      {1, (1u << 28) | (1u << 25), 1u << 5, 101},  // no leaf 7: no AVX2
  };
  for (const auto& c : cases) {
    platform::MachineSources fake;
    fake.cpuid = [c](uint32_t leaf, uint32_t) {
      if (leaf == 0) return platform::CpuidRegs{c.max_leaf, 0, 0, 0};
      if (leaf == 1) return platform::CpuidRegs{0, 0, c.ecx1, 0};
      if (leaf == 7) return platform::CpuidRegs{0, c.ebx7, 0, 0};
      return platform::CpuidRegs{};
    };
    platform::SetMachineSourcesForTesting(fake);
    // The function is called directly because the getter computes its value once per process and
    // would ignore each new fake.
    EXPECT_EQ(CpuSpecialInstructionCode(), c.code);
  }
  // The getter works the code out once per process.
  const std::string first = Get("cpu_special_instruction");
  // Replacing the sources with an empty set does not change the getter's answer, which shows the
  // code was cached on the first call.
  platform::SetMachineSourcesForTesting(platform::MachineSources{});
  EXPECT_EQ(Get("cpu_special_instruction"), first);
}

TEST_F(VolatileParamsTest, T36StaysEmptyAndIsAskedAgainWithoutTheLibrary) {
  // SetUp points Tavik at a folder with no library, so both calls return empty and Tavik stays
  // uninitialized after a second attempt.
  EXPECT_EQ(Get("t36"), "");
  EXPECT_EQ(Get("t36"), "");
  EXPECT_FALSE(TavikSdk::Instance().initialized());
}

TEST(ScreenFormat, DpiAndDiagonal) {
  EXPECT_EQ(FormatDpiScale(144), "1.50");
  EXPECT_EQ(FormatDpiScale(96), "1.00");
  // 168 over 96 gives 1.75, the same figure the store's CurrentDpi uses in the screen test.
  EXPECT_EQ(FormatDpiScale(168), "1.75");
  EXPECT_EQ(FormatScreenInch(344, 194), "15.5");
  EXPECT_EQ(FormatScreenInch(0, 0), "0.0");
}

}  // namespace
