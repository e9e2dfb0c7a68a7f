#include "tool/installer_pictures.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/disk_util.h"
#include "common/log/install_logger.h"
#include "common/product/multi_inst.h"
#include "download/curl_setup.h"
#include "download/http_helpers.h"
#include "platform/file.h"
#include "platform/prefix.h"

namespace {

// A folder that another process still holds is removed on a later attempt.
constexpr int kFolderRemoveAttempts = 10;
constexpr std::chrono::milliseconds kFolderRemovePause{100};

// The state of a picture is shared between the carousel thread (writer) and the UI thread (reader).
std::atomic_ref<uint8_t> StateOf(CarouselImage& image) { return std::atomic_ref<uint8_t>(image.state); }
uint8_t LoadState(const CarouselImage& image) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(image.state)).load(std::memory_order_acquire);
}

bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

void RemoveFolderWithRetries(const std::string& folder) {
  for (int attempt = 1; attempt <= kFolderRemoveAttempts; ++attempt) {
    const auto error = static_cast<platform::LONG>(platform::RemoveTree(folder));
    if (error != platform::ERROR_DIR_NOT_EMPTY && error != platform::ERROR_ACCESS_DENIED) return;
    if (attempt < kFolderRemoveAttempts) std::this_thread::sleep_for(kFolderRemovePause);
  }
}

// libcurl first, WinHTTP once when it failed; true when the last try succeeded.
bool DownloadPicture(const std::string& url, const std::string& path) {
  if (!HttpDownloadByCurl(url, path).Failed()) return true;
  return !HttpGetByWinHttp(url, path).Failed();
}

}  // namespace

std::optional<std::string> CarouselImageFolder(uint64_t channel_id, const std::string& app_id) {
  if (!app_id.empty() && !IsValidAppId(app_id)) return std::nullopt;
  const std::string name = fmt::format("{}_{}", channel_id, app_id.empty() ? std::string("Quenlix") : app_id);
  return platform::JoinWindowsPath(GetTempSubdir(kTempInstallResources), name);
}

void FetchCarouselImages(std::vector<CarouselImage>& images, uint64_t channel_id, const std::string& app_id,
                         const std::atomic<bool>* stop) {
  const auto folder = CarouselImageFolder(channel_id, app_id);
  if (!folder) {
    QLOG("carousel images skipped. app id not usable as a folder name: {}", app_id);
    return;
  }
  if (FileExistsW(*folder)) RemoveFolderWithRetries(*folder);
  platform::CreateFolders(*folder);

  download::ScopedRequestStop request_stop(stop);
  for (size_t i = 0; i < images.size(); ++i) {
    if (Stopped(stop)) return;
    CarouselImage& image = images[i];
    const std::string path = platform::JoinWindowsPath(*folder, fmt::format("carousel_{}.png", i));
    image.path = path;
    if (FileExistsW(path)) platform::RemoveTree(path);
    const bool fetched = DownloadPicture(image.url, path) && FileExistsW(path);
    StateOf(image).store(fetched ? 1 : 0, std::memory_order_release);
  }
}

bool AreCarouselImagesFetched(const std::vector<CarouselImage>& images) {
  if (images.empty()) return false;
  for (const CarouselImage& image : images) {
    if (LoadState(image) != 1) return false;
  }
  return true;
}

std::string CarouselPicture(const std::vector<CarouselImage>& images, size_t index) {
  if (index < images.size() && AreCarouselImagesFetched(images)) return images[index].path;
  return fmt::format("img/carousel_{}.png", index);
}

std::optional<AppDetailWithIcon> FetchAppDetailWithIcon(const std::string& app_id) {
  if (app_id.empty() || IsPlaceholderAppId(app_id)) {
    QLOG("FetchAppDetail return.");
    return std::nullopt;
  }
  // The app id names the icon's file below.
  if (!IsValidAppId(app_id)) {
    QLOG("FetchAppDetail return. app id not usable: {}", app_id);
    return std::nullopt;
  }
  auto detail = GetAppDetail(app_id);
  if (!detail) {
    QLOG("GetAppDetail failed.");
    return std::nullopt;
  }
  AppDetailWithIcon result{*detail, {}};
  const std::string icon = platform::JoinWindowsPath(GetTempSubdir(kTempInstallResources), app_id + ".png");
  const HttpResponse response = HttpDownloadByCurl(detail->downloader_icon, icon);
  if (response.Failed() || !FileExistsW(icon)) {
    QLOG("FetchAppDetail get icon failed.");
  } else {
    result.icon_path = icon;
  }
  return result;
}
