/*
 * Opens the feedback page or a feedback link, and drives the background diagnosis upload.
 * StartDiagnosisUpload, reached through one process-wide DiagnosisUploader, limits starts to one
 * per kDiagnosisInterval. Each accepted start queues a job with its remote and package paths and
 * starts the single worker thread if it is not running. The worker runs jobs one at a time,
 * outside the lock, through the runner; by default that collects, uploads and deletes the package.
 * The remote path is returned at once, even when no job was queued, so callers can put it on the
 * clipboard and in the page URL. Clipboard writing and link opening go through replaceable
 * functions guarded by one mutex.
 */
#include "feedback/feedback.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include "common/clipboard_guard.h"
#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/sysinfo/system_probe.h"
#include "common/url_util.h"
#include "config/global_config.h"
#include "download/http_helpers.h"
#include "feedback/diagnosis.h"
#include "platform/diagnosis_sources.h"
#include "platform/machine.h"
#include "platform/prefix.h"
#include "report/tallyo_client.h"
#include "tool/service_hosts.h"

namespace fs = std::filesystem;

namespace feedback {
namespace {

constexpr char kDefaultFeedbackHost[] = "https://support.halvern.com";
constexpr char kDefaultFeedbackProduct[] = "672451";
constexpr char kDefaultStaticHost[] = "https://static.halvern.com";
constexpr char kAvatarPath[] = "/static/desktop/img/products/def-product-logo.png";
// Stamps count 100-nanosecond ticks (see DiagnosisNow), so this many ticks make one second.
constexpr int64_t kTicksPerSecond = 10'000'000;

std::mutex g_shell_mutex;
ClipboardWriter g_clipboard;  // guarded by g_shell_mutex
LinkOpener g_opener;          // guarded by g_shell_mutex

void OpenLink(const std::string& url) {
  // The opener is copied under the lock and called outside it, so a slow opener never blocks
  // SetFeedbackShell. Without an opener the URL goes to the desktop shell.
  LinkOpener opener;
  {
    std::lock_guard lock(g_shell_mutex);
    opener = g_opener;
  }
  if (opener) {
    opener(url);
  } else {
    ShellExecuteAndWait(url, "", false, "", platform::kSwShowNormal, 0);
  }
}

}  // namespace

int64_t DiagnosisNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds since the epoch divided by 100; for example, 1.5 s after the epoch gives
  // 15,000,000.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
}

std::string MakeDiagnosisRemotePath(int64_t stamp, std::string_view device_id) {
  // The date folders are the local calendar day of the stamp as year/month/day, and the file name
  // is the full stamp.
  const std::time_t seconds = static_cast<std::time_t>(stamp / kTicksPerSecond);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[16] = {};
  // 16 bytes hold the ten characters of a four-digit-year date plus the terminating zero.
  std::strftime(date, sizeof date, "%Y/%m/%d", &local);
  return fmt::format("quenlix/diagnosis/{}/{}/{}.7z", date, device_id, stamp);
}

// The package in the temporary root is named by the same stamp as the remote path, so the two can
// be matched.
std::string MakeDiagnosisPackagePath(int64_t stamp) {
  return platform::JoinWindowsPath(GetTempSubdir(kTempRoot), fmt::format("{}-{}.7z", "QuenlixDiagnosis", stamp));
}

// An empty clock or runner falls back to DiagnosisNow or RunDiagnosisUploadJob.
DiagnosisUploader::DiagnosisUploader(Clock clock, Runner runner)
    : clock_(clock ? std::move(clock) : Clock(DiagnosisNow)),
      runner_(runner ? std::move(runner) : Runner(RunDiagnosisUploadJob)) {}

DiagnosisUploader::~DiagnosisUploader() { Stop(); }

std::string DiagnosisUploader::StartDiagnosisUpload() {
  const int64_t now = clock_();
  const std::string device_id = TallyoClient::TallyoDeviceId();
  std::lock_guard lock(mutex_);
  // A clock set back since the last start gives a negative difference: no start until it has passed
  // the stored time by the interval.
  if ((now - last_start_) / kDiagnosisInterval <= 0 || stop_) return MakeDiagnosisRemotePath(now, device_id);
  last_start_ = now;
  DiagnosisUploadJob job{MakeDiagnosisRemotePath(now, device_id), MakeDiagnosisPackagePath(now)};
  std::string remote = job.remote_path;
  jobs_.push_back(std::move(job));
  // Only the first accepted job starts the worker. After Stop, stop_ refuses new jobs, so the
  // worker never restarts.
  if (!worker_.joinable()) worker_ = std::thread(&DiagnosisUploader::WorkerLoop, this);
  wake_.notify_one();
  return remote;
}

void DiagnosisUploader::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Wakes for a job or for Stop. Stop wins even with jobs queued, and Stop has already cleared
    // those jobs.
    wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) break;
    DiagnosisUploadJob job = std::move(jobs_.front());
    jobs_.pop_front();
    running_job_ = true;
    // The lock is released while the job runs, so StartDiagnosisUpload and WaitIdle are not held
    // up by a long upload.
    lock.unlock();
    runner_(job);
    lock.lock();
    running_job_ = false;
    // running_job_ is cleared before the notification, so WaitIdle reports idle only when the
    // queue is empty and no job runs.
    idle_.notify_all();
  }
  running_job_ = false;
  idle_.notify_all();
}

void DiagnosisUploader::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return stop_ || (jobs_.empty() && !running_job_); });
}

void DiagnosisUploader::Stop() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs_.clear();
    worker = std::move(worker_);
  }
  wake_.notify_all();
  idle_.notify_all();
  // The thread is moved out under the lock and joined outside it, because the worker needs the
  // lock to see stop_. stop_ is checked only between jobs, so the join also waits for a running
  // job to finish.
  if (worker.joinable()) worker.join();
}

DiagnosisUploader& GetDiagnosisUploader() {
  static DiagnosisUploader* uploader = new DiagnosisUploader();  // stopped by the shutdown, never destroyed
  return *uploader;
}

std::string StartDiagnosisUpload() { return GetDiagnosisUploader().StartDiagnosisUpload(); }

void StopDiagnosisJobs() { GetDiagnosisUploader().Stop(); }

void RunDiagnosisUploadJob(const DiagnosisUploadJob& job) {
  CollectDiagnosis(job.package_path, {});
  // The upload is tried even when collection failed; Upload returns early when no package file
  // exists.
  Upload(job.remote_path, job.package_path, "");
  // The package has served its purpose: it is not left to pile up in the temporary folder.
  std::error_code ec;
  if (auto host = platform::ToHostPath(job.package_path)) fs::remove(*host, ec);
}

DiagnosisUploadResult Upload(const std::string& remote_path, const std::string& package_path, std::string /*message*/) {
  DiagnosisUploadResult result;
  const auto host = platform::ToHostPath(package_path);
  std::error_code ec;
  if (!host || !fs::exists(*host, ec) || ec) return result;
  // The URL is the service base, then the upload path, then the remote path appended unchanged.
  const std::string url = ServiceBaseUrl() + kDiagnosisUploadPath + remote_path;
  const HttpResponse response = HttpUploadFileByCurl(url, package_path);
  // A transport error, or any HTTP status of 400 or more, counts as a failure and leaves ok false.
  if (response.http_code >= 400 || response.error_code != 0) {
    QLOG("upload diagnosis fail, error code [{}], http code [{}]", response.error_code, response.http_code);
    return result;
  }
  result.ok = true;
  return result;
}

std::string FormatInstallErrorCode() {
  const RunResult r = GetGConfig().GetResult();
  // For example, error 5 with details 1, 0, 0, 2 gives "code-5-d0-1-d1-0-d2-0-d3-2".
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", r.error_code, r.detail_code_0, r.detail_code_1,
                     r.detail_code_2, r.detail_code_3);
}

std::string FormatDiagnosisText(const std::string& remote_path, const std::string& error_code_text) {
  return fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path, MultiInst::Instance().GetChannelId(),
                     error_code_text);
}

void CopyDiagnosisTextToClipboard(const std::string& remote_path, const std::string& error_code_text) {
  const std::string text = FormatDiagnosisText(remote_path, error_code_text);
  ClipboardWriter clipboard;
  {
    std::lock_guard lock(g_shell_mutex);
    clipboard = g_clipboard;
  }
  try {
    // Both a missing writer and a failed write are raised as clipboard exceptions and caught just
    // below, so both end the same way.
    if (!clipboard) throw base::clipboard::ClipboardException("OpenClipboard fail", 0);
    if (!clipboard(text)) throw base::clipboard::ClipboardException("SetClipboardData fail", 0);
  } catch (const base::clipboard::ClipboardException&) {
    // The user can still write the feedback without it.
  }
}

std::string DisplayAdapterNames() {
  std::set<std::string> names;
  for (const auto& a : platform::ListDisplayAdapters()) names.insert(a.description);
  std::string joined;
  // The sorted, de-duplicated descriptions are joined by ';' and the trailing separator is
  // dropped; no adapters gives an empty string.
  for (const auto& n : names) joined += n + ";";
  if (!joined.empty()) joined.pop_back();
  return joined;
}

std::string BuildFeedbackPageUrl(const std::string& device_id, const std::string& product_id,
                                 const std::string& detail, const std::string& extra,
                                 const std::string& installer_version) {
  const std::string host = platform::GetSetting("feedback.host", kDefaultFeedbackHost);
  const std::string product = platform::GetSetting("feedback.product_id", kDefaultFeedbackProduct);
  const std::string avatar = platform::GetSetting("feedback.static_host", kDefaultStaticHost) + kAvatarPath;
  // The nickname uses the last four characters of the device id, or the whole id when it is
  // shorter.
  const std::string tail = device_id.size() >= 4 ? device_id.substr(device_id.size() - 4) : device_id;
  int vendor = 0;
  std::string brand;
  QueryCpuVendorAndBrand(vendor, brand);
  const platform::MachineSources sources = platform::GetMachineSources();
  // Total memory is sent in whole GiB, truncated by the shift; for example, 17,179,869,184 bytes
  // gives 16. It is 0 when the source is missing or holds no value.
  const uint64_t total = sources.total_physical_bytes ? sources.total_physical_bytes().value_or(0) : 0;
  const std::string client_info = fmt::format("{}|{}|{}", brand, DisplayAdapterNames(), total >> 30);
  const MultiInst& mi = MultiInst::Instance();
  // A non-empty installer version is sent unchanged; otherwise the main version, the application
  // module version and a fixed name are sent.
  const std::string client_version =
      !installer_version.empty()
          ? installer_version
          : fmt::format("{}|{}|{}", mi.GetMainVersion(), mi.GetModuleVersion(kModuleApplication), "Halvern");
  auto or_null = [](const std::string& v) { return v.empty() ? std::string("null") : v; };
  // Empty fields become "null", so the pipe-separated positions stay fixed. The fourth and fifth
  // fields are always "null" and the last is 0.
  const std::string custom_info =
      fmt::format("{}|{}|{}|{}|{}|{}", or_null(product_id), or_null(detail), or_null(extra), "null", "null", 0);
  // Every query value is URL-encoded, and the avatar URL is wrapped in double quotes before
  // encoding.
  return fmt::format("{}/product/{}?nickname={}&avatar={}&openid={}&clientInfo={}&clientVersion={}&osVersion={}&customInfo={}",
                     host, UrlEncode(product), UrlEncode("隐士" + tail), UrlEncode("\"" + avatar + "\""),
                     UrlEncode(device_id), UrlEncode(client_info), UrlEncode(client_version),
                     UrlEncode("windows|" + GetOsVersionString()), UrlEncode(custom_info));
}

void OpenFeedbackLink(const std::string& link, bool with_diagnosis) {
  // The link comes from the maker's services: only an https page is handed to the desktop.
  if (link.starts_with("https://")) {
    OpenLink(link);
  } else if (!link.empty()) {
    QLOG("feedback link refused: not https");
  }
  // The diagnosis starts even when the link was refused or empty.
  if (with_diagnosis) {
    const std::string remote = StartDiagnosisUpload();
    CopyDiagnosisTextToClipboard(remote, FormatInstallErrorCode());
  }
}

void OpenFeedbackPage(bool with_diagnosis) {
  std::string detail;
  // With a diagnosis, the detail field carries the remote path; without one, it carries the
  // install error code text.
  if (with_diagnosis) {
    detail = StartDiagnosisUpload();
    CopyDiagnosisTextToClipboard(detail, FormatInstallErrorCode());
  } else {
    detail = FormatInstallErrorCode();
  }
  // An unset installer version becomes empty, which makes BuildFeedbackPageUrl fall back to the
  // module versions.
  const std::string version = GetGConfig().install_config.version.value_or("");
  OpenLink(BuildFeedbackPageUrl(TallyoClient::TallyoDeviceId(), kFeedbackProductId, detail, "", version));
}

void SetFeedbackShell(ClipboardWriter clipboard, LinkOpener opener) {
  // Either function may be empty. An empty writer makes clipboard copies fail quietly, and an
  // empty opener falls back to the shell.
  std::lock_guard lock(g_shell_mutex);
  g_clipboard = std::move(clipboard);
  g_opener = std::move(opener);
}

}  // namespace feedback
