// Watching the store while it runs its environment check: wait for its web view (when the hand-over had
// to start the store), then ask every 2 s whether its check still works, and post state 11 (time-out)
// after 16 failed checks in a row. A stop request ends every wait at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "tool/install_notify.h"

// The reply to store-state query 1.
struct StoreStateReply {
  bool state = false;
  std::optional<bool> webview_loaded;
};

bool IsWebviewReady();
bool IsEnvironmentCheckWorking();

// The body of the poll thread. `notify` is kept alive by the thread for as long as it runs.
void PollStoreEnvCheck(std::stop_token stop, bool store_was_running, std::shared_ptr<IInstallNotify> notify);

// The pause between two checks and the query's time-out (2000 and 1000 ms); tests shorten them.
struct EnvCheckTiming {
  std::chrono::milliseconds pause{2000};
  std::chrono::milliseconds query_timeout{1000};
};
void SetEnvCheckTimingForTesting(const EnvCheckTiming& timing);
