#include "install_report/reporter.h"

#include "common/log/install_logger.h"
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/url_util.h"
#include "platform/prefix.h"
#include "report/envelope/collector_key.h"

namespace quenlix_report {

namespace {

// What reaches the collector carries no credentials: the user information ("user:secret@") of every
// URL in a parameter (an address, a configuration, an error text) is taken out, as the log does.
ReportParams WithoutUrlCredentials(const ReportParams& params) {
  ReportParams out;
  for (const auto& [key, value] : params) out.emplace_hint(out.end(), key, HideUrlCredentials(value));
  return out;
}

}  // namespace

// ---- ReportWorker ----

ReportWorker::ReportWorker() { threads_.emplace_back([this] { Run(); }); }

ReportWorker::~ReportWorker() {
  if (StopAndJoin()) {
    // Destroyed on its own thread: it cannot wait for itself; the thread ends with its last task.
    for (auto& t : threads_) {
      if (t.joinable()) t.detach();
    }
  }
}

void ReportWorker::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  not_empty_.notify_one();
}

void ReportWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    not_empty_.wait(lock, [this] { return !tasks_.empty() || stop_.load(); });
    if (tasks_.empty()) break;  // stopping, and nothing left to deliver
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    if (tasks_.empty()) drained_.notify_all();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

std::error_code ReportWorker::StopAndJoin() {
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() == std::this_thread::get_id()) {
      return std::make_error_code(std::errc::resource_deadlock_would_occur);
    }
  }
  stop_.exchange(true);
  {
    // Taking the lock orders the flag before the worker's next look at it.
    std::lock_guard<std::mutex> lock(mutex_);
  }
  not_empty_.notify_all();
  drained_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  return {};
}

std::error_code ReportWorker::StopAndDelete(std::unique_ptr<ReportWorker>& worker) {
  if (!worker) return {};
  if (auto ec = worker->StopAndJoin()) return ec;
  worker.reset();
  return {};
}

// ---- settings ----

void ApplyCollectorSettings(TallyoConfig& config) {
  envelope::CollectorSettings settings = envelope::ReadCollectorSettings();
  if (!settings.key_error.empty()) {
    QLOG("report collector key error: {}; events are kept until it is fixed", settings.key_error);
  }
  config.collector_host = settings.host;
  config.collector_port = settings.port;
  config.collector_public_key_pem = settings.public_key_pem;
}

// ---- Reporter ----

Reporter& Reporter::Instance() {
  static Reporter instance;
  return instance;
}

Reporter::~Reporter() {
  std::unique_ptr<ReportWorker> worker = TakeWorker();
  ReportWorker::StopAndDelete(worker);
  if (worker) worker.release();  // destroyed on its own thread: left to end with the process
}

void Reporter::Init(const TallyoConfig& config, const ReportParams& given_common, const ParamGetterMap& getters) {
  TallyoClient::InitSDK(config);
  const ReportParams common = WithoutUrlCredentials(given_common);
  common_params_ = common;
  if (&getters != &param_getters_) param_getters_ = getters;
  TallyoClient::set_common_params(common);
  TallyoClient::set_common_param_getters(getters);
  auto fresh = std::make_unique<ReportWorker>();
  std::unique_ptr<ReportWorker> old;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    old = std::move(worker_);
    worker_ = std::move(fresh);
    initialised_ = true;
    // Events raised before the SDK existed (the start-up's first requests) go out first.
    for (auto& [name, params] : early_) {
      worker_->Post([this, name = std::move(name), params = std::move(params)] {
        TallyoClient::Report(name, params, Tallyo::kPriorityNormal);
        direct_mode_.exchange(true);
      });
    }
    early_.clear();
  }
  ReportWorker::StopAndDelete(old);
}

void Reporter::Report(const std::string& name, const ReportParams& given_params) {
  const ReportParams params = WithoutUrlCredentials(given_params);
  if (!direct_mode_.load()) {
    std::unique_lock<std::mutex> lock(worker_mutex_);
    if (worker_) {
      worker_->Post([this, name, params] {
        TallyoClient::Report(name, params, Tallyo::kPriorityNormal);
        direct_mode_.exchange(true);
      });
      return;
    }
    if (!initialised_) {
      if (early_.size() < kEarlyEventLimit) early_.emplace_back(name, params);
      return;
    }
  }
  TallyoClient::Report(name, params, Tallyo::kPriorityNormal);
}

std::unique_ptr<ReportWorker> Reporter::TakeWorker() {
  std::lock_guard<std::mutex> lock(worker_mutex_);
  return std::move(worker_);
}

void Reporter::StopWorker() {
  auto worker = TakeWorker();
  if (auto ec = ReportWorker::StopAndDelete(worker)) {
    QLOG("report: the report worker cannot stop itself: {}", ec.message());
    worker.release();
  }
}

}  // namespace quenlix_report
