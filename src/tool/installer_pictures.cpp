/*
 * Downloads the installer window's pictures and checks them before the window may show them. Each
 * picture is fetched to a file by libcurl, then once by WinHTTP, and kept only when its header,
 * read without decoding, names PNG, JPEG, GIF or BMP at a size the window can show; otherwise the
 * file is removed. The carousel fetch writes each picture's path and then publishes its state with
 * release order, and the UI thread reads it with acquire loads. The carousel therefore shows
 * either every fetched picture or the skin's own. The app detail and icon fetches use the same
 * download and check.
 */
#include "tool/installer_pictures.h"

#include <fmt/format.h>

#include <chrono>
#include <climits>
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
// std::atomic_ref needs a non-const reference; the load only reads, so casting away const leaves
// the image unchanged.
uint8_t LoadState(const CarouselImage& image) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(image.state)).load(std::memory_order_acquire);
}

// A null flag means the fetch is never stopped.
bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

// Only a folder that is not empty or whose access is denied is tried again; success or any other
// error ends the loop at once. That is up to 10 tries with 9 pauses of 100 ms, about 0.9 s at
// most.
void RemoveFolderWithRetries(const std::string& folder) {
  for (int attempt = 1; attempt <= kFolderRemoveAttempts; ++attempt) {
    const auto error = static_cast<platform::LONG>(platform::RemoveTree(folder));
    if (error != platform::ERROR_DIR_NOT_EMPTY && error != platform::ERROR_ACCESS_DENIED) return;
    if (attempt < kFolderRemoveAttempts) std::this_thread::sleep_for(kFolderRemovePause);
  }
}

// Both download paths take the same time and size bounds.
constexpr DownloadLimits kPictureLimits{kPictureDownloadTimeoutMs, kPictureMaxBytes};

// These readers do no bounds checks; each caller checks the data's size first. For the bytes 01
// 02, Be16 gives 0x0102 (258) and Le16 gives 0x0201 (513).
uint32_t Be16(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 8) | static_cast<uint8_t>(d[at + 1]);
}
uint32_t Be32(std::string_view d, size_t at) { return (Be16(d, at) << 16) | Be16(d, at + 2); }
uint32_t Le16(std::string_view d, size_t at) {
  return static_cast<uint8_t>(d[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8);
}
uint32_t Le32(std::string_view d, size_t at) { return Le16(d, at) | (Le16(d, at + 2) << 16); }

std::optional<PictureHeader> PngHeader(std::string_view d) {
  // The signature, then the first chunk, which must be IHDR with its 13 bytes.
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // The 24 bytes cover the 8-byte signature, the chunk's 4-byte length and 4-byte type, and the
  // big-endian width and height at offsets 16 and 20.
  if (d.size() < 24 || d.substr(0, 8) != kSignature || Be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  return PictureHeader{PictureFormat::kPng, Be32(d, 16), Be32(d, 20)};
}

std::optional<PictureHeader> JpegHeader(std::string_view d) {
  if (d.size() < 4 || static_cast<uint8_t>(d[0]) != 0xFF || static_cast<uint8_t>(d[1]) != 0xD8) return std::nullopt;
  // The segments up to the first frame header, whose size the decoder takes.
  size_t at = 2;
  // At the top of each pass `at` points at a marker's 0xFF byte, and the loop needs both that byte
  // and the marker code after it.
  while (at + 1 < d.size()) {
    if (static_cast<uint8_t>(d[at]) != 0xFF) return std::nullopt;
    const uint8_t marker = static_cast<uint8_t>(d[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    // An end-of-image or start-of-scan marker before any frame header leaves no size to read
    // without decoding. The size check makes sure both length bytes are present.
    if (marker == 0xD9 || marker == 0xDA || at + 2 > d.size()) return std::nullopt;  // no frame header
    const uint32_t length = Be16(d, at);
    // The length counts its own two bytes, so a smaller one is malformed. Adding the length lands
    // `at` on the next marker: an APP0 marker at offset 2 with length 16 moves `at` from 4 to 20.
    if (length < 2) return std::nullopt;
    // C0 to CF are frame headers, except C4, C8 and CC, which are other segments.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // A frame header holds its length, a precision byte, then the height at +3 and the width at
      // +5; 7 bytes cover them all.
      if (length < 7 || at + 7 > d.size()) return std::nullopt;
      return PictureHeader{PictureFormat::kJpeg, Be16(d, at + 5), Be16(d, at + 3)};
    }
    at += length;
  }
  return std::nullopt;
}

std::optional<PictureHeader> GifHeader(std::string_view d) {
  if (d.size() < 10 || (d.substr(0, 6) != "GIF87a" && d.substr(0, 6) != "GIF89a")) return std::nullopt;
  // The logical screen width and height, little-endian at offsets 6 and 8.
  return PictureHeader{PictureFormat::kGif, Le16(d, 6), Le16(d, 8)};
}

std::optional<PictureHeader> BmpHeader(std::string_view d) {
  if (d.size() < 26 || d.substr(0, 2) != "BM") return std::nullopt;
  const uint32_t info_size = Le32(d, 14);
  // A 12-byte core header stores unsigned 16-bit width and height at offsets 18 and 20; longer
  // headers store signed 32-bit ones at the same offsets.
  if (info_size == 12) return PictureHeader{PictureFormat::kBmp, Le16(d, 18), Le16(d, 20)};
  if (info_size < 40 || d.size() < 26) return std::nullopt;
  const auto width = static_cast<int32_t>(Le32(d, 18));
  const auto height = static_cast<int32_t>(Le32(d, 22));
  // A negative height is a picture stored top-down; a negative width is none.
  if (width <= 0 || height == INT32_MIN) return std::nullopt;
  // INT32_MIN is refused above because negating it would overflow. A height of 0 passes here and
  // is refused by IsShowablePicture.
  return PictureHeader{PictureFormat::kBmp, static_cast<uint32_t>(width),
                       static_cast<uint32_t>(height < 0 ? -height : height)};
}

// The picture at `path` when the window may show it; otherwise it is removed. `url` is for the log.
bool KeepShowablePicture(const std::string& url, const std::string& path) {
  std::string data;
  std::string why;
  // A read failure that gives no reason still gets one for the log. A readable file that fails the
  // check falls through to the same log line and removal.
  if (platform::ReadFileToString(path, &data, kPictureMaxBytes, &why) != 0) {
    if (why.empty()) why = "not readable";
  } else if (IsShowablePicture(data, &why)) {
    return true;
  }
  QLOG("picture dropped ({}): {}", why, url);
  platform::RemoveFile(path);
  return false;
}

// libcurl first, WinHTTP once when it failed, each within the picture bounds; true when a picture
// that the window may show lies at `path`.
bool DownloadPicture(const std::string& url, const std::string& path) {
  HttpResponse response = HttpDownloadByCurl(url, path, kPictureLimits);
  // The fallback is skipped once a stop was requested, so a stopped run does not wait out a second
  // timeout.
  if (response.Failed() && !download::RequestStopRequested()) {
    response = HttpGetByWinHttp(url, path, {}, std::nullopt, kPictureLimits);
  }
  if (response.Failed()) {
    QLOG("picture download failed. http code {} error {}: {}", response.http_code, response.error_code, url);
    // A failed download may leave a partial file, which is removed so that no later step shows it.
    if (FileExistsW(path)) platform::RemoveFile(path);
    return false;
  }
  return KeepShowablePicture(url, path);
}

}  // namespace

std::optional<PictureHeader> ReadPictureHeader(std::string_view data) {
  // The readers are tried in this order, and the first header that matches wins.
  for (auto read : {&PngHeader, &JpegHeader, &GifHeader, &BmpHeader}) {
    if (auto header = read(data)) return header;
  }
  return std::nullopt;
}

bool IsShowablePicture(std::string_view data, std::string* why) {
  auto fail = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  // The byte count is checked before the header, so an oversized body is never parsed. A picture
  // of 4097 x 10 pixels fails with "4097x10 pixels".
  if (data.size() > kPictureMaxBytes) return fail(fmt::format("{} bytes", data.size()));
  const auto header = ReadPictureHeader(data);
  if (!header) return fail("not a picture");
  if (header->width == 0 || header->height == 0 || header->width > kPictureMaxSide ||
      header->height > kPictureMaxSide) {
    return fail(fmt::format("{}x{} pixels", header->width, header->height));
  }
  return true;
}

std::optional<std::string> CarouselImageFolder(uint64_t channel_id, const std::string& app_id) {
  if (!app_id.empty() && !IsValidAppId(app_id)) return std::nullopt;
  // Channel 7 and app "abc" give the folder name "7_abc".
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
  // Removing an earlier run's folder first keeps its old pictures of the same names from counting
  // as fetched.
  if (FileExistsW(*folder)) RemoveFolderWithRetries(*folder);
  platform::CreateFolders(*folder);

  // The scope links `stop` to every download in the loop below.
  download::ScopedRequestStop request_stop(stop);
  size_t count = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    // A stop returns without the summary log, and pictures not yet reached keep whatever state
    // they had.
    if (Stopped(stop)) return;
    CarouselImage& image = images[i];
    const std::string path = platform::JoinWindowsPath(*folder, fmt::format("carousel_{}.png", i));
    image.path = path;
    // A leftover file at this path is removed so that a failed download cannot leave an older
    // picture behind.
    if (FileExistsW(path)) platform::RemoveTree(path);
    // The state becomes 1 only when the download passed the checks and the file is still there;
    // otherwise it becomes 0.
    const bool fetched = DownloadPicture(image.url, path) && FileExistsW(path);
    StateOf(image).store(fetched ? 1 : 0, std::memory_order_release);
    if (fetched) ++count;
  }
  QLOG("carousel images fetched {} of {}", count, images.size());
}

bool AreCarouselImagesFetched(const std::vector<CarouselImage>& images) {
  // An empty list counts as not fetched, so the carousel falls back to the skin's pictures.
  if (images.empty()) return false;
  for (const CarouselImage& image : images) {
    // One unfetched picture makes the whole list unfetched, so the carousel never mixes fetched
    // pictures with skin pictures.
    if (LoadState(image) != 1) return false;
  }
  return true;
}

std::string CarouselPicture(const std::vector<CarouselImage>& images, size_t index) {
  // With three fetched pictures, index 2 gives the third picture's path, while index 3 gives
  // "img/carousel_3.png".
  if (index < images.size() && AreCarouselImagesFetched(images)) return images[index].path;
  return fmt::format("img/carousel_{}.png", index);
}

std::optional<AppDetail> FetchAppDetailOnly(const std::string& app_id) {
  // Placeholder ids are turned away before the name check, and each case has its own log line.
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
  return *detail;
}

std::string FetchAppIcon(const std::string& app_id, const std::string& url) {
  // The id is checked again because this step may run without FetchAppDetailOnly, and the id names
  // the icon's file.
  if (!IsValidAppId(app_id)) return {};
  const std::string icon = platform::JoinWindowsPath(GetTempSubdir(kTempInstallResources), app_id + ".png");
  // The file is named .png whatever the icon's format; DownloadPicture accepts any of the four
  // formats.
  if (!DownloadPicture(url, icon) || !FileExistsW(icon)) {
    QLOG("FetchAppDetail get icon failed.");
    return {};
  }
  return icon;
}

std::optional<AppDetailWithIcon> FetchAppDetailWithIcon(const std::string& app_id) {
  auto detail = FetchAppDetailOnly(app_id);
  if (!detail) return std::nullopt;
  AppDetailWithIcon result{*detail, {}};
  // An icon that fails leaves `icon_path` empty but keeps the details.
  result.icon_path = FetchAppIcon(app_id, detail->downloader_icon);
  return result;
}
