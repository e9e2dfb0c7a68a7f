/*
 * Implements the Win32 service-control calls over the registry-backed service records. Handles are
 * heap objects whose addresses are kept in a process-wide set, so a pointer passes validation only
 * if this process created it and has not closed it. Each call checks the handle's kind and the
 * access it was opened with, then hands the state change to the record functions. It maps their
 * errors to what a handle sees, so a record that vanished after opening reports 1072. Every call
 * sets the thread's last error, on success as well as failure. A manager handle is needed before
 * any service handle.
 */
#include "platform/service_control.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <system_error>

#include "base/ascii.h"
#include "base/never_destroyed.h"
#include "base/utf.h"
#include "platform/elevation.h"
#include "platform/last_error.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/services.h"

namespace platform {

enum class HandleKind { kManager, kService };

// The object behind an SC_HANDLE. Access holds the mask as requested, and each service call checks
// its own right against it.
struct ServiceHandleData {
  HandleKind kind;
  DWORD access;
  std::string name;  // the service's name as created (services only)
};

namespace {

constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// The rights an unelevated caller may request from OpenSCManager. Any other bit requires
// elevation.
constexpr DWORD kManagerReadRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | 0x0010 /*lock status*/ |
                                     0x00020000 /*read control*/;

// Handles that are open in this process; anything else is an invalid handle.
std::mutex& HandlesMutex() {
  static base::NeverDestroyed<std::mutex> m;
  return *m;
}
std::set<ServiceHandleData*>& Handles() {
  static base::NeverDestroyed<std::set<ServiceHandleData*>> s;
  return *s;
}

// Registers the new handle under the lock. The pointer stays valid until CloseServiceHandle erases
// and deletes it.
SC_HANDLE NewHandle(HandleKind kind, DWORD access, std::string name) {
  auto* h = new ServiceHandleData{kind, access, std::move(name)};
  std::lock_guard lock(HandlesMutex());
  Handles().insert(h);
  return h;
}

bool Valid(SC_HANDLE h, HandleKind kind) {
  std::lock_guard lock(HandlesMutex());
  // Membership is checked before h->kind is read, so a closed or foreign pointer is rejected
  // without being dereferenced.
  return h != nullptr && Handles().count(h) != 0 && h->kind == kind;
}

// Sets the last error and yields the failure value in one return statement.
bool Fail(LONG error) {
  SetLastError(static_cast<DWORD>(error));
  return false;
}

SC_HANDLE FailHandle(LONG error) {
  SetLastError(static_cast<DWORD>(error));
  return nullptr;
}

bool ValidName(std::string_view name) {
  // The same rule as the record functions use: 1 to 256 characters with no slash or backslash, so
  // a name cannot reach another key.
  return !name.empty() && name.size() <= 256 && name.find_first_of("\\/") == std::string_view::npos;
}

// UTF-8 of REG_SZ data, up to the first terminator; unpaired surrogates become U+FFFD.
std::string Utf8OfUtf16Le(const std::string& bytes) {
  // The division drops an odd trailing byte. E.g. bytes 41 00 42 00 00 00 give "AB".
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return base::Utf16ToUtf8(text);
}

LONG SetDword(HKEY key, std::string_view name, DWORD v) { return RegSetValueEx(key, name, 0, REG_DWORD, &v, sizeof v); }

// Returns the fallback when the value is missing, is not REG_DWORD or is not four bytes long.
DWORD GetDword(HKEY key, std::string_view name, DWORD fallback) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof v) {
    return fallback;
  }
  return v;
}

std::string GetText(HKEY key, std::string_view name) {
  // The first query learns the type and size. The second reads into a buffer of that size, which
  // is then shrunk to the size actually returned. Any failure gives an empty string.
  DWORD type = 0, size = 0;
  if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  std::string bytes(size, '\0');
  if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size) != ERROR_SUCCESS) {
    return {};
  }
  bytes.resize(size);
  return Utf8OfUtf16Le(bytes);
}

// Errors of the service records, as a call on a handle sees them: a service that is gone was deleted.
LONG OnHandle(LONG r) { return r == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : r; }

LONG OpenServiceKey(SC_HANDLE service, ScopedHKey* key) {
  // A key missing here means the record vanished after the handle was opened, so it is reported as
  // marked for deletion.
  LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceRegistryKey(service->name), 0, KEY_READ, key->receive());
  return r == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_MARKED_FOR_DELETE : r;
}

}  // namespace

std::string ServiceRegistryKey(std::string_view service_name) {
  return std::string(kServicesKey) + "\\" + std::string(service_name);
}

std::optional<std::filesystem::path> ServiceImageHostPath(std::string_view image_path) {
  std::string path(image_path);
  // E.g. "\"C:\\a.exe\" -k x" keeps C:\a.exe, and an unclosed quote gives no value.
  if (path.size() >= 2 && path.front() == '"') {  // a quoted program path, arguments after it
    const size_t close = path.find('"', 1);
    if (close == std::string::npos) return std::nullopt;
    path = path.substr(1, close - 1);
  }
  if (base::StartsWithIgnoreAsciiCase(path, "\\??\\")) {
    path = path.substr(4);
  } else if (base::StartsWithIgnoreAsciiCase(path, "\\SystemRoot\\")) {
    path = JoinWindowsPath(KnownFolderPath(KnownFolder::kWindows), path.substr(12));
  } else if (!path.empty() && path[0] != '\\' && !(path.size() >= 2 && path[1] == ':')) {
    path = JoinWindowsPath(KnownFolderPath(KnownFolder::kWindows), path);
  }
  return ToHostPath(path);
}

SC_HANDLE OpenSCManager(std::string_view machine, std::string_view database, DWORD desired_access) {
  if (!machine.empty()) return FailHandle(1722);  // RPC_S_SERVER_UNAVAILABLE: no remote machines here
  if (!database.empty() && database != "ServicesActive") return FailHandle(1065);  // ERROR_DATABASE_DOES_NOT_EXIST
  // Read rights need nothing, while e.g. SC_MANAGER_ALL_ACCESS carries other bits and fails with 5
  // unless the process is elevated.
  if ((desired_access & ~kManagerReadRights) != 0 && !IsElevated()) return FailHandle(ERROR_ACCESS_DENIED);
  SetLastError(ERROR_SUCCESS);
  return NewHandle(HandleKind::kManager, desired_access, {});
}

SC_HANDLE CreateService(SC_HANDLE manager, std::string_view service_name, std::string_view display_name,
                        DWORD desired_access, DWORD service_type, DWORD start_type, DWORD error_control,
                        std::string_view binary_path) {
  if (!Valid(manager, HandleKind::kManager)) return FailHandle(ERROR_INVALID_HANDLE);
  // Creation needs SC_MANAGER_CREATE_SERVICE on this manager handle. Elevation alone is not
  // enough.
  if ((manager->access & SC_MANAGER_CREATE_SERVICE) == 0) return FailHandle(ERROR_ACCESS_DENIED);
  if (!ValidName(service_name)) return FailHandle(ERROR_INVALID_NAME);
  // A start type above 4 or an error control above 3 is rejected. service_type is stored without a
  // check.
  if (binary_path.empty() || start_type > SERVICE_DISABLED || error_control > 3) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  // Tests make creation fail as a busy service manager would ("services.create_error", a Windows error).
  if (long long planted = GetSettingInt("services.create_error", 0); planted != 0) {
    return FailHandle(static_cast<LONG>(planted));
  }
  // An empty display name falls back to the service name.
  const std::string display = display_name.empty() ? std::string(service_name) : std::string(display_name);
  // ErrorControl is written after the record exists. If that write fails, the new record is
  // deleted again so no half-configured service remains.
  LONG r = CreateServiceRecord(service_name, display, service_type, start_type, binary_path);
  if (r != ERROR_SUCCESS) return FailHandle(r);
  {
    // The scope closes the key before the record may be deleted below.
    ScopedHKey key;
    r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceRegistryKey(service_name), 0, KEY_ALL_ACCESS, key.receive());
    if (r == ERROR_SUCCESS) r = SetDword(key.get(), "ErrorControl", error_control);
  }
  if (r != ERROR_SUCCESS) {
    DeleteServiceRecord(service_name);
    return FailHandle(r);
  }
  SetLastError(ERROR_SUCCESS);
  return NewHandle(HandleKind::kService, desired_access, std::string(service_name));
}

SC_HANDLE OpenService(SC_HANDLE manager, std::string_view service_name, DWORD desired_access) {
  if (!Valid(manager, HandleKind::kManager)) return FailHandle(ERROR_INVALID_HANDLE);
  if (!ValidName(service_name)) return FailHandle(ERROR_INVALID_NAME);
  // Only the record's existence, the name and elevation are checked here. desired_access is kept
  // as asked, and each later call checks it.
  if (LONG r = OpenServiceRecord(service_name); r != ERROR_SUCCESS) return FailHandle(r);
  SetLastError(ERROR_SUCCESS);
  return NewHandle(HandleKind::kService, desired_access, std::string(service_name));
}

bool StartService(SC_HANDLE service) {
  if (!Valid(service, HandleKind::kService)) return Fail(ERROR_INVALID_HANDLE);
  if ((service->access & SERVICE_START) == 0) return Fail(ERROR_ACCESS_DENIED);
  DWORD state = 0;
  // The state is read first, so a running service fails with 1056 before its key is examined.
  if (LONG r = QueryServiceState(service->name, &state); r != ERROR_SUCCESS) return Fail(OnHandle(r));
  if (state == SERVICE_RUNNING) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  ScopedHKey key;
  if (LONG r = OpenServiceKey(service, &key); r != ERROR_SUCCESS) return Fail(r);
  // A missing or malformed Start value counts as demand start, so only an explicit disabled value
  // blocks starting.
  if (GetDword(key.get(), "Start", SERVICE_DEMAND_START) == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  // The image must be there to be loaded.
  const auto image = ServiceImageHostPath(GetText(key.get(), "ImagePath"));
  std::error_code ec;
  if (!image || !std::filesystem::is_regular_file(*image, ec)) return Fail(ERROR_FILE_NOT_FOUND);
  // Only the record's CurrentState changes; nothing runs.
  if (LONG r = StartServiceRecord(service->name); r != ERROR_SUCCESS) return Fail(OnHandle(r));
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (!Valid(service, HandleKind::kService)) return Fail(ERROR_INVALID_HANDLE);
  if ((service->access & SERVICE_QUERY_STATUS) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD state = 0;
  if (LONG r = QueryServiceState(service->name, &state); r != ERROR_SUCCESS) return Fail(OnHandle(r));
  ScopedHKey key;
  if (LONG r = OpenServiceKey(service, &key); r != ERROR_SUCCESS) return Fail(r);
  *status = SERVICE_STATUS{};
  status->dwServiceType = GetDword(key.get(), "Type", 0);
  status->dwCurrentState = state;
  // Stop is the only control offered, and only while running. Exit codes, checkpoint and wait hint
  // stay zero.
  status->dwControlsAccepted = state == SERVICE_RUNNING ? 1u /*stop*/ : 0u;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (!Valid(service, HandleKind::kService)) return Fail(ERROR_INVALID_HANDLE);
  // The control is checked before the access right, so an unsupported control gives 87 even
  // without SERVICE_STOP.
  if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_PARAMETER);
  if ((service->access & SERVICE_STOP) == 0) return Fail(ERROR_ACCESS_DENIED);
  DWORD type = 0;
  {
    ScopedHKey key;
    if (LONG r = OpenServiceKey(service, &key); r != ERROR_SUCCESS) return Fail(r);
    // The type is read before stopping so the status can be filled even when the stop fails.
    type = GetDword(key.get(), "Type", 0);
  }
  const LONG r = StopServiceRecord(service->name);
  // status is written even on failure and reports stopped, e.g. after 1062 for a service that was
  // not running.
  if (status != nullptr) *status = SERVICE_STATUS{type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  if (r != ERROR_SUCCESS) return Fail(OnHandle(r));
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool DeleteService(SC_HANDLE service) {
  if (!Valid(service, HandleKind::kService)) return Fail(ERROR_INVALID_HANDLE);
  if ((service->access & SERVICE_DELETE) == 0) return Fail(ERROR_ACCESS_DENIED);
  // Other open handles of the service stay registered. Their later calls find the record gone and
  // fail with 1072.
  if (LONG r = DeleteServiceRecord(service->name); r != ERROR_SUCCESS) return Fail(OnHandle(r));
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool CloseServiceHandle(SC_HANDLE handle) {
  {
    std::lock_guard lock(HandlesMutex());
    // Erasing under the lock makes a second close of the same pointer fail with 6 instead of
    // deleting it twice. The delete runs after the lock is released.
    if (handle == nullptr || Handles().erase(handle) == 0) return Fail(ERROR_INVALID_HANDLE);
  }
  delete handle;
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::vector<RunningDriver> RunningKernelDrivers() {
  std::vector<RunningDriver> out;
  ScopedHKey services;
  // A missing Services key gives an empty list.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, services.receive()) != ERROR_SUCCESS) return out;
  // Enumeration stops at the first index that fails. Subkeys that cannot be opened are skipped.
  for (DWORD i = 0;; ++i) {
    std::string name;
    if (RegEnumKeyEx(services.get(), i, &name, nullptr) != ERROR_SUCCESS) break;
    ScopedHKey key;
    if (RegOpenKeyEx(services.get(), name, 0, KEY_READ, key.receive()) != ERROR_SUCCESS) continue;
    const DWORD type = GetDword(key.get(), "Type", 0);
    // Either driver bit qualifies, e.g. Type 0x02 does and 0x10 does not. A missing CurrentState
    // counts as stopped.
    if ((type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) == 0) continue;
    if (GetDword(key.get(), "CurrentState", SERVICE_STOPPED) != SERVICE_RUNNING) continue;
    out.push_back(RunningDriver{name, GetText(key.get(), "ImagePath")});
  }
  return out;
}

}  // namespace platform
