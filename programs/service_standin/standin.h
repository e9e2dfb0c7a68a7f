// The stand-in of the maker's services: the client-update, downloader-policy, app-detail and recall
// services, the component archives with their MD5s, the newer installer, carousel images and the
// diagnosis upload, over HTTPS on 127.0.0.1 with a certificate of an authority it makes on first start.
//
// Its root folder holds:
//   ca/ca.pem, ca/ca.key, ca/server.pem, ca/server.key   the authority and the server certificate
//   standin.json        {"config": {...}, "script": {...}} read again for every request (see README)
//   files/              served under /files/ (installer/, carousel/, anything else)
//   served/             the component archives as served (made from the samples)
//   uploads/            diagnosis packages, stored under their remote path
//   requests.jsonl      one JSON line per request
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

namespace standin {

struct Options {
  std::filesystem::path root;
  std::filesystem::path samples;   // folder of the sample archives (<name>.7z)
  std::string sevenzip;            // 7-Zip program that adds the exit-code file to a served archive
  int port = 0;                    // 0 picks a free one
  std::filesystem::path port_file; // gets the port once the server listens
};

// Runs until `stop` turns true (checked a few times a second) or the server fails. Exit code.
int Run(const Options& options, const std::atomic<bool>& stop);

}  // namespace standin
