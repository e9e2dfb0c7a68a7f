// The reporting SDK's public face: start it, give it the parameters every event carries, hand it
// events, read the device id, stop it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// One event's parameters (UTF-8 keys and values, ordered by byte comparison of the keys).
using ReportParams = std::map<std::string, std::string>;
// Getters evaluated again for every event; each returns the value of its key.
using ParamGetterMap = std::map<std::string, std::function<std::string()>>;

namespace Tallyo {
enum RequestPriority : int32_t {
  kPriorityNormal = 0,
};
}  // namespace Tallyo

struct TallyoConfig {
  std::string app_key;          // names the event database, the store mutex and the ini files
  int32_t upload_type = 1;      // 1: TCP uploader; other values: HTTP uploader (sends nothing)
  std::string reserved1;        // copied, not used
  std::string reserved2;        // copied, not used
  std::string reserved3;        // copied, not used
  bool debug = false;           // debug app key and the SDK's own log
  std::string db_path;          // Windows folder of the event database; empty: the default folder
  int32_t enable_storage = 1;   // 0: events live in memory only
  int32_t stop_wait_ms = 1000;  // longest wait of the transport stop for requests in flight

  // Where the events go. The host is resolved over IPv4; an empty public key selects the built-in one.
  std::string collector_host = "report.quenlix.com";
  uint16_t collector_port = 8081;
  std::string collector_public_key_pem;
};

class TallyoClient {
 public:
  static void InitSDK(const TallyoConfig& config);
  static void UninitSDK();

  static void set_common_params(const ReportParams& params);
  static const ReportParams& common_params();
  static void set_common_param_getters(const ParamGetterMap& getters);
  static const ParamGetterMap& common_param_getters();

  // Prepares the event on the calling thread and queues it; never waits for an upload.
  static void Report(const std::string& event_code, const ReportParams& params,
                     Tallyo::RequestPriority priority);

  static const TallyoConfig& config();

  // 32 lower-case hexadecimal characters; made once per process (shared by the running processes of
  // one executable). May be called before InitSDK.
  static const std::string& TallyoDeviceId();

 protected:
  static ReportParams PrepareParams(const std::string& event_code, const ReportParams& params,
                                    int64_t event_time_ms);
};
