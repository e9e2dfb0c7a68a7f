/*
 * Passes install messages that arrive over IPC on to an IInstallNotify front end. InitIpc stores
 * the front end as a weak target and, once per process, registers handlers for four message ids.
 * Each handler parses the packet with a strict from_json reader and calls the target. A
 * download-only run also registers one responder for the stop-download query. Parse failures are
 * logged and make a handler return false.
 */
#include "tool/install_notify.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/log/install_logger.h"
#include "common/log/log_excerpt.h"
#include "ipc/ipc_manager.h"
#include "config/global_config.h"

using nlohmann::json;

namespace {

constexpr int32_t kMsgAppInstallState = 50001;
constexpr int32_t kMsgInstallCtrl = 50002;
constexpr int32_t kMsgInstallerParams = 50004;
constexpr int32_t kMsgCheckEnvironment = 50005;
// Registered with the bus's responder rather than its handler, despite sharing its number with
// kMsgAppInstallState.
constexpr int32_t kQueryStopDownload = 50001;

// Raises type_error 302 with the value attached, so every refusal is a json::exception that the
// handlers already catch.
[[noreturn]] void ThrowType(const json& value, const std::string& what) {
  throw json::type_error::create(302, what + std::string(value.type_name()), &value);
}

// Any JSON number that fits T, a floating value truncated toward zero (1.9 is 1, -0.5 is 0); a value
// that is not finite or does not fit is refused, so that nothing wraps. Booleans are not numbers.
template <typename T>
T IntegralNumber(const json& value) {
  if (!value.is_number()) ThrowType(value, "type must be number, but is ");
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    // For int32_t, 3000000000 arrives as unsigned and is refused here. For uint64_t, -1 arrives as
    // signed and is refused in the next branch.
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      ThrowType(value, "number out of range, type is ");
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0 && !std::numeric_limits<T>::is_signed) ThrowType(value, "number out of range, type is ");
    if (std::numeric_limits<T>::is_signed &&
        (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
         v > static_cast<int64_t>(std::numeric_limits<T>::max()))) {
      ThrowType(value, "number out of range, type is ");
    }
    return static_cast<T>(v);
  }
  const double d = std::trunc(value.get<double>());
  // The bounds as exact powers of two: [-2^31, 2^31) for int32_t, [0, 2^64) for uint64_t. The largest
  // value of T itself may not be a double (2^64 - 1 rounds up to 2^64, which does not fit).
  const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double lower = std::numeric_limits<T>::is_signed ? -upper : 0.0;
  if (!std::isfinite(d) || d < lower || d >= upper) ThrowType(value, "number out of range, type is ");
  return static_cast<T>(d);
}

std::string String(const json& value) {
  if (!value.is_string()) ThrowType(value, "type must be string, but is ");
  return value.get<std::string>();
}

bool Boolean(const json& value) {
  if (!value.is_boolean()) ThrowType(value, "type must be boolean, but is ");
  return value.get<bool>();
}

// A peer's message as the log shows it: the JSON text, bounded.
std::string PeerTextForLog(const json& data) {
  // The replace handler prints invalid UTF-8 as replacement characters instead of throwing while
  // logging.
  return LogExcerpt(data.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The front end the registered handlers forward to.
std::mutex g_target_mutex;
// Weak, so the registry does not keep the front end alive. Once the front end is gone, forwarded
// messages are dropped and the handler returns false.
std::weak_ptr<IInstallNotify> g_target;

std::shared_ptr<IInstallNotify> Target() {
  std::lock_guard lock(g_target_mutex);
  return g_target.lock();
}

// Registration happens once per process; later InitIpc calls only replace the target.
std::once_flag g_handlers_once;
std::once_flag g_responder_once;

}  // namespace

// Writes into r directly, so a throw leaves it partly filled; callers pass a fresh local and drop
// it on failure. Absent optional keys leave their members untouched.
void from_json(const json& j, InstallCtrl& r) {
  r.code = IntegralNumber<int32_t>(j.at("code"));
  if (j.contains("app_id")) r.app_id = String(j.at("app_id"));
  if (j.contains("source")) r.source = String(j.at("source"));
}

void from_json(const json& j, InstallerAppInstallState& r) {
  r.app_id = String(j.at("app_id"));
  r.state = String(j.at("state"));
  r.progress = String(j.at("progress"));
  r.completed_size = String(j.at("completed_size"));
  r.total_size = String(j.at("total_size"));
  r.download_speed = String(j.at("download_speed"));
  r.is_installing_engine = Boolean(j.at("is_installing_engine"));
  if (j.contains("app_type")) r.app_type = IntegralNumber<int32_t>(j.at("app_type"));
  if (j.contains("engine_name")) r.engine_name = String(j.at("engine_name"));
}

void from_json(const json& j, InstallerParams& r) {
  r.app_id = String(j.at("app_id"));
  r.pseudo_protocol = String(j.at("pseudo_protocol"));
  if (j.contains("show")) r.show = Boolean(j.at("show"));
}

void from_json(const json& j, CheckEnvironmentResultMessage& r) {
  r.result = IntegralNumber<int32_t>(j.at("result"));
  if (j.contains("msg")) r.msg = String(j.at("msg"));
}

// Never throws. A non-object, a missing channel_id, or one that is not an integral number fitting
// uint64_t, gives no value.
std::optional<uint64_t> ReadQueryStopDownloadChannel(const json& j) {
  try {
    if (!j.is_object() || !j.contains("channel_id")) return std::nullopt;
    return IntegralNumber<uint64_t>(j.at("channel_id"));
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::atomic<int64_t>& LastEnvCheckRunningTime() {
  // Steady-clock nanoseconds of the last result-1 report; 0 until one arrives.
  static std::atomic<int64_t> value{0};
  return value;
}

// Each message handler returns false only when the data cannot be read.
bool HandleAppInstallStateMsg(IInstallNotify& notify, const json& data) {
  InstallerAppInstallState state;
  try {
    from_json(data, state);
  } catch (const json::exception& e) {
    QLOG("Json parse error, please check InstallerAppInstallState, {}", LogExcerpt(e.what()));
    return false;
  }
  notify.PostAppInstallCtrl(state);
  return true;
}

bool HandleInstallCtrlMsg(IInstallNotify& notify, const json& data) {
  InstallCtrl ctrl;
  try {
    from_json(data, ctrl);
  } catch (const json::exception& e) {
    QLOG("Json parse error, please check InstallCtrl, {}", LogExcerpt(e.what()));
    return false;
  }
  notify.OnUserInstallCtrl(ctrl);
  return true;
}

bool HandleInstallerParamsMsg(IInstallNotify& notify, const json& data) {
  QLOG("InstallParamsChange: {}", PeerTextForLog(data));
  InstallerParams params;
  try {
    from_json(data, params);
  } catch (const json::exception& e) {
    QLOG("Json parse error, please check InstallerParams, {}", LogExcerpt(e.what()));
    return false;
  }
  notify.OnInstallerParams(params);
  return true;
}

bool HandleCheckEnvironmentMsg(IInstallNotify& notify, const json& data) {
  QLOG("check envrionment: {}", PeerTextForLog(data));
  CheckEnvironmentResultMessage message;
  try {
    from_json(data, message);
  } catch (const json::exception& e) {
    QLOG("Json parse error, please check CheckEnvironmentResultMessage, {}", LogExcerpt(e.what()));
    return false;
  }
  InstallStateCtrl ctrl;
  // Result 1 only stamps the time and posts nothing. Results 2, 3 and 4 post cancelled, done and
  // failed, the last with the peer's msg when present. Any other value is ignored but still counts
  // as handled.
  switch (message.result) {
    case 1:
      LastEnvCheckRunningTime().store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
      return true;
    case 2:
      ctrl.state = static_cast<int32_t>(InstallStateCode::EnvCheckCancelled);
      break;
    case 3:
      ctrl.state = static_cast<int32_t>(InstallStateCode::EnvCheckDone);
      break;
    case 4:
      ctrl.state = static_cast<int32_t>(InstallStateCode::EnvCheckFailed);
      if (message.msg) ctrl.message = message.msg;
      break;
    default:
      return true;
  }
  notify.PostInstallCtrl(ctrl);
  return true;
}

json HandleChannelQueryMsg(IInstallNotify& notify, const json& data) {
  const GConfig& config = GetGConfig();
  const auto channel = ReadQueryStopDownloadChannel(data);
  // Acts only when both the query and the configuration carry a channel id and the two are equal.
  // Either way, the reply is JSON null.
  if (channel && config.install_config.channel_id && *channel == *config.install_config.channel_id) {
    InstallCtrl ctrl;
    ctrl.code = 2;
    ctrl.app_id = config.install_config.app_id.value_or("");
    // app_id comes from the configured app id, or is empty; source comes from config.sdk_product.
    ctrl.source = config.sdk_product;
    notify.OnUserInstallCtrl(ctrl);
  }
  return json(nullptr);
}

void IInstallNotify::InitIpc(const std::shared_ptr<IInstallNotify>& front_end) {
  {
    std::lock_guard lock(g_target_mutex);
    // Set before registration, so a message handled right after the first registration already
    // finds the target.
    g_target = front_end;
  }
  auto& bus = ipc::IpcManager::Instance();
  std::call_once(g_handlers_once, [&bus] {
    auto forward = [](bool (*handler)(IInstallNotify&, const json&)) {
      return [handler](ipc::IpcPacketPtr packet) -> bool {
        auto target = Target();
        // A null packet, or a front end that is gone, makes the message count as unhandled.
        if (!target || !packet) return false;
        return handler(*target, packet->data);
      };
    };
    bus.handler()->Register({kMsgAppInstallState, forward(&HandleAppInstallStateMsg)});
    bus.handler()->Register({kMsgInstallCtrl, forward(&HandleInstallCtrlMsg)});
    bus.handler()->Register({kMsgInstallerParams, forward(&HandleInstallerParamsMsg)});
    bus.handler()->Register({kMsgCheckEnvironment, forward(&HandleCheckEnvironmentMsg)});
  });
  // Only a download-only run answers the stop query.
  if (GetGConfig().install_action == 1) {
    std::call_once(g_responder_once, [&bus] {
      bus.responder()->Register({kQueryStopDownload, [](const json& data) -> json {
                                   auto target = Target();
                                   // Without a front end, the query still gets a JSON null reply.
                                   if (!target) return json(nullptr);
                                   return HandleChannelQueryMsg(*target, data);
                                 }});
    });
  }
}
