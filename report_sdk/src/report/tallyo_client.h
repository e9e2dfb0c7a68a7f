// The reporting SDK's public face: start it, give it the parameters every event carries, hand it
// events, read the device id, stop it.
#pragma once

#include <cstdint>
#include <string>

#include "report/tallyo_types.h"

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
