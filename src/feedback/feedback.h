// The feedback feature: the support link or the product's feedback page opened for the user and, when
// the user agrees, a diagnosis package built and uploaded in the background, with a short text left on
// the clipboard that names the package's remote path, the channel and the run's result.
//
// Diagnosis starts are throttled to one per 60 seconds. Jobs run one after the other on one worker
// thread of the uploader (two collections never share a staging folder); the package is removed once
// its upload has been tried.
//
// The front end gives the feature its clipboard and its opener (`SetFeedbackShell`); without a
// clipboard the text is dropped, without an opener links go to the shell's "open" (xdg-open as the
// desktop user, never as root).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace feedback {

// Settings of the prefix, with built-in defaults:
//   "feedback.host"         the feedback service's base address (https://support.halvern.com)
//   "feedback.product_id"   the product's number on that service (672451)
//   "feedback.static_host"  the host of its static files, which serves the default avatar
//                           (https://static.halvern.com)
// The upload goes to the maker's service hosts (tool/service_hosts.h), test or production by the API
// debug switch.
inline constexpr char kDiagnosisUploadPath[] = "/upload/callback_log?remote_path=";
inline constexpr char kFeedbackProductId[] = "quenlix-install";
inline constexpr int64_t kDiagnosisInterval = 600'000'000;  // 60 s in 100 ns units

struct DiagnosisUploadJob {
  std::string remote_path;
  std::string package_path;  // Windows path
};

struct DiagnosisUploadResult {
  bool ok = false;
  std::string message;
};

// Now in 100 ns units since 1970-01-01 UTC.
int64_t DiagnosisNow();
// "quenlix/diagnosis/<YYYY/MM/DD local>/<device id>/<stamp>.7z"
std::string MakeDiagnosisRemotePath(int64_t stamp, std::string_view device_id);
// "<product temporary folder>\QuenlixDiagnosis-<stamp>.7z"
std::string MakeDiagnosisPackagePath(int64_t stamp);

// Starts diagnosis jobs, at most one per 60 s, and runs them one after the other on its own thread.
class DiagnosisUploader {
 public:
  using Clock = std::function<int64_t()>;
  using Runner = std::function<void(const DiagnosisUploadJob&)>;
  // `clock` (default: the system clock) and `runner` (default: RunDiagnosisUploadJob) are for tests.
  explicit DiagnosisUploader(Clock clock = {}, Runner runner = {});
  ~DiagnosisUploader();  // Stop
  DiagnosisUploader(const DiagnosisUploader&) = delete;
  DiagnosisUploader& operator=(const DiagnosisUploader&) = delete;

  // Returns the remote path of the started job, or, when throttled, a remote path of the current time
  // for which no package is made.
  std::string StartDiagnosisUpload();
  // Waits until every queued job has run (tests).
  void WaitIdle();
  // Drops the jobs not started, lets the running one end, joins the thread.
  void Stop();

 private:
  void WorkerLoop();

  Clock clock_;
  Runner runner_;
  int64_t last_start_ = 0;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<DiagnosisUploadJob> jobs_;  // guarded by mutex_
  bool running_job_ = false;             // guarded by mutex_
  bool stop_ = false;                    // guarded by mutex_
  std::thread worker_;                   // started with the first job, guarded by mutex_
};

// The process's uploader (never destroyed; the shutdown calls StopDiagnosisJobs).
DiagnosisUploader& GetDiagnosisUploader();
std::string StartDiagnosisUpload();
void StopDiagnosisJobs();

// The job: collect, upload, remove the package.
void RunDiagnosisUploadJob(const DiagnosisUploadJob& job);
DiagnosisUploadResult Upload(const std::string& remote_path, const std::string& package_path, std::string message);

// "code-{}-d0-{}-d1-{}-d2-{}-d3-{}" of the run's result.
std::string FormatInstallErrorCode();
// "Diagnosis Path: {}\nChannel Id: {}\n{}"
std::string FormatDiagnosisText(const std::string& remote_path, const std::string& error_code_text);
// Leaves the diagnosis text on the clipboard; failures are dropped.
void CopyDiagnosisTextToClipboard(const std::string& remote_path, const std::string& error_code_text);

// The feedback page's address; every value in it is percent-encoded.
std::string BuildFeedbackPageUrl(const std::string& device_id, const std::string& product_id,
                                 const std::string& detail, const std::string& extra,
                                 const std::string& installer_version);
// Adapter names joined by ";" (duplicates once, in byte order).
std::string DisplayAdapterNames();

// Opens the support link (https only) and, when asked, starts the diagnosis with its clipboard text.
void OpenFeedbackLink(const std::string& link, bool with_diagnosis);
// Opens the product's feedback page, with the diagnosis's remote path as its detail when asked.
void OpenFeedbackPage(bool with_diagnosis);

// What the front end provides: a clipboard (true when the text was taken) and an opener of links.
using ClipboardWriter = std::function<bool(const std::string& text)>;
using LinkOpener = std::function<void(const std::string& url)>;
void SetFeedbackShell(ClipboardWriter clipboard, LinkOpener opener);

}  // namespace feedback
