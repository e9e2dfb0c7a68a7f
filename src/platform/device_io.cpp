/*
 * Emulates Windows device files for kernel drivers. CreateDeviceFile checks a "\\.\name" path
 * against the known-driver table and the running kernel drivers, then hands out a heap record that
 * it registers in a process-wide set. DeviceIoControl and CloseDeviceHandle accept only pointers
 * still in that set, and closing removes the record under the same mutex and frees it. Presence is
 * checked again on each request, so a driver that stops after the open gives a removed-device
 * error.
 */
#include "platform/device_io.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "base/ascii.h"
#include "base/never_destroyed.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/prefix.h"
#include "platform/service_control.h"

namespace platform {

struct DeviceHandleData {
  std::string device;  // the device's name as the driver gives it
};

namespace {

std::mutex& HandlesMutex() {
  static base::NeverDestroyed<std::mutex> m;
  return *m;
}
// Holds every handle CreateDeviceFile returned that CloseDeviceHandle has not yet taken back; each
// lookup, insert and erase happens under HandlesMutex.
std::set<DeviceHandleData*>& Handles() {
  static base::NeverDestroyed<std::set<DeviceHandleData*>> s;
  return *s;
}

bool Fail(LONG error) {
  SetLastError(static_cast<DWORD>(error));
  return false;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  out = base::ToLowerAscii(out);
  return out;
}

std::string FileNameOf(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return Lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

struct KnownDriver {
  std::string_view file_name;
  std::string_view device;
};
constexpr KnownDriver kKnownDrivers[] = {{kVtDriverFileName, kVtDriverDeviceName}};

// The device a running driver shows, by its name without case.
bool DevicePresent(std::string_view device) {
  // Both names are lowered, so "infodriver" matches "InfoDriver". FileNameOf lowers the running
  // image's file name, while the table's file name is compared as written.
  const std::string wanted = Lower(device);
  for (const KnownDriver& known : kKnownDrivers) {
    if (Lower(known.device) != wanted) continue;
    for (const RunningDriver& running : RunningKernelDrivers()) {
      if (FileNameOf(running.image_path) == known.file_name) return true;
    }
  }
  return false;
}

// The processor-information driver's answer to the virtualisation request.
DWORD VtDriverAnswer() {
  // A non-empty "vt_driver.answer" setting wins over the machine. Otherwise a missing feature
  // query counts as disabled and gives 0x1000.
  if (auto planted = GetSetting("vt_driver.answer"); planted && !planted->empty()) {
    return static_cast<DWORD>(GetSettingInt("vt_driver.answer", 0));
  }
  const auto features = GetMachineSources().processor_feature;
  const bool enabled = features && features(kPfVirtFirmwareEnabled) != 0;
  return enabled ? kVtDriverAnswerEnabled : kVtDriverAnswerDisabled;
}

}  // namespace

DEVICE_HANDLE CreateDeviceFile(std::string_view path, DWORD desired_access, DWORD share_mode,
                               DWORD creation_disposition, DWORD flags_and_attributes) {
  (void)desired_access;
  (void)share_mode;
  (void)flags_and_attributes;
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  // Accepts "\\.\InfoDriver" but refuses "\\.\" alone and "\\.\a\b": exactly one name may follow
  // the prefix, with no further separator.
  if (path.substr(0, kDevicePrefix.size()) != kDevicePrefix || path.size() == kDevicePrefix.size() ||
      path.find_first_of("\\/", kDevicePrefix.size()) != std::string_view::npos) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (creation_disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string_view device = path.substr(kDevicePrefix.size());
  if (!DevicePresent(device)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // The planted open error applies only once the driver is present, so a stopped driver still
  // reports not-found first.
  if (long long planted = GetSettingInt("vt_driver.open_error", 0); planted != 0) {
    SetLastError(static_cast<DWORD>(planted));
    return nullptr;
  }
  // The name is stored lowered, which is the form DevicePresent compares on each request.
  auto* handle = new DeviceHandleData{Lower(device)};
  {
    std::lock_guard lock(HandlesMutex());
    Handles().insert(handle);
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

bool DeviceIoControl(DEVICE_HANDLE device, DWORD control_code, const void* in, DWORD in_size, void* out,
                     DWORD out_size, DWORD* returned) {
  {
    std::lock_guard lock(HandlesMutex());
    // A pointer missing from the set, because it was never issued or is already closed, is refused
    // before it is dereferenced.
    if (device == nullptr || Handles().count(device) == 0) return Fail(ERROR_INVALID_HANDLE);
  }
  // Cleared after the handle check, so every later failure leaves zero bytes reported.
  if (returned != nullptr) *returned = 0;
  if (!DevicePresent(device->device)) return Fail(ERROR_DEVICE_REMOVED);
  // Only the processor-information driver is known; it has one request.
  if (control_code != kVtDriverControlCode) return Fail(ERROR_INVALID_FUNCTION);
  DWORD word = 0;
  if (in == nullptr || in_size != sizeof word) return Fail(ERROR_INVALID_PARAMETER);
  std::memcpy(&word, in, sizeof word);
  if (word != kVtDriverRequestWord) return Fail(ERROR_INVALID_PARAMETER);
  if (out == nullptr || out_size < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (long long planted = GetSettingInt("vt_driver.request_error", 0); planted != 0) {
    return Fail(static_cast<LONG>(planted));
  }
  const DWORD answer = VtDriverAnswer();
  std::memcpy(out, &answer, sizeof answer);
  if (returned != nullptr) *returned = sizeof answer;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool CloseDeviceHandle(DEVICE_HANDLE device) {
  {
    std::lock_guard lock(HandlesMutex());
    // When erase returns 0, a second close of the same handle fails as invalid instead of reaching
    // delete.
    if (device == nullptr || Handles().erase(device) == 0) return Fail(ERROR_INVALID_HANDLE);
  }
  delete device;
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace platform
