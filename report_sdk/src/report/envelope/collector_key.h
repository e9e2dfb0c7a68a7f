// Where events go by default: the collector's address and public key, and the prefix settings that
// override them.
#pragma once

#include <cstdint>
#include <string>

namespace envelope {

// Settings of the prefix (platform::GetSetting).
inline constexpr const char kSettingCollectorHost[] = "report.collector_host";
inline constexpr const char kSettingCollectorPort[] = "report.collector_port";
inline constexpr const char kSettingPublicKeyFile[] = "report.public_key_file";  // a PEM file: a host path ("/...") or a Windows path of the prefix

inline constexpr const char kDefaultCollectorHost[] = "report.quenlix.com";
inline constexpr uint16_t kDefaultCollectorPort = 8081;

// The built-in public key of the collector (RSA-2048, PEM, SubjectPublicKeyInfo).
extern const char kDefaultCollectorPublicKey[];

struct CollectorSettings {
  std::string host;
  uint16_t port = kDefaultCollectorPort;
  // Never empty: the built-in key when no key file is set, else what the file holds.
  std::string public_key_pem;
  // Set when the key file named by the settings cannot be read or holds no RSA public key. The key
  // then holds none either: no request can be sealed (the events stay stored) rather than being sealed
  // with a key that the configured collector cannot open.
  std::string key_error;
};

// The built-in defaults overridden by the prefix's settings. A port setting outside 1..65535 keeps the
// default.
CollectorSettings ReadCollectorSettings();

}  // namespace envelope
