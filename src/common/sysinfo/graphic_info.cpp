/*
 * Reads the graphics facts that other processes cached in the registry, and runs the OpenGL
 * checker in a background thread when no demo result is recorded. GraphicInfoDetector loads its
 * facts once at construction and hands out copies under its mutex. GetOpenglDemoResult starts the
 * check at most once per process through a once flag. The detached thread records the exit code in
 * the registry and signals the shared DemoCheck state, which the testing wait reads.
 */
#include "common/sysinfo/graphic_info.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/ascii.h"
#include "base/never_destroyed.h"
#include "common/log/install_logger.h"
#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "platform/prefix.h"
#include "platform/process_start.h"

using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

namespace {

constexpr const char* kAssistantKey = "QuenlixAssistant.exe";
constexpr const char* kDxdiagKey = "dxdiag.exe";
constexpr const char* kDemoValue = "OpenglDemoResult";
// The checker is a desktop program; a run that hangs is ended after this.
constexpr uint32_t kCheckerTimeoutMs = 60'000;

std::string CacheKey(const char* program) {
  return MultiInst::Instance().GetEnvKey() + "\\GraphicInfo\\" + program;
}

// The per-user value comes first; an empty one falls back to the machine-wide value under the same
// key.
std::string CachedText(const char* program, const char* name) {
  const std::string key = CacheKey(program);
  std::string v = ReadRegistryString(HKEY_CURRENT_USER, key, name, "");
  if (v.empty()) v = ReadRegistryString(HKEY_LOCAL_MACHINE, key, name, "");
  return v;
}

int64_t CachedNumber(const char* program, const char* name) {
  const std::string key = CacheKey(program);
  int64_t v = ReadRegistryQword(HKEY_CURRENT_USER, key, name, 0);
  // A per-user 0 counts as missing, so the machine-wide number is used instead.
  if (v == 0) v = ReadRegistryQword(HKEY_LOCAL_MACHINE, key, name, 0);
  return v;
}

// State shared with the detached check thread; never destroyed, so that the thread may still run while
// the process exits.
struct DemoCheck {
  std::once_flag once;
  std::mutex mutex;
  std::condition_variable done;
  bool running = false;
};
DemoCheck& Demo() {
  static base::NeverDestroyed<DemoCheck> demo;
  return *demo;
}

// The background check: runs the checker once and records its exit code. A checker that is missing,
// cannot be started or does not end in time records nothing, so that a later run tries again.
void RunOpenglDemoCheck() {
  const std::string env_key = MultiInst::Instance().GetEnvKey();
  // A missing value reads as 1 and lets the check go on; a 0 already recorded ends it before the
  // checker is looked for.
  if (ReadRegistryQword(HKEY_LOCAL_MACHINE, env_key, kDemoValue, 1) == 0) return;
  const std::string folder = MultiInst::Instance().GetModuleVersionDir(kModuleApplication, false);
  const std::string checker = platform::JoinWindowsPath(folder, "opengl_checker.exe");
  auto host = platform::ToHostPath(checker);
  std::error_code ec;
  if (!host || !std::filesystem::is_regular_file(*host, ec)) return;
  platform::StartOptions options;
  options.current_directory = folder;
  platform::StartResult started = platform::StartProgram(checker, "", options);
  if (started.error != platform::kErrorSuccess) {
    QLOG("opengl checker not started: {}", started.error);
    return;
  }
  // A checker still running after 60 seconds is ended with exit code 1, and nothing is recorded.
  if (started.process.Wait(std::chrono::milliseconds(kCheckerTimeoutMs)) != platform::kWaitObject0) {
    started.process.Terminate(1);
    QLOG("opengl checker did not end in time");
    return;
  }
  const auto code = started.process.ExitCode();
  if (!code) return;
  // The exit code is taken as a signed 32-bit number before widening, so an exit code of
  // 0xFFFFFFFF is stored as -1.
  WriteRegistryQword(HKEY_LOCAL_MACHINE, env_key, kDemoValue, static_cast<int64_t>(static_cast<int32_t>(*code)));
}

}  // namespace

GraphicInfoDetector& GraphicInfoDetector::Instance() {
  static base::NeverDestroyed<GraphicInfoDetector> detector(base::kBuiltBy, [] { return GraphicInfoDetector(); });
  return *detector;
}

GraphicInfoDetector::GraphicInfoDetector() { Reload(); }

// All reads happen without the lock and only the move into facts_ is guarded, so a reader sees
// either the old facts or the new ones, never a half-filled set.
void GraphicInfoDetector::Reload() {
  Facts f;
  f.opengl_vendor = CachedText(kAssistantKey, "OpenglVendor");
  f.opengl_renderer = CachedText(kAssistantKey, "OpenglRenderer");
  f.opengl_version = CachedText(kAssistantKey, "OpenglVersion");
  f.graphics_vendor = ClassifyGpuVendor(f.opengl_vendor, f.opengl_renderer);
  f.opengl_driver_version = CachedText(kDxdiagKey, "OpenglDriverVersion");
  f.opengl_driver_publish_date = CachedText(kDxdiagKey, "OpenglDriverPublishDate");
  f.second_gc_vendor = CachedText(kDxdiagKey, "SecondGCVendor");
  f.second_gc_renderer = CachedText(kDxdiagKey, "SecondGCRenderer");
  f.second_gc_driver_version = CachedText(kDxdiagKey, "SecondGCDriverVersion");
  f.second_gc_driver_publish_date = CachedText(kDxdiagKey, "SecondGCDriverPublishDate");
  const int64_t count = CachedNumber(kDxdiagKey, "GraphicCardCount");
  // A recorded count of 0, or a missing one, is reported as one card.
  f.graphic_card_count = count == 0 ? 1 : count;
  std::lock_guard lock(mutex_);
  facts_ = std::move(f);
}

GraphicInfoDetector::Facts GraphicInfoDetector::facts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

bool IsMicrosoftAdapter(const std::string& text) {
  return base::ToLowerAscii(text).find("microsoft") != std::string::npos;
}

// The checks run in order on the joined text, and all but the last are case-sensitive; a text that
// matches more than one pattern gets the earliest one.
std::string ClassifyGpuVendor(const std::string& vendor, const std::string& renderer) {
  const std::string text = vendor + " " + renderer;
  auto has = [&text](const char* s) { return text.find(s) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  if (IsMicrosoftAdapter(text)) return "Microsoft";
  return "UNKNOWN";
}

int32_t GetOpenglDemoResult() {
  const int64_t v =
      ReadRegistryQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetEnvKey(), kDemoValue, kOpenglDemoNotRecorded);
  // Any recorded value other than -10240 is returned as is, without starting a check.
  if (static_cast<int32_t>(v) != kOpenglDemoNotRecorded) return static_cast<int32_t>(v);
  DemoCheck& demo = Demo();
  std::call_once(demo.once, [&demo] {
    {
      std::lock_guard lock(demo.mutex);
      // running is set before the thread exists, so a wait that starts right after this call
      // cannot see false before the check has ended.
      demo.running = true;
    }
    // Detached: the installer may end while the checker runs; nothing waits for it.
    std::thread([&demo] {
      RunOpenglDemoCheck();
      std::lock_guard lock(demo.mutex);
      demo.running = false;
      demo.done.notify_all();
    }).detach();
  });
  return kOpenglDemoNotRecorded;
}

void WaitForOpenglDemoCheckForTesting() {
  DemoCheck& demo = Demo();
  std::unique_lock lock(demo.mutex);
  // Returns at once when no check was started, and gives up after 120 seconds.
  demo.done.wait_for(lock, std::chrono::seconds(120), [&demo] { return !demo.running; });
}
