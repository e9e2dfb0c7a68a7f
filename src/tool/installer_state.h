// The installer's state messages to the store's SDK host (start, end and cancel of an installation in
// the SDK's window style) and the start of the product's uninstaller when a run is given up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct InstallerStateMessage {
  std::string state;       // "start_install", "end_install", "cancel_install"
  std::string product_id;  // the configured SDK product
  std::optional<int32_t> hwnd;
};
nlohmann::json InstallerStateMessageToJson(const InstallerStateMessage& message);

// Message 80005 to client 20001, its data the JSON text of the message as a JSON string; sent into the
// global and then the local namespace.
void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd);

// Starts "Uninstall.exe" of the store application's folder with cancel-install and force-uninstall,
// without waiting; logs and does nothing when it is not there.
void Uninstall();
