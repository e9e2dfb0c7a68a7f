// The result of one HTTP exchange made by the request helpers.
#pragma once

#include <cstdint>
#include <string>

struct HttpResponse {
  // Response body (UTF-8 for text replies); empty for the helpers that write the body to a file.
  std::string body;
  // The response header block as received.
  std::string headers;
  // Status of the last response: 0 when libcurl got none, 404 when the WinHTTP client got none.
  int32_t http_code = 0;
  // libcurl: the transfer's result code; WinHTTP client: its last recorded Windows error; file
  // helpers: errno when the local file cannot be opened or read.
  int32_t error_code = 0;

  // The rule every caller applies (and the timing event too).
  bool Failed() const { return http_code > 399 || error_code != 0; }
};
