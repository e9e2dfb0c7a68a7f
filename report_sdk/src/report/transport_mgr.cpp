#include "report/transport_mgr.h"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include "report/net/tcp_uploader.h"
#include "report/request_wire.h"
#include "report/storage.h"
#include "report/tallyo_client.h"
#include "report/utils/log/log.h"
#include "report/utils/tallyoutils.h"

// ---- TallyoRequest ----

std::shared_ptr<TallyoRequest> TallyoRequest::Create(const std::string& event_code, ReportParams params) {
  std::shared_ptr<TallyoRequest> r(new TallyoRequest());
  r->event_code = event_code;
  r->params = std::move(params);
  r->uploader = tallyo_wire::MakeUploader(TallyoClient::config().upload_type);
  r->BuildBody();
  return r;
}

void TallyoRequest::BuildBody() {
  unencodable = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (tallyo_wire::BuildBody(event_code, params, body, unencodable)) return;
  }
  body.clear();
}

bool TallyoRequest::ParseResponse(const std::string& reply) {
  switch (tallyo_wire::JudgeReply(reply)) {
    case tallyo_wire::ReplyVerdict::kAccepted:
      return true;
    case tallyo_wire::ReplyVerdict::kRefused:
      return false;
    case tallyo_wire::ReplyVerdict::kEmpty:
      utils::LogRequest("Reponse_Empty_As_Success", shared_from_this());
      return true;
    case tallyo_wire::ReplyVerdict::kUndecodable:
      // Also a reply over one frame or one that inflates beyond its cap: those limits bound what a
      // collector can make this process hold, and the event went up whole all the same.
      utils::LogRequest("Reponse_Parse_Failed_As_Success", shared_from_this());
      return true;
  }
  return false;
}

void TallyoRequest::Run() {
  auto self = shared_from_this();
  ++report_count;
  auto& transport = TransportMgr::Instance();
  if (body.empty()) {
    utils::LogRequest("Run_Request: [valid]", self);
    transport.PostFailed(self);
    return;
  }
  utils::LogRequest("Run_Request", self);
  std::string reply;
  const auto& config = TallyoClient::config();
  if (!uploader || !tallyo_wire::Upload(*uploader, config.collector_host, config.collector_port, body, reply)) {
    utils::LogRequest("DoRequest_Failed", self);
    transport.PostFailed(self);
    return;
  }
  if (ParseResponse(reply)) {
    transport.PostSucceeded(self);
  } else {
    transport.PostFailed(self);
  }
}

namespace utils {
void LogRequest(const std::string& tag, const std::shared_ptr<TallyoRequest>& request) {
  if (!Tallyo::LogEnabled() || !request) return;
  auto param = [&](const char* key) {
    auto it = request->params.find(key);
    return it == request->params.end() ? std::string() : it->second;
  };
  Tallyo::LogLine(1, "tallyoutils", "utils::LogRequest", __LINE__)
      << tag << ", event_code=" << request->event_code << ", log_id=" << param("log_id")
      << ", event_time=" << param("event_time") << ", report_count=" << request->report_count;
}
}  // namespace utils

// ---- WorkerPool ----

size_t WorkerPool::SizeFor(unsigned h) {
  if (h >= 4) return 4;
  if (h == 3) return 3;
  return 2;
}

size_t WorkerPool::size() {
  static const size_t n = SizeFor(std::thread::hardware_concurrency());
  return n;
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start(size_t count) {
  Stop();
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (started_.load()) return;
  started_.store(true);
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    stop_flag_ = false;
  }
  for (size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        auto task = Take();
        if (!task || !started_.load()) break;
        task();
      }
    });
  }
}

std::function<void()> WorkerPool::Take() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  cv_.wait(lock, [this] { return stop_flag_ || !queue_.empty(); });
  if (stop_flag_) return {};
  auto task = std::move(queue_.front());
  queue_.pop_front();
  return task;
}

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (!started_.load()) return;
  started_.store(false);
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    stop_flag_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A worker cannot join itself; it ends on its own after this task.
      t.detach();
      continue;
    }
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard<std::mutex> q(queue_mutex_);
  queue_.clear();
  utils::IniStore::Instance().FlushCounters();
}

// ---- TransportMgr ----

TransportMgr& TransportMgr::Instance() {
  static TransportMgr instance;
  return instance;
}

TransportMgr::TransportMgr() : upload_control_(std::make_shared<UploadControl>()) {}

TransportMgr::~TransportMgr() {
  // At process exit other objects of the SDK may already be gone: settle what is left with the store
  // alone, without rebuilding or sending anything.
  teardown_.store(true);
  Stop();
}

void TransportMgr::Start() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (running_.load() || stopped_.load()) return;
  running_.store(true);
  upload_control_->SetRunning(true);
  run_thread_ = std::thread([this] { Run(); });
  pool_.Start(WorkerPool::size());
  // Events reported meanwhile wait in the pending list, so the wait can end before the store is open
  // (a store held by another process for that long).
  std::unique_lock<std::mutex> started_lock(done_mutex_);
  done_cv_.wait_for(started_lock, std::chrono::seconds(30), [this] { return started_.load(); });
}

void TransportMgr::AppendPending(std::shared_ptr<TallyoRequest> request) {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_.push_back(std::move(request));
  }
  // Recorded in the store at once rather than at the next pass: a crash loses as little as possible.
  Wake();
}

void TransportMgr::InitDB() {
  const auto& config = TallyoClient::config();
  if (config.enable_storage != 0) {
    auto storage = std::make_shared<RequestStorage>();
    if (storage->Init(config.db_path, config)) {
      storage_ = std::move(storage);
    } else {
      TLOG(3) << "Storage init failed";
    }
  }
  {
    std::lock_guard<std::mutex> lock(done_mutex_);
    started_.store(true);
  }
  done_cv_.notify_all();
}

void TransportMgr::Run() {
  InitDB();
  // The event counter is counted in shared memory by the reporting threads; its ini file is kept
  // ahead of them, and brought to the exact value once they pause, here, off their path, at most
  // every 300 ms.
  auto last_counter_flush = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(task_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();

    if (running_.load()) {
      MovePendingToQueue();
      LoadStoredRequests();
    }
    while (!teardown_.load() && !queue_.empty() && in_flight_.size() < WorkerPool::size()) {
      auto r = queue_.front();
      queue_.pop_front();
      in_flight_.push_back(r);
      Dispatch(r);
    }
    if (const auto now = std::chrono::steady_clock::now(); now - last_counter_flush >= std::chrono::milliseconds(300)) {
      utils::IniStore::Instance().KeepCountersAhead();
      last_counter_flush = now;
    }
    if (running_.load()) {
      // The pass repeats every 300 ms, and at once when an event is reported, when an upload has
      // finished (its result is settled and its worker place is free) or when the transport stops.
      std::unique_lock<std::mutex> lock(done_mutex_);
      wake_cv_.wait_for(lock, std::chrono::milliseconds(300), [this] { return !running_.load() || wake_; });
      wake_ = false;
    } else {
      MovePendingToQueue();
      if ((queue_.empty() || teardown_.load()) && in_flight_.empty()) {
        std::lock_guard<std::mutex> lock(done_mutex_);
        done_ = true;
        done_cv_.notify_all();
        break;
      }
      // Stopping: wait for the next result rather than spinning.
      std::unique_lock<std::mutex> lock(done_mutex_);
      wake_cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return wake_; });
      wake_ = false;
    }
    if (exiting_.load()) break;
  }
  // Events reported too late for this run wait in the store for the next one.
  std::vector<std::shared_ptr<TallyoRequest>> late;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    late.swap(pending_);
  }
  if (storage_) {
    for (auto& r : late) {
      int64_t id = 0;
      storage_->RecordRequest(r, 0, id);
    }
    // Queued ones never left this process: return them to the store at once, so that a process
    // that shares the store does not have to wait for this one's successor.
    for (auto& r : queue_) {
      if (r->id != 0) storage_->UpdateFailedRequest(r);
    }
  }
  queue_.clear();
}

void TransportMgr::MovePendingToQueue() {
  std::vector<std::shared_ptr<TallyoRequest>> taken;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    taken.swap(pending_);
  }
  for (auto& r : taken) {
    if (storage_) {
      int64_t id = 0;
      r->id = storage_->RecordRequest(r, 1, id) ? id : 0;
    }
    queue_.push_back(std::move(r));
  }
}

void TransportMgr::LoadStoredRequests() {
  if (!storage_) return;
  auto now = std::chrono::steady_clock::now();
  if (!have_loaded_) {
    have_loaded_ = true;
    last_load_ = now;
    return;
  }
  if (now - last_load_ < std::chrono::seconds(5)) return;
  last_load_ = now;
  size_t free_places = WorkerPool::size() - std::min(WorkerPool::size(), in_flight_.size());
  if (queue_.size() >= free_places) return;
  std::vector<std::shared_ptr<TallyoRequest>> loaded;
  storage_->LoadPendingRequests(loaded);
  for (auto& r : loaded) queue_.push_back(std::move(r));
}

void TransportMgr::Dispatch(const std::shared_ptr<TallyoRequest>& request) {
  pool_.Post([request] { request->Run(); });
}

void TransportMgr::PostSucceeded(const std::shared_ptr<TallyoRequest>& request) {
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    tasks_.push_back([this, request] { OnRequestSucceeded(request); });
  }
  Wake();
}

void TransportMgr::PostFailed(const std::shared_ptr<TallyoRequest>& request) {
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    tasks_.push_back([this, request] { OnRequestFailed(request); });
  }
  Wake();
}

void TransportMgr::Wake() {
  {
    std::lock_guard<std::mutex> lock(done_mutex_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void TransportMgr::RemoveInFlight(const std::shared_ptr<TallyoRequest>& request) {
  in_flight_.remove(request);
}

void TransportMgr::OnRequestSucceeded(const std::shared_ptr<TallyoRequest>& request) {
  if (storage_ && request->id != 0) storage_->DeleteRequest(request->id);
  RemoveInFlight(request);
  utils::LogRequest("Request_Succeed", request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<TallyoRequest>& request) {
  request->params["report_count"] = std::to_string(request->report_count);
  if (teardown_.load()) {
    RemoveInFlight(request);
    if (storage_ && request->id != 0) storage_->UpdateFailedRequest(request);
    return;
  }
  request->BuildBody();
  if (request->unencodable) {
    // No retry can send it (the longer count made it outgrow one frame): kept, it would be tried
    // without end.
    RemoveInFlight(request);
    if (storage_ && request->id != 0) storage_->DeleteRequest(request->id);
    TLOG(3) << "Request_Dropped: it can never be encoded. event_code: " << request->event_code;
    utils::LogRequest("Request_Dropped", request);
    return;
  }
  if (request->report_count < 3 && running_.load()) {
    if (storage_ && request->id != 0) storage_->UpdateRequest(request);
    Dispatch(request);
  } else {
    RemoveInFlight(request);
    if (storage_ && request->id != 0) storage_->UpdateFailedRequest(request);
  }
  utils::LogRequest("Request_Failed", request);
}

void TransportMgr::Stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (stopped_.load()) return;
  if (run_thread_.joinable() && run_thread_.get_id() == std::this_thread::get_id()) {
    TLOG(3) << "Stop refused on the run thread: resource deadlock would occur";
    return;
  }
  running_.store(false);
  upload_control_->SetRunning(false);
  if (teardown_.load()) upload_control_->CancelAll();
  wake_cv_.notify_all();
  if (run_thread_.joinable()) {
    std::unique_lock<std::mutex> done_lock(done_mutex_);
    done_cv_.wait_for(done_lock, std::chrono::milliseconds(std::max(0, TallyoClient::config().stop_wait_ms)),
                      [this] { return done_; });
  }
  exiting_.store(true);
  wake_cv_.notify_all();
  // Uploads still running give up now, so the workers return at once.
  upload_control_->CancelAll();
  if (run_thread_.joinable()) run_thread_.join();
  pool_.Stop();
  // The results of the last uploads came in after the run loop ended: settle them with the store
  // alone, so that a delivered event is not sent again by the next run and a failed one waits in the
  // store at once. Nothing else touches the store any more.
  teardown_.store(true);
  std::vector<std::function<void()>> last;
  {
    std::lock_guard<std::mutex> task_lock(task_mutex_);
    last.swap(tasks_);
  }
  for (auto& t : last) t();
  stopped_.store(true);
}
