#include "install_report/env_status.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/product/multi_inst.h"
#include "common/sysinfo/system_probe.h"
#include "common/sysinfo/system_probe.h"
#include "install_report/install_events.h"
#include "platform/machine.h"

namespace {

std::string Feature(uint32_t feature) {
  return platform::GetMachineSources().processor_feature(feature) != 0 ? "1" : "0";
}

class EnvStatusThread {
 public:
  ~EnvStatusThread() {
    if (thread_.joinable()) thread_.join();
  }
  void StartOnce() {
    std::call_once(once_, [this] {
      thread_ = std::thread([this] {
        EnvStatusThreadProc();
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        cv_.notify_all();
      });
    });
  }
  bool Join(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return true;
    if (!cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [this] { return done_; })) return false;
    lock.unlock();
    thread_.join();
    return true;
  }

 private:
  std::once_flag once_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

EnvStatusThread& Thread() {
  static EnvStatusThread t;
  return t;
}

}  // namespace

void ReportEnvStatus(const std::string& source) {
  const int hyperv = IsHyperVRunning();
  const std::string vt_state = Feature(platform::kPfVirtFirmwareEnabled);
  const std::string ept_state = Feature(platform::kPfSecondLevelAddressTranslation);
  const int vt_support = IsVtSupported();
  static std::once_flag vendor_once;
  std::call_once(vendor_once, [] { GetBaseBoardVendor(); });

  ReportParams params;
  params["source"] = source;
  params["hyperv_state"] = std::to_string(hyperv);
  params["vt_state"] = vt_state;
  params["vt_support"] = std::to_string(vt_support);
  params["ept_state"] = ept_state;
  params["base_board_vendor"] = BaseBoardVendor();
  params["exit_code"] = ReadMsSdkDownRet();
  SendReport("env_status", params);
}

void EnvStatusThreadProc() { ReportEnvStatus("QuenlixInstaller.exe"); }

void StartEnvStatusThread() { Thread().StartOnce(); }

bool JoinEnvStatusThread(int timeout_ms) { return Thread().Join(std::chrono::milliseconds(timeout_ms)); }
