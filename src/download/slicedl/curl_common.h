// Settings that every transfer of the downloader gets: only HTTP and HTTPS (also for redirects), the
// server's certificate and host name verified against the CA file of the "https.ca_file" setting (the
// system's store without it).
#pragma once

#include <curl/curl.h>

#include <string>

#include "download/slicedl/options.h"

namespace slicedl {

// libcurl's global initialisation, once per process.
void EnsureCurlGlobalInit();

// Applies the settings above to `curl`; a failed option is reported in the verbose output as
// "curl_easy_setopt(<name>, <option>, <value>) failed, return: <code>.\n".
void ApplyTransportSecurity(CURL* curl, const Options* options, const char* handle_name);

// A header list of `extra_headers`, each "name: value", in the map's order (null when empty).
curl_slist* MakeHeaderList(const Options* options);

}  // namespace slicedl
