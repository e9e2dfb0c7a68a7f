/*
 * Gathers the environment record sent with service requests. BuildTemplate collects the machine
 * facts (processor, memory, architecture, locale, largest free drive, graphics, device id) once
 * per process, and CollectStaticEnvInfo keeps them. CollectEnvInfo copies that template and
 * overwrites it with the module versions, client type, virtualisation state, region and
 * store-client facts read at each call. to_json writes every field under its own JSON key.
 */
#include "tool/env_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <mutex>

#include "base/ascii.h"
#include "base/never_destroyed.h"
#include "common/disk_util.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/product/registration.h"
#include "common/sysinfo/graphic_info.h"
#include "common/sysinfo/system_probe.h"
#include "common/module_version.h"
#include "install_report/tavik_sdk.h"
#include "platform/prefix.h"
#include "common/vt_probe/vt_driver_probe.h"

namespace {

EnvInfo BuildTemplate() {
  EnvInfo e;
  const SystemBasicInfo& sys = GetSystemBasicInfo();
  e.cpu_core_number = sys.cpu_core_number;
  e.physical_memory = sys.physical_memory;
  e.architecture = sys.architecture_machine;  // the name that recognises ARM64 machines, in both fields
  e.architecture_machine = sys.architecture_machine;
  e.cpu_vendor = sys.cpu_vendor;
  e.cpu_model = sys.cpu_model;
  e.system_version = sys.system_version;
  e.locale = GetLocaleName();
  // Only the free space of the drive with the most free space is kept.
  e.max_disk_size = FindLargestFreeDrive().free;
  const auto graphics = GraphicInfoDetector::Instance().facts();
  e.graphics_vendor = graphics.graphics_vendor;
  e.graphics_model = graphics.opengl_renderer;
  e.guid = GetDeviceIdIfNotZuno();
  return e;
}

}  // namespace

void to_json(nlohmann::json& j, const EnvInfo& e) {
  j = nlohmann::json{
      {"client_type", e.client_type},
      {"oem_type", e.oem_type},
      {"cpu_core_number", e.cpu_core_number},
      {"physical_memory", e.physical_memory},
      {"is_auto_pre_download", e.is_auto_pre_download},
      {"is_open_market", e.is_open_market},
      {"vt_state", e.vt_state},
      {"hyperv_state", e.hyperv_state},
      {"quill_version", e.quill_version},
      {"quenlix_version", e.quenlix_version},
      {"architecture", e.architecture},
      {"architecture_machine", e.architecture_machine},
      {"cpu_vendor", e.cpu_vendor},
      {"cpu_model", e.cpu_model},
      {"graphics_model", e.graphics_model},
      {"graphics_vendor", e.graphics_vendor},
      {"guid", e.guid},
      {"image_version", e.image_version},
      {"locale", e.locale},
      {"login_openid", e.login_openid},
      {"login_type", e.login_type},
      {"main_version", e.main_version},
      {"media_channel", e.media_channel},
      {"tavik", e.tavik},
      {"region", e.region},
      {"system_version", e.system_version},
      {"max_disk_size", e.max_disk_size},
      {"pmo_install_time", e.pmo_install_time},
      {"pmo_open_time", e.pmo_open_time},
      {"is_support_hyperv", e.is_support_hyperv},
  };
}

const EnvInfo& CollectStaticEnvInfo() {
  // A function-local static is initialised once, even under concurrent first calls, and every
  // caller shares that one template.
  static const base::NeverDestroyed<EnvInfo> tmpl(BuildTemplate());
  return *tmpl;
}

uint64_t FolderCreationUnixTime(const std::string& windows_path) {
  // Every failure gives 0: an empty path, one with no host mapping, or a failing statx.
  if (windows_path.empty()) return 0;
  auto host = platform::ToHostPath(windows_path);
  if (!host) return 0;
  // Linux keeps the birth time where the file system records it; the change time stands in otherwise.
  struct statx sx {};
  if (::statx(AT_FDCWD, host->c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_CTIME, &sx) != 0) return 0;
  // Birth time wins when statx reports it and it is positive. Otherwise the change time is used,
  // and 0 if that is not positive. For example, a birth time of 0 with a change time of 1000 gives
  // 1000.
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec > 0) return static_cast<uint64_t>(sx.stx_btime.tv_sec);
  return sx.stx_ctime.tv_sec > 0 ? static_cast<uint64_t>(sx.stx_ctime.tv_sec) : 0;
}

EnvInfo CollectEnvInfo() {
  // Copies the template, so the product facts set below never leak into it.
  EnvInfo e = CollectStaticEnvInfo();
  auto& mi = MultiInst::Instance();
  e.quill_version = mi.GetModuleVersion(kModuleBox);
  e.quenlix_version = mi.GetModuleVersion(kModuleApplication);
  e.client_type = GetClientType();
  e.oem_type = 0;
  e.hyperv_state = IsHyperVRunning();
  e.image_version = mi.GetModuleVersion(kModuleImage);
  e.main_version = mi.GetMainVersion();
  e.media_channel = std::to_string(mi.GetChannelId());
  // On Windows 7 the driver probe runs only when IsVtSupported() returns 1; any other answer gives
  // vt_state 0.
  if (!IsWindows7()) {
    e.vt_state = GetVtState();
  } else {
    e.vt_state = IsVtSupported() == 1 ? VtDriverProbe::Instance().Query() : 0;
  }
  // The login fields are always sent empty.
  e.login_openid.clear();
  e.login_type.clear();
  e.tavik = GetTavikIdIfNotZuno();
  e.region = GetLocaleCountryName();
  e.region = base::ToUpperAscii(e.region);
  e.is_auto_pre_download = static_cast<int32_t>(GetPreDownloadSwitch());
  // 1 when a process with the store client's executable name is found, judged by a non-zero
  // process id.
  e.is_open_market = FindProcessIdByName("QuenlixStore.exe") != 0 ? 1 : 0;
  e.pmo_install_time = FolderCreationUnixTime(mi.GetInstallPath(false));
  e.pmo_open_time = static_cast<uint64_t>(GetAppStoreLaunchTime());
  return e;
}
