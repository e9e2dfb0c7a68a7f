// The pictures the installer window takes at run time, fetched away from the window: the carousel
// pictures that the install configuration names, downloaded into a folder of the product's temporary
// resources folder, and the details of the app a run installs, with its icon. Nothing here touches a
// window; the window reads the results on its UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/global_config.h"
#include "tool/app_detail.h"

// The folder of a run's carousel pictures: "<channel id>_<app id>" (or "<channel id>_Quenlix" without
// an app id) in the product's temporary resources folder. No value when the app id is not a plain name
// (it would name a path of its own).
std::optional<std::string> CarouselImageFolder(uint64_t channel_id, const std::string& app_id);

// Fetches every picture of `images` into "carousel_<i>.png" of the run's carousel folder (emptied
// first): libcurl, then WinHTTP once. Each picture's path is written before its state, and the state is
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
// "<app id>.png" of the product's temporary resources folder. No value for an empty, placeholder or
// malformed app id, or when the service gave no details.
std::optional<AppDetailWithIcon> FetchAppDetailWithIcon(const std::string& app_id);
