// The pictures the installer window takes at run time, fetched away from the window: the carousel
// pictures that the install configuration names, downloaded into a folder of the product's temporary
// resources folder, and the details of the app a run installs, with its icon. Nothing here touches a
// window; the window reads the results on its UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/global_config.h"
#include "tool/app_detail.h"

// The bounds of a picture fetched from an address that a service or the configuration names. The
// window shows its pictures in boxes of at most 664 x 596 pixels: a picture is taken only when it is
// small on the wire, arrives in a short time, is of a format the window decodes, and declares a size
// that the window can show.
inline constexpr uint64_t kPictureMaxBytes = 4ull << 20;
// The whole exchange of one download (a fallback download has as long again).
inline constexpr long kPictureDownloadTimeoutMs = 10000;
// Six times the window's width on each side: room for any screen scale, and a decoded picture stays
// within 64 MiB.
inline constexpr uint32_t kPictureMaxSide = 4096;

enum class PictureFormat { kPng, kJpeg, kGif, kBmp };
struct PictureHeader {
  PictureFormat format;
  uint32_t width = 0;
  uint32_t height = 0;
};
// The format and the size that the picture's header declares, read without decoding it; no value for
// anything else (an HTML page, an empty body, a truncated or unknown header).
std::optional<PictureHeader> ReadPictureHeader(std::string_view data);
// Whether the window may decode `data`: a known format whose declared size is at least 1 x 1 and at
// most kPictureMaxSide on each side, within kPictureMaxBytes. `why` says what is wrong otherwise.
bool IsShowablePicture(std::string_view data, std::string* why = nullptr);

// The folder of a run's carousel pictures: "<channel id>_<app id>" (or "<channel id>_Quenlix" without
// an app id) in the product's temporary resources folder. No value when the app id is not a plain name
// (it would name a path of its own).
std::optional<std::string> CarouselImageFolder(uint64_t channel_id, const std::string& app_id);

// Fetches every picture of `images` into "carousel_<i>.png" of the run's carousel folder (emptied
// first): libcurl, then WinHTTP once, each within the picture bounds above; a picture that fails them
// is removed and stays unfetched. Each picture's path is written before its state, and the state is
// published with release order, so a reader that sees state 1 (`AreCarouselImagesFetched`) may read the
// path. `stop` (may be null) ends a download in flight and skips the rest.
void FetchCarouselImages(std::vector<CarouselImage>& images, uint64_t channel_id, const std::string& app_id,
                         const std::atomic<bool>* stop = nullptr);

// True when the list is not empty and every picture in it is fetched (acquire order).
bool AreCarouselImagesFetched(const std::vector<CarouselImage>& images);
// The picture the carousel shows at `index` (0-3): the fetched picture when `index` is below the
// number of pictures and every picture is fetched, else the skin's "img/carousel_<index>.png".
std::string CarouselPicture(const std::vector<CarouselImage>& images, size_t index);

struct AppDetailWithIcon {
  AppDetail detail;
  std::string icon_path;  // the downloaded icon (a Windows path); empty when it could not be fetched
};
// The details of the app `app_id` (`GetAppDetail`) and its downloader icon fetched into
// "<app id>.png" of the product's temporary resources folder, within the picture bounds above (an
// icon that fails them is removed). No value for an empty, placeholder or
// malformed app id, or when the service gave no details.
std::optional<AppDetailWithIcon> FetchAppDetailWithIcon(const std::string& app_id);
// The two steps of the above: the details alone (no value as above), and the icon at `url` fetched
// into "<app id>.png" (its Windows path; empty when it could not be fetched or is no picture to show).
std::optional<AppDetail> FetchAppDetailOnly(const std::string& app_id);
std::string FetchAppIcon(const std::string& app_id, const std::string& url);
