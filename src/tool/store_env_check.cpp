/*
 * Asks the running store over IPC for its state, to tell whether its web view is ready and whether
 * its environment check is still alive. PollStoreEnvCheck runs the first test a bounded number of
 * times, then the second in a loop. It sleeps the configured pause between checks and posts a
 * time-out control when failures pile up. Timing is read as a copy under a mutex, so tests may
 * change it while threads run.
 */
#include "tool/store_env_check.h"

#include <mutex>

#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/stoppable_sleep.h"
#include "ipc/ipc_query.h"

using nlohmann::json;

namespace {

constexpr const char* kStoreExe = "QuenlixStore.exe";
constexpr int32_t kClientAppStore = 10001;
constexpr int32_t kQueryStoreState = 1;
constexpr int kWebviewAttempts = 15;
constexpr int kMaxFailures = 15;

std::mutex g_timing_mutex;
EnvCheckTiming g_timing;

EnvCheckTiming Timing() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing;
}

std::optional<json> QueryStoreState() {
  // The query's time-out is passed as a count of milliseconds, and the call waits for the query's
  // result.
  const auto timeout = static_cast<uint64_t>(Timing().query_timeout.count());
  return ipc::IpcQuerier::Query(kClientAppStore, static_cast<ipc::QueryId>(kQueryStoreState), json(nullptr),
                                timeout, true)
      .get();
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetEnvCheckTimingForTesting(const EnvCheckTiming& timing) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = timing;
}

// The store's answer to the state query; nothing (logged) when the store does not run or says nothing.
std::optional<json> AskRunningStore() {
  if (FindProcessIdByName(kStoreExe) == 0) {
    QLOG("process not exist");
    return std::nullopt;
  }
  auto reply = QueryStoreState();
  if (!reply) QLOG("query store state failed. not get value");
  return reply;
}

bool IsWebviewReady() {
  auto reply = AskRunningStore();
  if (!reply) return false;
  StoreStateReply r;
  // The reply must be an object with a boolean state. webview_loaded may be absent, but when
  // present it must be boolean; an absent one counts as not loaded.
  if (!reply->is_object() || !reply->contains("state") || !(*reply)["state"].is_boolean() ||
      (reply->contains("webview_loaded") && !(*reply)["webview_loaded"].is_boolean())) {
    QLOG("query store json failed");
    return false;
  }
  r.state = (*reply)["state"].get<bool>();
  if (reply->contains("webview_loaded")) r.webview_loaded = (*reply)["webview_loaded"].get<bool>();
  if (r.state && r.webview_loaded.value_or(false)) return true;
  QLOG("query store state failed. value invalid");
  return false;
}

bool IsEnvironmentCheckWorking() {
  auto reply = AskRunningStore();
  if (!reply) return false;
  if (reply->is_object() && reply->contains("state") && (*reply)["state"].is_boolean() &&
      (*reply)["state"].get<bool>()) {
    // The last running time is compared in steady-clock nanoseconds: a value more than 3 s old
    // fails even when the store reports state true.
    if (SteadyNowNs() - LastEnvCheckRunningTime().load() > 3'000'000'000LL) {
      QLOG("query store state failed. timestamp not match");
      return false;
    }
    return true;
  }
  QLOG("query store state failed. value invalid");
  return false;
}

void PollStoreEnvCheck(std::stop_token stop, bool store_was_running, std::shared_ptr<IInstallNotify> notify) {
  const auto pause = Timing().pause;
  if (!store_was_running) {
    // Up to 15 tries, ending early once the web view is ready; the watch below starts whether or
    // not it ever was ready.
    for (int attempt = 0; attempt < kWebviewAttempts; ++attempt) {
      if (stop.stop_requested()) break;
      if (IsWebviewReady()) {
        QLOG("app store process exist");
        break;
      }
      QLOG("check webview failed");
      if (!SleepUnlessStopped(stop, pause)) break;
    }
  }
  int failures = 0;
  for (;;) {
    if (stop.stop_requested()) return;
    if (IsEnvironmentCheckWorking()) {
      QLOG("check env working success");
      failures = 0;
    } else {
      QLOG("check env working failed");
      ++failures;
    }
    // Failures count only in a row, since a success resets them. With the 2 s pause, the 16th
    // consecutive failure comes after about 30 s, and the time-out is posted once before
    // returning.
    if (failures > kMaxFailures) {
      QLOG("check env working failed to many times. notify time out");
      InstallStateCtrl ctrl;
      ctrl.state = static_cast<int32_t>(InstallStateCode::EnvCheckTimeout);
      if (notify) notify->PostInstallCtrl(ctrl);
      return;
    }
    if (!SleepUnlessStopped(stop, pause)) return;
  }
}
