/*
 * Exercises the platform layer's service control manager for a kernel-driver service: create,
 * open, start, stop and delete, checking the error code GetLastError reports after each failing
 * call. The fixture marks the process elevated with SetSetting before opening an all-access
 * manager handle. Plant writes driver images under a temporary prefix that maps Windows paths to
 * host paths. Dword reads service state back from the registry under ServiceRegistryKey. TearDown
 * resets the machine sources so a processor_feature override in one test does not reach the next.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fixtures/temp_prefix.h"
#include "platform/device_io.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/prefix.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr const char* kDriver = "C:\\Program Files\\Quenlix\\cpuinfo_signed.sys";

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before OpenSCManager: the rights test shows that a process without elevation gets
    // ERROR_ACCESS_DENIED for SC_MANAGER_ALL_ACCESS.
    ASSERT_TRUE(SetSetting("process.elevated", "1"));
    manager_ = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(manager_);
    SetMachineSourcesForTesting(MachineSources{});
  }
  void Plant(const std::string& windows_path) {
    const fs::path host = prefix_.Host(windows_path);
    fs::create_directories(host.parent_path());
    // The tests depend only on the file existing; StartService without it fails with
    // ERROR_FILE_NOT_FOUND.
    std::ofstream(host) << "driver";
  }
  SC_HANDLE CreateDriver(const std::string& name, const std::string& image) {
    return CreateService(manager_, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                         SERVICE_ERROR_IGNORE, image);
  }
  // Returns 0xFFFFFFFF when the key or the value cannot be read, so a deleted service shows up as
  // Type == 0xFFFFFFFF.
  DWORD Dword(const std::string& service, const std::string& value) {
    ScopedHKey key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceRegistryKey(service), 0, KEY_READ, key.receive()) != ERROR_SUCCESS) {
      return 0xFFFFFFFF;
    }
    // size starts at sizeof v, 4 bytes, which is the capacity passed to RegQueryValueEx for the
    // DWORD.
    DWORD type = 0, v = 0, size = sizeof v;
    if (RegQueryValueEx(key.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS) {
      return 0xFFFFFFFF;
    }
    return v;
  }

  fixtures::TempPrefix prefix_;
  SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceControlTest, KernelDriverLifecycleWithWindowsErrors) {
  SC_HANDLE missing = OpenService(manager_, "GET_VT", SERVICE_ALL_ACCESS);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

  SC_HANDLE svc = CreateDriver("GET_VT", kDriver);
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(Dword("GET_VT", "Type"), SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(Dword("GET_VT", "Start"), SERVICE_DEMAND_START);
  EXPECT_EQ(Dword("GET_VT", "ErrorControl"), SERVICE_ERROR_IGNORE);
  EXPECT_EQ(Dword("GET_VT", "CurrentState"), SERVICE_STOPPED);

  // "get_vt" collides with "GET_VT", so service names compare without regard to case.
  EXPECT_EQ(CreateDriver("get_vt", kDriver), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));

  // No image file: the driver cannot be loaded.
  EXPECT_FALSE(StartService(svc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Plant(kDriver);
  EXPECT_TRUE(StartService(svc));
  SERVICE_STATUS status;
  ASSERT_TRUE(QueryServiceStatus(svc, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwServiceType, SERVICE_KERNEL_DRIVER);
  EXPECT_FALSE(StartService(svc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  // A second handle sees the same service.
  SC_HANDLE other = OpenService(manager_, "GET_VT", SERVICE_ALL_ACCESS);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(ControlService(other, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // svc and other name one service, so the stop made through other leaves svc seeing a stopped
  // service.
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  EXPECT_TRUE(DeleteService(other));
  // The registry key is gone as soon as DeleteService returns, yet svc stays open; starting it
  // reports ERROR_SERVICE_MARKED_FOR_DELETE, not ERROR_SERVICE_DOES_NOT_EXIST.
  EXPECT_EQ(Dword("GET_VT", "Type"), 0xFFFFFFFFu);
  EXPECT_FALSE(StartService(svc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_TRUE(CloseServiceHandle(other));
  EXPECT_TRUE(CloseServiceHandle(svc));
  // Closing the same handle a second time fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseServiceHandle(svc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(StartService(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ServiceControlTest, ChangesNeedAnElevatedProcessAndTheRightsAsked) {
  SC_HANDLE svc = CreateDriver("GET_VT", kDriver);
  ASSERT_NE(svc, nullptr);
  CloseServiceHandle(svc);
  // A handle opened for queries only cannot start the service.
  SC_HANDLE query_only = OpenService(manager_, "GET_VT", SERVICE_QUERY_STATUS);
  ASSERT_NE(query_only, nullptr);
  // Rights are checked per handle: SERVICE_QUERY_STATUS does not carry the right to start.
  EXPECT_FALSE(StartService(query_only));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(query_only);

  // Only manager handles opened after this point see the process as not elevated.
  // SC_MANAGER_CONNECT still opens, but creating a service through it is denied.
  ASSERT_TRUE(SetSetting("process.elevated", "0"));
  EXPECT_EQ(OpenSCManager("", "", SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SC_HANDLE connect = OpenSCManager("", "", SC_MANAGER_CONNECT);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(CreateService(connect, "OTHER", "", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                          SERVICE_ERROR_IGNORE, kDriver),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(connect);
}

TEST_F(ServiceControlTest, ImagePathForms) {
  // Expected files are built from the Windows known folder, so \SystemRoot and bare relative
  // images resolve beneath it.
  const std::string windows = KnownFolderPath(KnownFolder::kWindows);
  struct Case {
    std::string image;
    std::string file;
  } cases[] = {
      {"\\??\\C:\\Drivers\\a.sys", "C:\\Drivers\\a.sys"},
      {"\\SystemRoot\\System32\\drivers\\b.sys", windows + "\\System32\\drivers\\b.sys"},
      {"System32\\drivers\\c.sys", windows + "\\System32\\drivers\\c.sys"},
      {"\"C:\\Program Files\\d.exe\" --service", "C:\\Program Files\\d.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto host = ServiceImageHostPath(c.image);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(*host, *ToHostPath(c.file));
  }
}

// The processor-information driver's device is there only while its service runs, and answers from the
// kernel's view of the processor.
TEST_F(ServiceControlTest, InfoDriverDeviceAnswersFromTheProcessor) {
  auto open = [] {
    return CreateDeviceFile("\\\\.\\InfoDriver", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL);
  };
  // No device exists before the driver's service runs.
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  Plant(kDriver);
  SC_HANDLE svc = CreateDriver("GET_VT", kDriver);
  ASSERT_TRUE(StartService(svc));
  DEVICE_HANDLE device = open();
  ASSERT_NE(device, nullptr);

  auto ask = [&](DWORD word, DWORD* answer) {
    DWORD returned = 0;
    // Succeeds only if the call succeeds and exactly sizeof(DWORD), 4 bytes, comes back.
    return DeviceIoControl(device, kVtDriverControlCode, &word, sizeof word, answer, sizeof *answer, &returned) &&
           returned == sizeof *answer;
  };
  for (int feature : {1, 0}) {
    MachineSources sources;
    // Only kPfVirtFirmwareEnabled reports the loop's value; every other feature reads 0. Feature 1
    // then 0 expects the enabled answer and then the disabled answer.
    sources.processor_feature = [feature](uint32_t f) { return f == kPfVirtFirmwareEnabled ? feature : 0; };
    SetMachineSourcesForTesting(sources);
    DWORD answer = 0;
    ASSERT_TRUE(ask(kVtDriverRequestWord, &answer));
    EXPECT_EQ(answer, feature ? kVtDriverAnswerEnabled : kVtDriverAnswerDisabled);
  }
  // The setting takes precedence over the processor feature: 12288 is 0x3000, the answer checked
  // below.
  ASSERT_TRUE(SetSetting("vt_driver.answer", "12288"));
  DWORD answer = 0;
  ASSERT_TRUE(ask(kVtDriverRequestWord, &answer));
  EXPECT_EQ(answer, 0x3000u);

  // Requests the driver does not know.
  EXPECT_FALSE(ask(0x1234, &answer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD word = kVtDriverRequestWord, small = 0;
  EXPECT_FALSE(DeviceIoControl(device, 0x222004, &word, sizeof word, &answer, sizeof answer, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_FALSE(DeviceIoControl(device, kVtDriverControlCode, &word, sizeof word, &small, 2, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // Once the driver stops, its device is gone.
  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
  // The already open device handle remains valid to close but answers ERROR_DEVICE_REMOVED, and a
  // new open fails.
  EXPECT_FALSE(ask(kVtDriverRequestWord, &answer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_TRUE(CloseDeviceHandle(device));
  EXPECT_EQ(open(), nullptr);
  CloseServiceHandle(svc);
}

// A driver of another name shows no InfoDriver device.
TEST_F(ServiceControlTest, OnlyTheProductsDriverShowsTheDevice) {
  Plant("C:\\Drivers\\other.sys");
  SC_HANDLE svc = CreateDriver("OTHER", "\\??\\C:\\Drivers\\other.sys");
  ASSERT_TRUE(StartService(svc));
  EXPECT_EQ(CreateDeviceFile("\\\\.\\InfoDriver", GENERIC_READ, 0, OPEN_EXISTING, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseServiceHandle(svc);
}

}  // namespace
