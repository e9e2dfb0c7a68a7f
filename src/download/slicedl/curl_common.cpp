/*
 * Gives each downloader transfer the installer's common curl settings plus its own proxy, decides
 * whether a validator may go in If-Range, and builds the list of extra request headers.
 */
#include "download/slicedl/curl_common.h"

namespace slicedl {

void ApplyTransportSecurity(CURL* curl, const Options* options, const char* name) {
  download::ApplyCommonCurlOptions(curl);
  // The common settings turn every proxy off; the downloader's own proxy is set again.
  if (!options->proxy.empty()) {
    if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_PROXY, options->proxy.c_str()); rc != CURLE_OK)
      Verbose(options, "curl_easy_setopt(%s, CURLOPT_PROXY, %s) failed, return: %ld.\n", name,
              options->proxy.c_str(), static_cast<long>(rc));
  }
}

bool UsableForIfRange(const std::string& validator) {
  // rfind at position 0 tests only the prefix, so "W/\"v1\"" is refused while "\"v1\"" passes.
  return !validator.empty() && validator.rfind("W/", 0) != 0;
}

curl_slist* MakeHeaderList(const Options* options) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : options->extra_headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    // When an append fails, the headers added so far are kept and that shorter list is returned.
    if (!next) break;
    list = next;
  }
  return list;
}

}  // namespace slicedl
