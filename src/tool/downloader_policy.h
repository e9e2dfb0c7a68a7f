// The maker's downloader-policy service (should a newer installer take over?) and the download of that
// newer installer into a per-user folder named after its MD5.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct DownloaderPolicy {
  int32_t need_update = 0;
  int32_t policy_id = 0;
  int32_t supply_id = 0;
  std::string download_url;
  std::string md5;

  bool operator==(const DownloaderPolicy&) const = default;
};

// Strict reading: all five members required; numbers signed, unsigned or floating (truncated), never
// boolean; strings must be strings.
void from_json(const nlohmann::json& j, DownloaderPolicy& policy);
void to_json(nlohmann::json& j, const DownloaderPolicy& policy);

// Asks the policy service (libcurl, then WinHTTP once). Present only with "msg" "SUCCESS" and a
// readable "data".
std::optional<DownloaderPolicy> GetInstallerUpdateInfo();

// <temp>\Halvern\Quenlix\install_update\<md5>\QuenlixInstaller.exe holding a file whose MD5 is `md5`
// (case ignored): a verified copy already there, or a fresh download (libcurl, then WinHTTP). Nothing
// when `md5` is not 32 hexadecimal digits (it names a folder), when both downloads fail or when the
// file does not match.
std::optional<std::string> GetLatestInstaller(const std::string& url, const std::string& md5);

// <temp>\Halvern\Quenlix\installer_res\<sub_folder>\<file_name>; creates and tests nothing.
std::string GetInstallerResPath(const std::string& sub_folder, const std::string& file_name);
