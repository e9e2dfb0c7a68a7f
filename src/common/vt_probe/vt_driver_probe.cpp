#include "common/vt_probe/vt_driver_probe.h"

#include "base/never_destroyed.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "common/vt_probe/vt_state.h"
#include "platform/device_io.h"
#include "platform/last_error.h"
#include "platform/service_control.h"
#include "platform/services.h"

namespace {

using platform::SC_HANDLE;

// Closes a service-manager handle at the end of a scope.
class ScopedService {
 public:
  explicit ScopedService(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScopedService() { Reset(); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;
  void Reset(SC_HANDLE h = nullptr) {
    if (h_ != nullptr) platform::CloseServiceHandle(h_);
    h_ = h;
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

bool CarriesOwnMark() {
  return ReadRegistryString(platform::HKEY_LOCAL_MACHINE, platform::ServiceRegistryKey(kVtProbeServiceName),
                            kVtProbeOwnerValue, "") == kVtProbeOwnerMark;
}

bool WriteOwnMark() {
  return WriteRegistryString(platform::HKEY_LOCAL_MACHINE, platform::ServiceRegistryKey(kVtProbeServiceName),
                             kVtProbeOwnerValue, kVtProbeOwnerMark);
}

void StopService(SC_HANDLE service) {
  platform::SERVICE_STATUS status;
  platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &status);
}

// Stops and deletes the service behind `service` (the answers do not matter).
void StopAndDelete(SC_HANDLE service) {
  StopService(service);
  platform::DeleteService(service);
}

int32_t StateOfAnswer(uint32_t answer) {
  if (answer == platform::kVtDriverAnswerEnabled) return kVtOn;
  if (answer == platform::kVtDriverAnswerDisabled) return kVtOff;
  return kVtProbeFailed;
}

}  // namespace

VtDriverProbe& VtDriverProbe::Instance() {
  static base::NeverDestroyed<VtDriverProbe> probe;
  return *probe;
}

std::string VtDriverPath() {
  const std::string dir = MultiInst::Instance().GetModuleVersionDir(kModuleApplication, true);
  if (dir.empty()) return {};
  return dir + "\\" + std::string(platform::kVtDriverFileName);
}


int32_t VtDriverProbe::Query() {
  std::lock_guard lock(mutex_);
  if (state_ != kVtNeverProbed) return state_;
  state_ = kVtProbeFailed;  // a failure below stays for the rest of the process
  state_ = Probe();
  return state_;
}

int32_t VtDriverProbe::Probe() {
  const std::string driver_path = VtDriverPath();
  if (driver_path.empty()) return kVtProbeFailed;

  // A service an earlier probe left behind (its device could not be opened).
  RemoveVtProbeService();

  ScopedService manager(platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS));
  if (!manager) return kVtProbeFailed;

  ScopedService service(platform::CreateService(manager.get(), kVtProbeServiceName, kVtProbeServiceName,
                                                platform::SERVICE_ALL_ACCESS, platform::SERVICE_KERNEL_DRIVER,
                                                platform::SERVICE_DEMAND_START, platform::SERVICE_ERROR_IGNORE,
                                                driver_path));
  bool own = static_cast<bool>(service);
  if (own) {
    // Without the mark a later probe could not tell the service from somebody else's.
    if (!WriteOwnMark()) {
      platform::DeleteService(service.get());
      return kVtProbeFailed;
    }
  } else {
    // Only "exists" means that there is a service to use; anything else is a failure.
    if (platform::GetLastError() != static_cast<platform::DWORD>(platform::ERROR_SERVICE_EXISTS)) {
      return kVtProbeFailed;
    }
    service.Reset(platform::OpenService(manager.get(), kVtProbeServiceName, platform::SERVICE_ALL_ACCESS));
    if (!service) return kVtProbeFailed;
    own = CarriesOwnMark();
  }

  bool started_here = true;
  if (!platform::StartService(service.get())) {
    if (platform::GetLastError() != static_cast<platform::DWORD>(platform::ERROR_SERVICE_ALREADY_RUNNING)) {
      // The driver could not be loaded: nothing of ours stays registered.
      if (own) platform::DeleteService(service.get());
      return kVtProbeFailed;
    }
    started_here = false;
  }

  const std::string device_path = "\\\\.\\" + std::string(platform::kVtDriverDeviceName);
  platform::DEVICE_HANDLE device =
      platform::CreateDeviceFile(device_path, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                 platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
  if (device == nullptr) {
    // The driver runs but shows no device; its service stays for a later probe to remove, unless it is
    // somebody else's that this probe started.
    if (!own && started_here) StopService(service.get());
    return kVtProbeFailed;
  }

  uint32_t request = platform::kVtDriverRequestWord;
  uint32_t answer = 0;
  platform::DWORD returned = 0;
  int32_t state = kVtProbeFailed;
  if (platform::DeviceIoControl(device, platform::kVtDriverControlCode, &request, sizeof request, &answer,
                                sizeof answer, &returned) &&
      returned == sizeof answer) {
    state = StateOfAnswer(answer);
  }
  // REG_QWORD, as the driver probe writes it (a REG_DWORD left before is replaced), for the product's
  // other processes; a failed write changes nothing here.
  SaveVtState(state);
  // Leaves the service as the probe found it: its own is removed; somebody else's is stopped again when
  // the probe started it.
  if (own) {
    StopAndDelete(service.get());
  } else if (started_here) {
    StopService(service.get());
  }
  platform::CloseDeviceHandle(device);
  return state;
}

bool RemoveVtProbeService() {
  constexpr std::string_view kService = kVtProbeServiceName;
  if (platform::OpenServiceRecord(kService) != platform::ERROR_SUCCESS) return false;
  if (ReadRegistryString(platform::HKEY_LOCAL_MACHINE, platform::ServiceRegistryKey(kService), kVtProbeOwnerValue,
                         "") != kVtProbeOwnerMark) {
    return false;
  }
  platform::StopServiceRecord(kService);    // the answer does not matter
  platform::DeleteServiceRecord(kService);  // nor does this one
  return true;
}
