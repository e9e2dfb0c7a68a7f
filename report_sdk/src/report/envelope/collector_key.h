// Where events go by default: the collector's address and public key, and the prefix settings that
// override them.
#pragma once

#include <cstdint>
#include <string>

namespace envelope {

// Settings of the prefix (platform::GetSetting).
inline constexpr const char kSettingCollectorHost[] = "report.collector_host";
inline constexpr const char kSettingCollectorPort[] = "report.collector_port";
inline constexpr const char kSettingPublicKeyFile[] = "report.public_key_file";  // a PEM file (host path)

inline constexpr const char kDefaultCollectorHost[] = "report.quenlix.com";
inline constexpr uint16_t kDefaultCollectorPort = 8081;

// The built-in public key of the collector (RSA-2048, PEM, SubjectPublicKeyInfo).
extern const char kDefaultCollectorPublicKey[];

struct CollectorSettings {
  std::string host;
  uint16_t port = kDefaultCollectorPort;
  std::string public_key_pem;  // never empty: the built-in key when no readable file is set
};

// The built-in defaults overridden by the prefix's settings. A port setting outside 1..65535 or a key
// file that cannot be read or holds no public key keeps the default.
CollectorSettings ReadCollectorSettings();

}  // namespace envelope
