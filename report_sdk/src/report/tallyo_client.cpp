/*
 * Holds the process-wide reporting state (configuration, common parameters, parameter getters and
 * an event counter) and turns a report call into a queued request. InitSDK fixes the
 * configuration, sets up the envelope and starts the transport. PrepareParams merges the caller's
 * and the common parameters and adds the fixed fields. Report builds the request from them and
 * hands it to the transport's pending queue, and UninitSDK stops the transport.
 */
#include "report/tallyo_client.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "base/never_destroyed.h"
#include "platform/prefix.h"
#include "report/device_id.h"
#include "report/envelope/envelope.h"
#include "report/transport_mgr.h"
#include "report/utils/log/log.h"
#include "report/utils/tallyoutils.h"

namespace {

// One instance serves every call in this file; seq is atomic so that reports from several threads
// each get a distinct number.
struct ClientState {
  TallyoConfig config;
  ReportParams common;
  ParamGetterMap getters;
  std::atomic<int64_t> seq{0};
  std::atomic<bool> uninit{false};
};

ClientState& State() {
  static base::NeverDestroyed<ClientState> state;  // read by reports until the process ends
  return *state;
}

// Random UUID text from 16 random bytes, with the version nibble set to 4 and the top variant bits
// to 10, printed as upper-case hex in 8-4-4-4-12 groups, which is 36 characters and fits buf.
// Returns empty when the random source fails.
std::string NewLogId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant
  // The first three groups are read big-endian, so bytes 12 34 56 78 give 12345678.
  unsigned long d1 = (unsigned long)b[0] << 24 | (unsigned long)b[1] << 16 | (unsigned long)b[2] << 8 | b[3];
  unsigned short d2 = static_cast<unsigned short>(b[4] << 8 | b[5]);
  unsigned short d3 = static_cast<unsigned short>(b[6] << 8 | b[7]);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX", d1, d2, d3,
                b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

}  // namespace

// The app key events are reported under while the debug switch is on.
static std::string DebugAppKey() { return platform::GetSetting("report.debug_app_key", "QLZPXS7U9ORR4LKO"); }

void TallyoClient::InitSDK(const TallyoConfig& config) {
  ClientState& s = State();
  // A caller may pass config() itself back; the copy is skipped then.
  if (&config != &s.config) s.config = config;
  // With debug on, the app key becomes the setting's value, or its default. With debug off, the
  // SDK log is switched off.
  if (s.config.debug) {
    s.config.app_key = DebugAppKey();
  } else {
    Tallyo::SetLogOff();
  }
  // An empty PEM leaves the envelope's collector key unchanged.
  if (!s.config.collector_public_key_pem.empty()) envelope::SetCollectorPublicKey(s.config.collector_public_key_pem);
  envelope::SetLogHook([](int level, const char* text) { TLOG(level) << text; });
  utils::GetTallyoIniPath();
  utils::GetQzIniPath();
  TransportMgr::Instance().Start();
  TLOG(1) << "sdk init debug:" << (s.config.debug ? "true" : "false") << ", db path:" << s.config.db_path;
}

void TallyoClient::UninitSDK() { TransportMgr::Instance().Stop(); }

void TallyoClient::set_common_params(const ReportParams& params) {
  ClientState& s = State();
  // Values are made UTF-8 before they are kept, and keys are kept as given. A3 gets the device id
  // only when no caller has set it.
  for (const auto& [k, v] : params) s.common[k] = utils::EnsureUtf8(v);
  if (s.common.find("A3") == s.common.end()) s.common["A3"] = TallyoDeviceId();
  TLOG(1) << "Live Debug Device Id: " << s.common["A3"];
}

const ReportParams& TallyoClient::common_params() { return State().common; }

void TallyoClient::set_common_param_getters(const ParamGetterMap& getters) {
  ClientState& s = State();
  if (&getters != &s.getters) s.getters = getters;
}

const ParamGetterMap& TallyoClient::common_param_getters() { return State().getters; }

const TallyoConfig& TallyoClient::config() { return State().config; }

const std::string& TallyoClient::TallyoDeviceId() { return GetSeqDeviceIdHex(); }

// Fields assigned after the two merges overwrite any caller or common value under the same key.
// Getter values come last and overwrite even those, and a getter with an empty function is
// skipped.
ReportParams TallyoClient::PrepareParams(const std::string& event_code, const ReportParams& params,
                                         int64_t event_time_ms) {
  ClientState& s = State();
  ReportParams out;
  utils::MergeParams(out, params, true);
  utils::MergeParams(out, s.common, false);
  std::string time_text = std::to_string(event_time_ms);
  out["event_time"] = time_text;
  out["event_code"] = event_code;
  // fetch_add returns the old value, so the first event of a process gets seq 0, the next 1.
  out["seq"] = std::to_string(s.seq.fetch_add(1));
  out["log_version"] = "1.1.2.3";
  out["log_id"] = NewLogId();
  out["report_count"] = "0";
  out["platform"] = "win";
  out["A3"] = TallyoDeviceId();
  out["A34"] = time_text;
  out["A99"] = "Y";
  out["A100"] = utils::NextLogId();
  // A50 copies A3, which was just set to the device id.
  out["A50"] = out["A3"];
  out["A67"] = utils::GetExeFileName();
  out["A88"] = utils::GetSeqTime();
  for (const auto& [key, getter] : s.getters) {
    if (getter) out[key] = utils::EnsureUtf8(getter());
  }
  return out;
}

void TallyoClient::Report(const std::string& event_code, const ReportParams& params,
                          Tallyo::RequestPriority priority) {
  // Milliseconds since the Unix epoch, used both as the event_time parameter and as the request's
  // event_time.
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (event_code.empty()) {  // never sendable: not kept
    TLOG(3) << "MakeTallyoRequest FAILED. event_code: " << event_code;
    return;
  }
  ReportParams prepared = PrepareParams(event_code, params, now);
  auto request = TallyoRequest::Create(event_code, std::move(prepared));
  if (request->unencodable) {
    // No attempt can ever encode it (a request over one frame): only valid requests are queued.
    TLOG(3) << "MakeTallyoRequest FAILED, dropped: it can never be encoded. event_code: " << event_code;
    return;
  }
  // A body that cannot be built now (no random bytes, a key that cannot wrap) is built again before each
  // attempt: the event is stored all the same and stays stored until it is delivered.
  if (request->body.empty()) {
    TLOG(3) << "MakeTallyoRequest FAILED. event_code: " << event_code;
  }
  // Create does not take priority or time, so they are set here before the transport receives the
  // request.
  request->priority = priority;
  request->event_time = now;
  // The shared pointer is moved into the transport's pending queue, and request is null
  // afterwards.
  TransportMgr::Instance().AppendPending(std::move(request));
}
