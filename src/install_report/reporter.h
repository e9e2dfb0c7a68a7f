// The one door through which the installer hands a usage event to the reporting SDK.
//
// Until the first event has reached the SDK, events are queued on a private worker thread and the
// caller returns at once; from then on every event goes to the SDK on the caller's own thread. At
// shutdown the worker is taken out and stopped, which first delivers what is still queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "report/tallyo_client.h"

namespace quenlix_report {

using ::ParamGetterMap;
using ::ReportParams;

// A task queue served by one thread.
class ReportWorker {
 public:
  ReportWorker();
  ~ReportWorker();  // stops and joins when still running (never from its own thread)
  ReportWorker(const ReportWorker&) = delete;
  ReportWorker& operator=(const ReportWorker&) = delete;

  // Appends a task; it runs on the worker thread after every task posted before it.
  void Post(std::function<void()> task);

  // Stops the worker after it has run every queued task, joins its thread and frees it. Called from
  // the worker's own thread it changes nothing, leaves `worker` as it is and returns
  // resource_deadlock_would_occur. An empty pointer is a no-op.
  static std::error_code StopAndDelete(std::unique_ptr<ReportWorker>& worker);

 private:
  void Run();
  std::error_code StopAndJoin();

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable drained_;
  std::atomic<bool> stop_{false};
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
};

// The collector's address and public key as the prefix's settings give them ("report.collector_host",
// "report.collector_port", "report.public_key_file", a host path of a PEM file), else the built-in ones.
void ApplyCollectorSettings(TallyoConfig& config);

class Reporter {
 public:
  static Reporter& Instance();

  // Starts the SDK with `config`, gives it the common parameters and getters, and starts a new worker
  // (an earlier worker is stopped first, after delivering its queue).
  void Init(const TallyoConfig& config, const ReportParams& common, const ParamGetterMap& getters);

  // Hands one event to the SDK (queued on the worker until the first delivery, direct afterwards).
  void Report(const std::string& name, const ReportParams& params);

  // Shutdown: takes the worker out (later events go to the SDK directly). The caller then stops it
  // with ReportWorker::StopAndDelete, before it stops the SDK's transport.
  std::unique_ptr<ReportWorker> TakeWorker();

  // TakeWorker followed by StopAndDelete.
  void StopWorker();

  bool direct_mode() const { return direct_mode_.load(); }
  bool has_worker() {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    return worker_ != nullptr;
  }
  const ReportParams& common_params() const { return common_params_; }
  const ParamGetterMap& param_getters() const { return param_getters_; }

  ~Reporter();

 private:
  Reporter() = default;

  ReportParams common_params_;
  ParamGetterMap param_getters_;
  std::atomic<bool> direct_mode_{false};
  // Guards `worker_` against a report racing the shutdown's take-out; held only to post or to swap.
  std::mutex worker_mutex_;
  std::unique_ptr<ReportWorker> worker_;
  // Guarded by worker_mutex_: whether Init has run, and the events reported before it (kept in order,
  // at most kEarlyEventLimit, handed to the first worker).
  bool initialised_ = false;
  std::vector<std::pair<std::string, ReportParams>> early_;
  static constexpr size_t kEarlyEventLimit = 256;
};

}  // namespace quenlix_report
