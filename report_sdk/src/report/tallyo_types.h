// The types the SDK's client, its transport, its event store and its request wire share: an event's
// parameters, the per-event getters, the request priority and the SDK's configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "report/envelope/collector_key.h"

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

  // Where the events go (the prefix's settings override the built-in values, see
  // envelope::ReadCollectorSettings). The host is resolved over IPv4; an empty public key keeps the
  // built-in one.
  std::string collector_host = envelope::kDefaultCollectorHost;
  uint16_t collector_port = envelope::kDefaultCollectorPort;
  std::string collector_public_key_pem;
};
