// The SDK's upload manager and the life cycle of one request.
//
// `TransportMgr` takes the requests that `TallyoClient::Report` queues, records them in the event
// store, hands them to a small pool of upload workers, settles every result on its own run thread,
// reloads stored events that are still unsent, and stops in an orderly way. Every decision and every
// database access happens on the run thread; the workers only upload.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report/tallyo_types.h"

class TallyoUploader;
class UploadControl;
class RequestStorage;

// One event on its way to the collector.
class TallyoRequest : public std::enable_shared_from_this<TallyoRequest> {
 public:
  // Copies the code, takes the parameters, chooses the uploader from the SDK configuration and builds
  // the body (empty when all 3 attempts fail: the request is invalid).
  static std::shared_ptr<TallyoRequest> Create(const std::string& event_code, ReportParams params);

  // Rebuilds `body` from `event_code` and `params` (at most 3 attempts; empty after 3 failures, and
  // `unencodable` set when they failed for a reason that no later attempt can mend: only a missing
  // session key passes).
  void BuildBody();
  // One upload attempt, on a worker thread; hands the outcome to the transport.
  void Run();
  // True when the reply counts as delivered: anything but a decoded refusal (-1). An empty reply and
  // one that cannot be parsed, decrypted, decompressed or read count as delivered, each with its log
  // line: the collector answers so on purpose.
  bool ParseResponse(const std::string& reply);

  int64_t id = 0;
  int64_t event_time = 0;
  uint32_t report_count = 0;
  int32_t priority = 0;
  std::string event_code;
  std::string body;
  // The last BuildBody failed for good: the event can never be sent and is dropped.
  bool unencodable = false;
  ReportParams params;
  std::shared_ptr<TallyoUploader> uploader;

 private:
  TallyoRequest() = default;
};

// A fixed pool of upload threads running posted tasks in order.
class WorkerPool {
 public:
  // 4 with 4 or more hardware threads, 3 with 3, else 2.
  static size_t SizeFor(unsigned hardware_threads);
  static size_t size();

  ~WorkerPool();
  void Start(size_t threads);
  void Post(std::function<void()> task);
  // Joins the workers; tasks still queued are not run.
  void Stop();

 private:
  std::function<void()> Take();
  std::mutex start_mutex_;
  std::mutex queue_mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_flag_ = false;
  std::atomic<bool> started_{false};
  std::vector<std::thread> threads_;
};

class TransportMgr {
 public:
  static TransportMgr& Instance();

  void Start();
  void Stop();

  void PostSucceeded(const std::shared_ptr<TallyoRequest>& request);
  void PostFailed(const std::shared_ptr<TallyoRequest>& request);

  // Appends a prepared request (TallyoClient::Report).
  void AppendPending(std::shared_ptr<TallyoRequest> request);

  bool running() const { return running_.load(); }
  // Shared with every uploader: carries the running state (long or short time-outs) and cancels the
  // uploads in flight when the stop's wait is over.
  const std::shared_ptr<UploadControl>& upload_control() const { return upload_control_; }

  ~TransportMgr();

 private:
  TransportMgr();
  void Run();
  void InitDB();
  void MovePendingToQueue();
  void LoadStoredRequests();
  void Dispatch(const std::shared_ptr<TallyoRequest>& request);
  void OnRequestSucceeded(const std::shared_ptr<TallyoRequest>& request);
  void OnRequestFailed(const std::shared_ptr<TallyoRequest>& request);
  void RemoveInFlight(const std::shared_ptr<TallyoRequest>& request);
  void Wake();

  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> teardown_{false};
  std::mutex lifecycle_mutex_;  // serialises Start and Stop

  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool wake_ = false;  // a result was posted since the last pause
  std::condition_variable wake_cv_;  // wakes the run thread's pause

  std::thread run_thread_;
  std::mutex task_mutex_;
  std::mutex pending_mutex_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::shared_ptr<TallyoRequest>> pending_;
  std::deque<std::shared_ptr<TallyoRequest>> queue_;
  std::list<std::shared_ptr<TallyoRequest>> in_flight_;
  std::shared_ptr<RequestStorage> storage_;
  bool have_loaded_ = false;
  std::chrono::steady_clock::time_point last_load_;

  std::shared_ptr<UploadControl> upload_control_;

  WorkerPool pool_;
};
