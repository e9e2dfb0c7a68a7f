#include "download/slicedl/curl_common.h"

#include <mutex>

#include "platform/prefix.h"

namespace slicedl {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ApplyTransportSecurity(CURL* curl, const Options* options, const char* name) {
  CURLcode rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https")) != CURLE_OK)
    Verbose(options, "curl_easy_setopt(%s, CURLOPT_PROTOCOLS_STR, \"http,https\") failed, return: %ld.\n", name,
            static_cast<long>(rc));
  if ((rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")) != CURLE_OK)
    Verbose(options, "curl_easy_setopt(%s, CURLOPT_REDIR_PROTOCOLS_STR, \"http,https\") failed, return: %ld.\n", name,
            static_cast<long>(rc));
  if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L)) != CURLE_OK)
    Verbose(options, "curl_easy_setopt(%s, CURLOPT_SSL_VERIFYPEER, 1L) failed, return: %ld.\n", name,
            static_cast<long>(rc));
  if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L)) != CURLE_OK)
    Verbose(options, "curl_easy_setopt(%s, CURLOPT_SSL_VERIFYHOST, 2L) failed, return: %ld.\n", name,
            static_cast<long>(rc));
  if (auto ca = platform::GetSetting("https.ca_file"); ca && !ca->empty()) {
    if ((rc = curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str())) != CURLE_OK)
      Verbose(options, "curl_easy_setopt(%s, CURLOPT_CAINFO, %s) failed, return: %ld.\n", name, ca->c_str(),
              static_cast<long>(rc));
  }
}

curl_slist* MakeHeaderList(const Options* options) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : options->extra_headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) break;
    list = next;
  }
  return list;
}

}  // namespace slicedl
