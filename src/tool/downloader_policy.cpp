/*
 * Talks to the downloader-policy service and fetches the newer installer it names.
 * GetInstallerUpdateInfo posts the environment facts, the install JSON copy and the configured
 * version, trying libcurl once and then WinHTTP once, and reads the reply's data into
 * DownloaderPolicy. GetLatestInstaller reuses a verified file in a folder named by the MD5, or
 * downloads it there and checks the MD5 again. GetInstallerResPath only builds a path under the
 * same temp root.
 */
#include "tool/downloader_policy.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/hash_util.h"
#include "common/log/install_logger.h"
#include "common/log/log_excerpt.h"
#include "common/product/multi_inst.h"
#include "download/http_helpers.h"
#include "config/global_config.h"
#include "platform/prefix.h"
#include "tool/env_info.h"
#include "tool/json_read.h"
#include "tool/service_hosts.h"

// Fills the local r and moves it into p only after all five reads succeed, so a throwing read
// leaves p unchanged.
void from_json(const nlohmann::json& j, DownloaderPolicy& p) {
  DownloaderPolicy r;
  r.need_update = json_read::Int32(j, "need_update");
  r.policy_id = json_read::Int32(j, "policy_id");
  r.supply_id = json_read::Int32(j, "supply_id");
  r.download_url = json_read::String(j, "download_url");
  r.md5 = json_read::String(j, "md5");
  p = std::move(r);
}

void to_json(nlohmann::json& j, const DownloaderPolicy& p) {
  j = nlohmann::json{{"need_update", p.need_update},
                     {"policy_id", p.policy_id},
                     {"supply_id", p.supply_id},
                     {"download_url", p.download_url},
                     {"md5", p.md5}};
}

namespace {

// Each char goes through unsigned char before std::tolower, whose behaviour is undefined for
// negative values other than EOF.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// computed receives the digest, or an empty string when the file cannot be hashed, for the
// mismatch log. Hex case is ignored, so an upper-case digest matches its lower-case form.
bool FileHasMd5(const std::string& path, const std::string& md5, std::string* computed) {
  const auto digest = Md5OfFile(path);
  *computed = digest.value_or("");
  return digest && Lower(*digest) == Lower(md5);
}

}  // namespace

std::optional<DownloaderPolicy> GetInstallerUpdateInfo() {
  const std::string url = ServiceUrl(ServiceEndpoint::DownloaderPolicy);
  const GConfig& config = GetGConfig();
  nlohmann::json request;
  std::string body;
  try {
    request = nlohmann::json{{"enableNewPolicy", true},
                             {"env_info", CollectEnvInfo()},
                             {"report_data", config.install_json_copy},
                             {"version", config.install_config.version.value_or("")}};
    // dump() throws on a string that is not valid UTF-8. That error, or any JSON error while
    // gathering the facts, gives no value.
    body = request.dump();
  } catch (const nlohmann::json::exception& e) {
    QLOG("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }
  QLOG("self update req: {}", RedactedForLog(request));

  HttpResponse response = HttpPostByCurl(url, body, 0, 0);
  if (ServiceReplyFailed(response)) {
    response = HttpPostByWinHttp(url, body, "");
    if (ServiceReplyFailed(response)) {
      QLOG("http request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      return std::nullopt;
    }
  }
  QLOG("self update body: {}", LogExcerpt(response.body));
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    // Only the exact text SUCCESS is accepted, with no case folding.
    if (json_read::String(reply, "msg") != "SUCCESS") return std::nullopt;
    return reply.at("data").get<DownloaderPolicy>();
  } catch (const nlohmann::json::exception& e) {
    QLOG("json parse fail, message: {}", LogExcerpt(e.what()));
    return std::nullopt;
  }
}

std::optional<std::string> GetLatestInstaller(const std::string& url, const std::string& md5) {
  // The MD5 names a folder: anything but 32 hexadecimal digits could lead elsewhere.
  if (!IsValidMd5(md5)) {
    QLOG("installer md5 is not 32 hexadecimal digits: {}", md5);
    return std::nullopt;
  }
  // One folder per MD5 keeps files of different installers apart.
  const std::string folder =
      platform::JoinWindowsPath(platform::JoinWindowsPath(GetTempSubdir(kTempRoot), "install_update"), md5);
  const std::string target = platform::JoinWindowsPath(folder, "QuenlixInstaller.exe");
  QLOG("expect target {}", target);
  if (auto host = platform::ToHostPath(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(*host, ec);  // a failure shows in the download
  }

  std::string computed;
  const auto host_target = platform::ToHostPath(target);
  std::error_code ec;
  // symlink_status counts a dangling link as present. An error while reading the status is treated
  // as absent and goes straight to the download.
  if (host_target && std::filesystem::symlink_status(*host_target, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    QLOG("target install exist");
    if (FileHasMd5(target, md5, &computed)) {
      QLOG("target install md5 check success");
      return target;
    }
    // A mismatching file falls through to the download, which writes to the same target.
    QLOG("target install md5 check failed {} {}", computed, md5);
  }

  QLOG("download latest installer");
  HttpResponse response = HttpDownloadByCurl(url, target);
  // Only the transport result decides whether WinHTTP is tried. The file itself is judged only by
  // the MD5 check afterwards.
  if (response.Failed()) {
    response = HttpGetByWinHttp(url, target);
    if (response.Failed()) {
      QLOG("http download fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      return std::nullopt;
    }
  }
  if (FileHasMd5(target, md5, &computed)) return target;
  QLOG("target install md5 check failed {} {}", computed, md5);
  return std::nullopt;
}

std::string GetInstallerResPath(const std::string& sub_folder, const std::string& file_name) {
  return platform::JoinWindowsPath(
      platform::JoinWindowsPath(platform::JoinWindowsPath(GetTempSubdir(kTempRoot), "installer_res"), sub_folder),
      file_name);
}
