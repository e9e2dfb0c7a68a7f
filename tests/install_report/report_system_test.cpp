#include "install_report/report_system.h"

#include "common/once_thread.h"
#include "common/vt_probe/vt_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "install_report/env_status.h"
#include "install_report/install_events.h"
#include "install_report/report_fixture.h"
#include "install_report/volatile_params.h"

using platform::HKEY_LOCAL_MACHINE;

namespace {

// CPUID answers of a made-up processor: vendor, VMX/SVM, and a Hyper-V hypervisor or none.
platform::CpuidRegs FakeCpu(const std::string& vendor, bool virtualisation, bool hyperv, uint32_t leaf) {
  platform::CpuidRegs r;
  auto word = [](const char* four) {
    uint32_t w;
    std::memcpy(&w, four, 4);
    return w;
  };
  switch (leaf) {
    case 0:
      r.eax = 1;
      r.ebx = word(vendor.substr(0, 4).c_str());
      r.edx = word(vendor.substr(4, 4).c_str());
      r.ecx = word(vendor.substr(8, 4).c_str());
      break;
    case 1:
      if (vendor == "GenuineIntel" && virtualisation) r.ecx |= 1u << 5;
      if (hyperv) r.ecx |= 1u << 31;
      break;
    case 0x80000001:
      if (vendor == "AuthenticAMD" && virtualisation) r.ecx |= 1u << 2;
      break;
    case 0x40000000:
      if (hyperv) r = {0x4000000B, word("Micr"), word("osof"), word("t Hv")};
      break;
    case 0x40000001:
      if (hyperv) r.eax = 0x31237648;
      break;
    case 0x40000003:
      if (hyperv) r.ebx = 1u << 11;
      break;
  }
  return r;
}

class MachineStateTest : public ReportMachineTest {
 protected:
  void UseCpu(const std::string& vendor, bool virtualisation, bool hyperv, int firmware, int slat = 0) {
    platform::MachineSources fake;
    fake.cpuid = [=](uint32_t leaf, uint32_t) { return FakeCpu(vendor, virtualisation, hyperv, leaf); };
    fake.processor_feature = [=](uint32_t feature) {
      if (feature == platform::kPfVirtFirmwareEnabled) return firmware;
      if (feature == platform::kPfSecondLevelAddressTranslation) return slat;
      return 0;
    };
    platform::SetMachineSourcesForTesting(fake);
    ResetSystemProbesForTesting();
  }
  // A REG_QWORD of the product's base key; none when missing or of another type.
  std::optional<int64_t> Value(const char* name) {
    const int64_t v = ReadRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), name, -999);
    return v == -999 ? std::nullopt : std::optional<int64_t>(v);
  }
  // A REG_DWORD of the product's base key; none when missing or of another type.
  std::optional<int64_t> Dword(const char* name) {
    const int64_t v = ReadRegistryDword(HKEY_LOCAL_MACHINE, BaseKey(), name, -999);
    return v == -999 ? std::nullopt : std::optional<int64_t>(v);
  }
};

TEST_F(MachineStateTest, RefreshWritesHyperVAndVirtualisationState) {
  struct Case {
    const char* name;
    const char* windows;
    const char* vendor;
    bool vt, hyperv;
    int firmware;
    std::optional<int64_t> hyperv_state, vt_state;
  };
  const std::vector<Case> cases = {
      {"Intel with VT enabled", "10.0.19045", "GenuineIntel", true, false, 1, 0, 1},
      {"Intel with VT off in firmware", "10.0.19045", "GenuineIntel", true, false, 0, 0, 0},
      {"AMD without SVM", "10.0.19045", "AuthenticAMD", false, false, 1, 0, 0},
      {"Hyper-V running, firmware off", "10.0.19045", "GenuineIntel", false, true, 0, 1, 1},
      {"neither Intel nor AMD", "10.0.19045", "HygonGenuine", true, false, 1, 0, std::nullopt},
      {"Windows 7", "6.1.7601", "GenuineIntel", true, false, 1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, BaseKey());
    ASSERT_TRUE(platform::SetSetting("windows.version", c.windows));
    UseCpu(c.vendor, c.vt, c.hyperv, c.firmware);
    RefreshMachineStateTask();
    EXPECT_EQ(Dword("HyperVState"), c.hyperv_state);
    EXPECT_EQ(Dword("VtState"), c.vt_state);
    EXPECT_EQ(Value("VtState"), std::nullopt);
  }
  // A REG_QWORD "HyperVState" of an earlier run is replaced by the REG_DWORD, which the reports read.
  ASSERT_TRUE(platform::SetSetting("windows.version", "10.0.19045"));
  for (const bool hyperv : {false, true}) {
    SCOPED_TRACE(hyperv ? "Hyper-V running" : "no Hyper-V");
    DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, BaseKey());
    ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), "HyperVState", hyperv ? 0 : 1));
    UseCpu("GenuineIntel", true, hyperv, 1);
    RefreshMachineStateTask();
    EXPECT_EQ(Value("HyperVState"), std::nullopt);
    EXPECT_EQ(Dword("HyperVState"), hyperv ? 1 : 0);
    EXPECT_EQ(GetHyperVEnableParam(), hyperv ? "1" : "0");
  }
}

// "VtState" is written with the type of its writer: the refresh writes a REG_DWORD 1 or 0,
// replacing a REG_QWORD that an earlier run (or the driver probe, before the system left Windows 7) left;
// where the refresh writes nothing (Windows 7, a processor of neither maker) the value stays as it was.
// The report parameter reads either type.
TEST_F(MachineStateTest, TheRefreshWritesVtStateAsADword) {
  enum class Type { kNone, kQword, kDword };
  struct Stored {
    Type type;
    int64_t value;
    bool operator==(const Stored&) const = default;
  };
  struct Case {
    const char* name;
    const char* windows;
    const char* vendor;
    bool vt, hyperv;
    int firmware;
    Stored left;      // before the refresh
    Stored expected;  // after it
    const char* vt_enable;
  };
  const std::vector<Case> cases = {
      {"fresh, VT on", "10.0.19045", "GenuineIntel", true, false, 1, {Type::kNone, 0}, {Type::kDword, 1}, "1"},
      {"fresh, VT off", "10.0.19045", "GenuineIntel", true, false, 0, {Type::kNone, 0}, {Type::kDword, 0}, "0"},
      {"fresh, Hyper-V", "10.0.19045", "AuthenticAMD", false, true, 0, {Type::kNone, 0}, {Type::kDword, 1}, "1"},
      {"QWORD 0 left, VT on", "10.0.19045", "GenuineIntel", true, false, 1, {Type::kQword, 0}, {Type::kDword, 1},
       "1"},
      {"QWORD 1 left, VT off", "10.0.19045", "AuthenticAMD", true, false, 0, {Type::kQword, 1}, {Type::kDword, 0},
       "0"},
      {"QWORD -1 left, Hyper-V", "10.0.19045", "GenuineIntel", false, true, 0, {Type::kQword, -1},
       {Type::kDword, 1}, "1"},
      {"DWORD 1 left, VT off", "10.0.19045", "GenuineIntel", true, false, 0, {Type::kDword, 1}, {Type::kDword, 0},
       "0"},
      {"Windows 7, QWORD -1 of the probe", "6.1.7601", "GenuineIntel", true, false, 1, {Type::kQword, -1},
       {Type::kQword, -1}, "-1"},
      {"Windows 7, nothing left", "6.1.7601", "GenuineIntel", true, false, 1, {Type::kNone, 0}, {Type::kNone, 0},
       ""},
      {"neither maker, QWORD 1 left", "10.0.19045", "HygonGenuine", false, false, 0, {Type::kQword, 1},
       {Type::kQword, 1}, "1"},
      {"neither maker, DWORD 0 left", "10.0.19045", "HygonGenuine", false, false, 0, {Type::kDword, 0},
       {Type::kDword, 0}, "0"},
  };
  auto stored = [this]() -> Stored {
    if (auto q = Value("VtState")) return {Type::kQword, *q};
    if (auto d = Dword("VtState")) return {Type::kDword, *d};
    return {Type::kNone, 0};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, BaseKey());
    if (c.left.type == Type::kQword) {
      ASSERT_TRUE(SaveVtState(static_cast<int32_t>(c.left.value)));
    } else if (c.left.type == Type::kDword) {
      ASSERT_TRUE(SaveVtStateDword(c.left.value != 0));
    }
    ASSERT_EQ(stored(), c.left);
    ASSERT_TRUE(platform::SetSetting("windows.version", c.windows));
    UseCpu(c.vendor, c.vt, c.hyperv, c.firmware);
    RefreshMachineStateTask();
    const Stored after = stored();
    EXPECT_EQ(static_cast<int>(after.type), static_cast<int>(c.expected.type));
    EXPECT_EQ(after.value, c.expected.value);
    EXPECT_EQ(GetVtEnableParam(), c.vt_enable);
  }
}

// The shutdown stops the refresh through its owner: from its pause or before it began, the refresh ends
// without writing anything (the next run writes the states), and the owner joins it.
TEST_F(MachineStateTest, AStoppedRefreshSkipsWhatItHasNotBegun) {
  ASSERT_TRUE(platform::SetSetting("windows.version", "10.0.19045"));
  UseCpu("GenuineIntel", true, false, 1);
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "stopped in its pause" : "stopped before it began");
    DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, BaseKey());
    {
      OnceThread refresh(&RefreshMachineStateTask);
      if (started) refresh.StartOnce();
      EXPECT_TRUE(refresh.Stop(std::chrono::seconds(60)));
      refresh.StartOnce();  // a start after the stop gets a stopped token
      EXPECT_TRUE(refresh.Join(std::chrono::seconds(60)));
    }
    EXPECT_EQ(Dword("HyperVState"), std::nullopt);
    EXPECT_EQ(Dword("VtState"), std::nullopt);
    EXPECT_EQ(Value("VtState"), std::nullopt);
  }
}

TEST_F(MachineStateTest, TallyoConfiguration) {
  struct Case {
    std::optional<int64_t> value;
    bool debug;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{0, false}, Case{2, false}, Case{1, true}}) {
    DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, BaseKey());
    if (c.value) WriteRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), "DEV_enable_tallyo_debug", *c.value);
    TallyoConfig config;
    InitTallyoConfig(config);
    EXPECT_EQ(config.debug, c.debug) << (c.value ? *c.value : -1);
  }
  DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, BaseKey());
  WriteRegistryDword(HKEY_LOCAL_MACHINE, BaseKey(), "DEV_enable_tallyo_debug", 1);  // as a tool may write it
  TallyoConfig config;
  InitTallyoConfig(config);
  EXPECT_TRUE(config.debug);
  EXPECT_EQ(config.app_key, "QLXINSTALLREPORT");
  EXPECT_EQ(config.app_key.size(), 16u);
  EXPECT_EQ(config.db_path, MultiInst::Instance().GetDataSubdir(kDataDb, false));
  EXPECT_TRUE(std::filesystem::is_directory(prefix_.Host(config.db_path)));
  ASSERT_TRUE(platform::SetSetting("report.app_key", "ABCDEFGH12345678"));
  InitTallyoConfig(config);
  EXPECT_EQ(config.app_key, "ABCDEFGH12345678");
}

// The SDK's event store lies in the user's own db folder. An elevated run keeps its events in memory
// when another user could change the store or redirect its open, and then makes no folder there.
TEST_F(MachineStateTest, AnElevatedRunStoresNoEventsWhereOtherUsersCanChangeThem) {
  namespace fs = std::filesystem;
  const fs::path folder = prefix_.Host(MultiInst::Instance().GetDataSubdir(kDataDb, false));
  const fs::path store = folder / "tq_QLXINSTALLREPORT_0e.db";
  const struct {
    const char* what;
    bool elevated;
    std::function<void()> plant;
    int32_t storage;
  } cases[] = {
      {"elevated, private folder", true, [] {}, 1},
      {"elevated, store of another user",
       true, [&] { std::ofstream(store) << ""; ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0); }, 0},
      {"elevated, store a link", true, [&] { fs::create_symlink(prefix_.dir() / "elsewhere.db", store); }, 0},
      {"elevated, folder others can write", true, [&] { fs::permissions(folder, fs::perms(0777)); }, 0},
      {"not elevated, folder others can write", false, [&] { fs::permissions(folder, fs::perms(0777)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.plant();
    ASSERT_TRUE(platform::SetSetting("process.elevated", c.elevated ? "1" : "0"));
    TallyoConfig config;
    InitTallyoConfig(config);
    EXPECT_EQ(config.enable_storage, c.storage);
  }
  // No folder, and the one above writable by others: an elevated run makes none.
  fs::remove_all(folder);
  fs::permissions(folder.parent_path(), fs::perms(0777));
  ASSERT_TRUE(platform::SetSetting("process.elevated", "1"));
  TallyoConfig config;
  InitTallyoConfig(config);
  EXPECT_EQ(config.enable_storage, 0);
  EXPECT_FALSE(fs::exists(folder));
  fs::permissions(folder.parent_path(), fs::perms(0755));
}

struct Event {
  std::string name;
  ReportParams params;
};

class EnvStatusTest : public MachineStateTest {
 protected:
  void SetUp() override {
    MachineStateTest::SetUp();
    SetReportSinkForTesting([this](const std::string& name, const ReportParams& p) { events_.push_back({name, p}); });
  }
  void TearDown() override {
    SetReportSinkForTesting(nullptr);
    MachineStateTest::TearDown();
  }
  std::vector<Event> events_;
};

TEST_F(EnvStatusTest, KeysAndValues) {
  struct Case {
    const char* vendor;
    bool vt, hyperv;
    int firmware, slat;
    const char *hyperv_state, *vt_state, *vt_support, *ept_state;
  };
  const std::vector<Case> cases = {
      {"GenuineIntel", true, false, 1, 1, "0", "1", "1", "1"},
      {"GenuineIntel", false, false, 0, 0, "0", "0", "0", "0"},
      {"AuthenticAMD", true, true, 0, 1, "1", "0", "1", "1"},
      {"CentaurHauls", true, false, 1, 0, "0", "1", "-1", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor);
    UseCpu(c.vendor, c.vt, c.hyperv, c.firmware, c.slat);
    events_.clear();
    ReportEnvStatus("QuenlixInstaller.exe");
    ASSERT_EQ(events_.size(), 1u);
    const Event& e = events_[0];
    EXPECT_EQ(e.name, "env_status");
    EXPECT_EQ(e.params.size(), 7u);  // no install common keys
    EXPECT_EQ(e.params.at("source"), "QuenlixInstaller.exe");
    EXPECT_EQ(e.params.at("hyperv_state"), c.hyperv_state);
    EXPECT_EQ(e.params.at("vt_state"), c.vt_state);
    EXPECT_EQ(e.params.at("vt_support"), c.vt_support);
    EXPECT_EQ(e.params.at("ept_state"), c.ept_state);
    EXPECT_TRUE(e.params.count("base_board_vendor"));
    EXPECT_EQ(e.params.at("exit_code"), "");
    EXPECT_FALSE(e.params.count("appid"));
    EXPECT_FALSE(e.params.count("channel_id"));
  }
  WriteRegistryString(HKEY_LOCAL_MACHINE, EnvKey(), "MsSdkDownRet", "-3");
  events_.clear();
  StartEnvStatusThread();
  ASSERT_TRUE(JoinEnvStatusThread(60000));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].params.at("exit_code"), "-3");
  EXPECT_EQ(events_[0].params.at("source"), "QuenlixInstaller.exe");
  StartEnvStatusThread();  // once per process
  EXPECT_TRUE(JoinEnvStatusThread(60000));
  EXPECT_EQ(events_.size(), 1u);
}

}  // namespace
