// Settings that every transfer of the downloader gets: those of every HTTP transfer of the installer
// (download/curl_setup.h: only HTTP and HTTPS, also for redirects, certificate and host name verified
// against the "https.ca_file" setting, no proxy from the environment), with the downloader's own proxy.
#pragma once

#include <curl/curl.h>

#include <string>

#include "download/curl_setup.h"
#include "download/slicedl/options.h"

namespace slicedl {

using download::EnsureCurlGlobalInit;

// Applies the settings above to `curl`; a failed proxy option is reported in the verbose output as
// "curl_easy_setopt(<name>, <option>, <value>) failed, return: <code>.\n".
void ApplyTransportSecurity(CURL* curl, const Options* options, const char* handle_name);

// libcurl's receive buffer per transfer: larger blocks mean fewer callbacks and writes per megabyte.
inline constexpr long kReceiveBufferBytes = 256 * 1024;

// True when If-Range may carry `validator`: a strong entity tag or a date; never empty or weak ("W/").
bool UsableForIfRange(const std::string& validator);

// A header list of `extra_headers`, each "name: value", in the map's order (null when empty).
curl_slist* MakeHeaderList(const Options* options);

}  // namespace slicedl
