#include "report/envelope/collector_key.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/file.h"
#include "platform/prefix.h"

namespace envelope {

const char kDefaultCollectorPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAlsVCZGQgy4fizhgZp0SG\n"
    "1evP1gFaqB/syU17pvGIZIocMqpxYCsL/3BXRofeUksS5d87kcwHLQ8V7m+4XpgJ\n"
    "dTf4KVMNhtdRjxKlj1U9wt5NwPcUXdSRlgOBHEjeJkbMd7AVA2jAjDzZnLtZJhoz\n"
    "vIlJ0qLoS2D8I9aOjCDoW6eFECxnU2DeCnpCwheDN9HOSeUCS3XYSXNXL6cq6S5R\n"
    "jw1mH2Bt38a9/jD1fEl90cz37v+hoXlQG/ZVs0SdWJ5wYB7o/hqCj08ApvLFM4vS\n"
    "V2KZ1H5GGLo08nCQmyJTJqW04hvY/dDTvNPmxE4otBZmndNjzdvPAHyXzvmooyHM\n"
    "wQIDAQAB\n"
    "-----END PUBLIC KEY-----\n"
;

namespace {

bool HoldsPublicKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const bool ok = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

CollectorSettings ReadCollectorSettings() {
  CollectorSettings settings;
  settings.host = platform::GetSetting(kSettingCollectorHost, kDefaultCollectorHost);
  if (settings.host.empty()) settings.host = kDefaultCollectorHost;
  const long long port = platform::GetSettingInt(kSettingCollectorPort, kDefaultCollectorPort);
  settings.port = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : kDefaultCollectorPort;
  settings.public_key_pem = kDefaultCollectorPublicKey;
  if (auto file = platform::GetSetting(kSettingPublicKeyFile); file && !file->empty()) {
    // A host path ("/...") as it stands, a Windows path through the prefix.
    std::filesystem::path path = *file;
    if ((*file)[0] != '/') {
      auto host = platform::ToHostPath(*file);
      path = host ? *host : std::filesystem::path();
    }
    // A PEM public key is under a kilobyte or two; the read never waits on a FIFO at the name.
    constexpr uint64_t kKeyFileLimit = 64 * 1024;
    std::string text;
    std::string why;
    if (platform::ReadHostFile(path, &text, kKeyFileLimit, &why) != platform::ERROR_SUCCESS) {
      settings.key_error = "the collector key file cannot be read: " + *file + (why.empty() ? "" : " (" + why + ")");
    } else if (!HoldsPublicKey(text)) {
      settings.key_error = "the collector key file holds no RSA public key: " + *file;
    }
    // An unusable file leaves a text that is no key (never empty, which would mean the built-in key).
    settings.public_key_pem = settings.key_error.empty() ? text : "no key: " + settings.key_error;
  }
  return settings;
}

}  // namespace envelope
