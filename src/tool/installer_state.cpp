/*
 * Builds the installer's state message and sends it to the SDK host over the IPC bus. It also
 * starts the product's uninstaller when a run is given up, unless the product was installed before
 * this run began.
 */
#include "tool/installer_state.h"

#include <map>

#include "common/cmdline_util.h"
#include "common/disk_util.h"
#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "ipc/ipc_manager.h"
#include "config/global_config.h"
#include "config/install_config.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/process_start.h"

using nlohmann::json;

namespace {
constexpr int32_t kClientSdkHost = 20001;
constexpr int32_t kMsgInstallerState = 80005;
}  // namespace

json InstallerStateMessageToJson(const InstallerStateMessage& message) {
  json j{{"state", message.state}, {"product_id", message.product_id}};
  // When no window is given, the key is left out rather than set to null.
  if (message.hwnd) j["hwnd"] = *message.hwnd;
  return j;
}

void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd) {
  QLOG("send state:{}", state);
  // The compact text is stored as a JSON string, so the packet's data is a string that holds the
  // message, not an object.
  const json data = DumpCompact(InstallerStateMessageToJson({state, product_id, hwnd}));
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(kClientSdkHost, kMsgInstallerState, data, true));
  // One packet serves both sends, and the second send is tried whatever the first returns; each
  // failure gets its own log line.
  if (!ipc::Send(packet, true)) QLOG("send ipc to pcpmosdk failed. is uac mode:true");
  if (!ipc::Send(packet, false)) QLOG("send ipc to pcpmosdk uac failed.is uac mode:false");
}

void Uninstall() {
  // The uninstaller removes the whole product: only an installation that this run began may go. A
  // product that was installed before this process started (a repair run, a close before the run)
  // stays.
  if (IsStoreInstalled()) {
    QLOG("store installed before this run, uninstaller not started");
    return;
  }
  const std::string params = BuildCommandLine({{"cancel-install", "1"}, {"force-uninstall", "1"}});
  // The uninstaller is looked for in the application module's folder and is started with that
  // folder as its working folder.
  const std::string dir = MultiInst::Instance().GetModuleDir(kModuleApplication, false);
  const std::string uninstaller = platform::JoinWindowsPath(dir, "Uninstall.exe");
  if (!FileExistsW(uninstaller)) {
    QLOG("uninstaller not exist.");
    return;
  }
  ShellExecuteAndWait(uninstaller, params, false, dir, platform::kSwShowNormal, 0);
}
