#include "common/vt_probe/vt_driver_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/device_io.h"
#include "platform/machine.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/service_control.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr int64_t kNoValue = -99;

class VtDriverProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetSetting("process.elevated", "1"));
    auto& mi = MultiInst::Instance();
    mi.ResetForTesting();
    mi.InitForExecutable("Quenlix", "C:\\Program Files\\Quenlix\\QuenlixInstaller.exe");
    SetVirtualisation(1);
  }
  void TearDown() override { SetMachineSourcesForTesting(MachineSources{}); }

  static void SetVirtualisation(int enabled) {
    MachineSources sources;
    sources.processor_feature = [enabled](uint32_t f) { return f == kPfVirtFirmwareEnabled ? enabled : 0; };
    SetMachineSourcesForTesting(sources);
  }
  void PlantDriver() {
    const std::string driver = VtDriverPath();
    ASSERT_FALSE(driver.empty());
    const fs::path host = prefix_.Host(driver);
    fs::create_directories(host.parent_path());
    std::ofstream(host) << "driver";
  }
  // The REG_QWORD "VtState"; kNoValue when missing or of another type.
  int64_t SavedState() {
    return ReadRegistryQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "VtState", kNoValue);
  }
  // The REG_DWORD "VtState"; kNoValue when missing or of another type.
  int64_t SavedDword() {
    return ReadRegistryDword(HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "VtState", kNoValue);
  }
  static bool ServiceExists() {
    ScopedHKey key;
    return RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceRegistryKey("GET_VT"), 0, KEY_READ, key.receive()) ==
           ERROR_SUCCESS;
  }
  static DWORD ServiceState() {
    SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenService(manager, "GET_VT", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status;
    const DWORD state = service != nullptr && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return state;
  }
  // Registers "GET_VT" as somebody else (or an earlier probe, with the mark) would have.
  static void RegisterService(const std::string& image, bool marked, bool running) {
    SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateService(manager, "GET_VT", "GET_VT", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, image);
    ASSERT_NE(service, nullptr);
    if (marked) {
      ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, ServiceRegistryKey("GET_VT"), kVtProbeOwnerValue,
                                      kVtProbeOwnerMark));
    }
    if (running) {
      ASSERT_TRUE(StartService(service));
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }

  fixtures::TempPrefix prefix_;
};

// Each answer is saved as a REG_QWORD, whatever an earlier run left under the name (a REG_DWORD of the
// machine-state refresh, written before the system was Windows 7, is replaced), and the service goes.
TEST_F(VtDriverProbeTest, AnswersBecomeStatesThatAreSavedAndTheServiceIsRemoved) {
  enum class Left { kNone, kDword1, kDwordAllOnes, kQword0 };
  struct Case {
    const char* name;
    Left left;
    int virtualisation;
    const char* planted_answer;  // "vt_driver.answer", empty for the processor's own
    int32_t state;
  } cases[] = {
      {"on", Left::kNone, 1, "", kVtOn},
      {"off", Left::kNone, 0, "", kVtOff},
      {"unrecognised", Left::kNone, 1, "12288" /*0x3000*/, kVtProbeFailed},
      {"DWORD 1 left, off", Left::kDword1, 0, "", kVtOff},
      {"DWORD 1 left, on", Left::kDword1, 1, "", kVtOn},
      {"DWORD 0xFFFFFFFF left, unrecognised", Left::kDwordAllOnes, 1, "12288", kVtProbeFailed},
      {"QWORD 0 left, on", Left::kQword0, 1, "", kVtOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempPrefix prefix;
    ASSERT_TRUE(SetSetting("process.elevated", "1"));
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Program Files\\Quenlix\\QuenlixInstaller.exe");
    const std::string key = MultiInst::Instance().base_key();
    switch (c.left) {
      case Left::kNone: break;
      case Left::kDword1: ASSERT_TRUE(WriteRegistryDword(HKEY_LOCAL_MACHINE, key, "VtState", 1)); break;
      case Left::kDwordAllOnes: ASSERT_TRUE(WriteRegistryDword(HKEY_LOCAL_MACHINE, key, "VtState", 0xFFFFFFFFu)); break;
      case Left::kQword0: ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, key, "VtState", 0)); break;
    }
    SetVirtualisation(c.virtualisation);
    ASSERT_TRUE(SetSetting("vt_driver.answer", c.planted_answer));
    const fs::path driver = prefix.Host(VtDriverPath());
    fs::create_directories(driver.parent_path());
    std::ofstream(driver) << "driver";

    VtDriverProbe probe;
    EXPECT_EQ(probe.Query(), c.state);
    EXPECT_EQ(SavedState(), c.state);
    EXPECT_EQ(SavedDword(), kNoValue);
    EXPECT_FALSE(ServiceExists());
  }
}

TEST_F(VtDriverProbeTest, ASecondQueryKeepsTheAnswerAndLeavesServicesAlone) {
  PlantDriver();
  VtDriverProbe probe;
  ASSERT_EQ(probe.Query(), kVtOn);
  SetVirtualisation(0);
  RegisterService(VtDriverPath(), /*marked=*/true, /*running=*/false);
  EXPECT_EQ(probe.Query(), kVtOn);
  // The leftover is neither removed nor started by the second query.
  EXPECT_EQ(ServiceState(), SERVICE_STOPPED);
}

TEST_F(VtDriverProbeTest, CallersWaitForTheProbeInProgressAndShareItsAnswer) {
  PlantDriver();
  VtDriverProbe probe;
  std::vector<int32_t> answers(4, kVtNeverProbed);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) threads.emplace_back([&, i] { answers[i] = probe.Query(); });
  for (auto& t : threads) t.join();
  for (int32_t a : answers) EXPECT_EQ(a, kVtOn);
  EXPECT_FALSE(ServiceExists());
}

TEST_F(VtDriverProbeTest, ALeftoverOfAnEarlierProbeIsRemovedFirst) {
  PlantDriver();
  // Running, with an image that no longer exists: only removing it lets the probe load its driver.
  RegisterService(VtDriverPath(), /*marked=*/true, /*running=*/true);
  ASSERT_EQ(ServiceState(), SERVICE_RUNNING);
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, ServiceRegistryKey("GET_VT"), "ImagePath", ""));
  VtDriverProbe probe;
  EXPECT_EQ(probe.Query(), kVtOn);
  EXPECT_FALSE(ServiceExists());
}

TEST_F(VtDriverProbeTest, AServiceOfSomebodyElseIsUsedButNotRemoved) {
  PlantDriver();
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    RegisterService(VtDriverPath(), /*marked=*/false, running);
    VtDriverProbe probe;  // creation reports 1073: the existing service is opened and started
    EXPECT_EQ(probe.Query(), kVtOn);
    EXPECT_EQ(SavedState(), kVtOn);
    ASSERT_TRUE(ServiceExists());
    // Left as found: stopped again when the probe started it, still running when it ran already (1056).
    EXPECT_EQ(ServiceState(), running ? SERVICE_RUNNING : SERVICE_STOPPED);
    SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenService(manager, "GET_VT", SERVICE_ALL_ACCESS);
    SERVICE_STATUS status;
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
}

// Only "exists" (1073) lets the probe use a service it did not create; "pending" (997) is a failure.
TEST_F(VtDriverProbeTest, ACreationThatIsPendingIsAFailureNotAnExistingService) {
  PlantDriver();
  RegisterService(VtDriverPath(), /*marked=*/false, /*running=*/false);
  ASSERT_TRUE(SetSetting("services.create_error", "997"));
  VtDriverProbe probe;
  EXPECT_EQ(probe.Query(), kVtProbeFailed);
  EXPECT_EQ(SavedState(), kNoValue);
  EXPECT_EQ(ServiceState(), SERVICE_STOPPED);  // never started

  ASSERT_TRUE(SetSetting("services.create_error", "1073"));
  VtDriverProbe again;
  EXPECT_EQ(again.Query(), kVtOn);
}

TEST_F(VtDriverProbeTest, ADriverThatCannotBeLoadedFailsWithoutARecordOrAService) {
  // No driver file.
  VtDriverProbe probe;
  EXPECT_EQ(probe.Query(), kVtProbeFailed);
  EXPECT_EQ(SavedState(), kNoValue);
  EXPECT_FALSE(ServiceExists());
  // A failed probe is not repeated.
  PlantDriver();
  EXPECT_EQ(probe.Query(), kVtProbeFailed);
  EXPECT_FALSE(ServiceExists());
}

TEST_F(VtDriverProbeTest, ADeviceThatCannotBeOpenedLeavesTheMarkedServiceForTheNextProbe) {
  PlantDriver();
  ASSERT_TRUE(SetSetting("vt_driver.open_error", "5"));
  VtDriverProbe first;
  EXPECT_EQ(first.Query(), kVtProbeFailed);
  EXPECT_EQ(SavedState(), kNoValue);
  ASSERT_TRUE(ServiceExists());
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, ServiceRegistryKey("GET_VT"), kVtProbeOwnerValue, ""),
            kVtProbeOwnerMark);

  ASSERT_TRUE(SetSetting("vt_driver.open_error", "0"));
  VtDriverProbe next;
  EXPECT_EQ(next.Query(), kVtOn);
  EXPECT_FALSE(ServiceExists());
}

TEST_F(VtDriverProbeTest, AFailedRequestIsSavedAsUnrecognised) {
  PlantDriver();
  ASSERT_TRUE(SetSetting("vt_driver.request_error", "31"));
  VtDriverProbe probe;
  EXPECT_EQ(probe.Query(), kVtProbeFailed);
  EXPECT_EQ(SavedState(), kVtProbeFailed);
  EXPECT_FALSE(ServiceExists());
}

TEST_F(VtDriverProbeTest, WithoutTheServiceManagerTheProbeFails) {
  PlantDriver();
  ASSERT_TRUE(SetSetting("process.elevated", "0"));
  VtDriverProbe probe;
  EXPECT_EQ(probe.Query(), kVtProbeFailed);
  EXPECT_EQ(SavedState(), kNoValue);
}

}  // namespace
