// The installer window's pictures fetched from the stand-in services: the carousel pictures (folder,
// fall-back to WinHTTP, what the carousel then shows) and the app's details with its icon.
#include "tool/installer_pictures.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/product/multi_inst.h"
#include "platform/file.h"
#include "platform/prefix.h"
#include "service_test_support.h"

namespace service_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each picture starts unfetched (state 0) with its URL and an empty local path; the fetcher fills
// in these fields.
std::vector<CarouselImage> Images(const std::vector<std::string>& urls) {
  std::vector<CarouselImage> images;
  for (const auto& url : urls) images.push_back(CarouselImage{0, url, {}});
  return images;
}

// Byte takes one octet of v. The Be helpers write the most significant byte first and the Le
// helpers the least significant first; Le32 is two Le16 halves, low half first.
uint8_t Byte(uint32_t v, int shift) { return static_cast<uint8_t>((v >> shift) & 0xFF); }
std::string Be32(uint32_t v) { return {char(Byte(v, 24)), char(Byte(v, 16)), char(Byte(v, 8)), char(Byte(v, 0))}; }
std::string Be16(uint32_t v) { return {char(Byte(v, 8)), char(Byte(v, 0))}; }
std::string Le16(uint32_t v) { return {char(Byte(v, 0)), char(Byte(v, 8))}; }
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// The start of a PNG file as the window's decoder reads it: the signature and the IHDR chunk that
// declares the size, followed by `rest` (which tells files apart).
std::string Png(uint32_t width, uint32_t height, const std::string& rest = "") {
  // The length word 13 matches the chunk data written after the tag: 4 + 4 + 5 bytes.
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IHDR" + Be32(width) + Be32(height) +
         std::string("\x08\x06\x00\x00\x00", 5) + Be32(0) + rest;
}
// A JPEG whose frame header follows an application segment (as a camera's EXIF block does).
std::string Jpeg(uint32_t width, uint32_t height) {
  // The first segment's length of 2 + 6 counts its own two length bytes plus the six-byte tag, so
  // a reader that skips by that length lands on the frame header. The frame header stores height
  // before width.
  return std::string("\xFF\xD8\xFF\xE1", 4) + Be16(2 + 6) + std::string("Exif\0\0", 6) + std::string("\xFF\xC2", 2) + Be16(17) +
         "\x08" + Be16(height) + Be16(width) + std::string(12, '\x01');
}
// Width and then height follow the six-character tag as little-endian 16-bit values.
std::string Gif(uint32_t width, uint32_t height) { return "GIF89a" + Le16(width) + Le16(height) + std::string(6, '\0'); }
// Width and height are signed, and a negative one is stored as its two's-complement word. Bmp(104,
// -104) therefore writes 0xFFFFFF98 as the height, which the reader must report as 104.
std::string Bmp(int32_t width, int32_t height) {
  return "BM" + Le32(70) + Le32(0) + Le32(54) + Le32(40) + Le32(static_cast<uint32_t>(width)) +
         Le32(static_cast<uint32_t>(height)) + std::string(28, '\0');
}

// Reads at most 64 MiB. A missing file leaves the string empty, which then fails the comparison
// instead of crashing.
std::string Read(const std::string& windows_path) {
  std::string data;
  platform::ReadFileToString(windows_path, &data, 64 * 1024 * 1024);
  return data;
}

class InstallerPicturesTest : public ServiceTest {
 protected:
  // The test server answers files added with AddFile under /files/.
  std::string Url(const std::string& file) const { return standin_->BaseUrl() + "/files/" + file; }
  std::string ResourcesFolder() const { return GetTempSubdir(kTempInstallResources); }
};

TEST_F(InstallerPicturesTest, CarouselPicturesAreFetchedIntoTheRunsFolderAndShownOnlyWhenAllArrived) {
  standin_->AddFile("c/a.png", Png(664, 355, "picture a"));
  standin_->AddFile("c/b.png", Png(664, 355, "picture b"));
  // A left-over folder of the same name goes first, with its content.
  const std::string folder = platform::JoinWindowsPath(ResourcesFolder(), "2000_Quenlix");
  ASSERT_EQ(platform::CreateFolders(folder + "\\old"), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::WriteFileAtomic(folder + "\\old\\stale.png", "x", platform::FileSync::kNone), 0u);

  auto images = Images({Url("c/a.png"), Url("c/b.png")});
  FetchCarouselImages(images, 2000, "");
  EXPECT_FALSE(FileExistsW(folder + "\\old"));
  ASSERT_TRUE(AreCarouselImagesFetched(images));
  EXPECT_EQ(images[0].path, folder + "\\carousel_0.png");
  EXPECT_EQ(Read(images[0].path), Png(664, 355, "picture a"));
  EXPECT_EQ(Read(images[1].path), Png(664, 355, "picture b"));
  // Two pictures: the downloaded ones for 0 and 1, the skin's for 2 and 3.
  EXPECT_EQ(CarouselPicture(images, 0), images[0].path);
  EXPECT_EQ(CarouselPicture(images, 1), images[1].path);
  EXPECT_EQ(CarouselPicture(images, 2), "img/carousel_2.png");
  EXPECT_EQ(CarouselPicture(images, 3), "img/carousel_3.png");
}

TEST_F(InstallerPicturesTest, ACarouselPictureThatFailsOverLibcurlIsFetchedOverWinHttp) {
  standin_->AddFile("c/a.png", Png(664, 355, "picture a"));
  // The files route answers its first request with 500, so the libcurl attempt fails. The second
  // request, made over WinHTTP, gets the file, and WaitForRequests confirms there were exactly
  // two.
  standin_->Configure(json::object(), {{"files", {{{"status", 500}}}}});
  auto images = Images({Url("c/a.png")});
  FetchCarouselImages(images, 2001, "com.example.game");
  EXPECT_TRUE(AreCarouselImagesFetched(images));
  EXPECT_EQ(images[0].path, platform::JoinWindowsPath(ResourcesFolder(), "2001_com.example.game\\carousel_0.png"));
  EXPECT_EQ(Read(images[0].path), Png(664, 355, "picture a"));
  EXPECT_EQ(standin_->WaitForRequests("/files/c/a.png", 2).size(), 2u);
}

TEST_F(InstallerPicturesTest, OnePictureMissingKeepsTheSkinsPicturesEverywhere) {
  standin_->AddFile("c/a.png", Png(664, 355, "picture a"));
  auto images = Images({Url("c/a.png"), Url("c/missing.png")});
  FetchCarouselImages(images, 2000, "");
  // A fetched picture gets state 1 and a failed one keeps 0. With any picture missing, all four
  // slots keep the skin's pictures, and an empty list also counts as not fetched.
  EXPECT_EQ(images[0].state, 1);
  EXPECT_EQ(images[1].state, 0);
  EXPECT_FALSE(AreCarouselImagesFetched(images));
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(CarouselPicture(images, k), "img/carousel_" + std::to_string(k) + ".png");
  EXPECT_FALSE(AreCarouselImagesFetched({}));
}

TEST_F(InstallerPicturesTest, AnAppIdThatIsNoPlainNameNamesNoFolderAndFetchesNothing) {
  standin_->AddFile("c/a.png", Png(664, 355, "picture a"));
  // Each id would reach outside a single folder name: a parent reference, either separator, or a
  // drive. It must get no folder, no request and no path; the request check after the loop covers
  // all five ids.
  for (const char* bad : {"..", "../../evil", "a\\b", "com.x/y", "C:"}) {
    EXPECT_FALSE(CarouselImageFolder(2000, bad)) << bad;
    auto images = Images({Url("c/a.png")});
    FetchCarouselImages(images, 2000, bad);
    EXPECT_EQ(images[0].state, 0) << bad;
    EXPECT_TRUE(images[0].path.empty()) << bad;
  }
  EXPECT_TRUE(standin_->Requests("/files/c/a.png").empty());
  EXPECT_EQ(CarouselImageFolder(7, "com.example.game"),
            platform::JoinWindowsPath(ResourcesFolder(), "7_com.example.game"));
}

TEST_F(InstallerPicturesTest, AStopEndsTheFetchingBeforeTheNextPicture) {
  standin_->AddFile("c/a.png", Png(664, 355, "picture a"));
  std::atomic<bool> stop{true};
  auto images = Images({Url("c/a.png"), Url("c/a.png")});
  // The stop flag is set before the call, so the fetcher stops ahead of the first picture and asks
  // the server for nothing.
  FetchCarouselImages(images, 2000, "", &stop);
  EXPECT_FALSE(AreCarouselImagesFetched(images));
  EXPECT_TRUE(standin_->Requests("/files/c/a.png").empty());
}

TEST_F(InstallerPicturesTest, AppDetailWithItsIconInTheResourcesFolder) {
  // Clearing the detail cache makes the lookup ask the server again instead of reusing an earlier
  // answer.
  ClearAppDetailCacheForTesting();
  // The server holds the icon under icons/<app id>.png, and the fetcher saves it as <app id>.png
  // in the resources folder.
  standin_->AddFile("icons/com.example.game.png", Png(104, 104, "icon bytes"));
  standin_->Configure({{"apps", {{"com.example.game", {{"app_name", "Game"}, {"game_type", 3}}}}}});
  auto fetched = FetchAppDetailWithIcon("com.example.game");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->detail.app_name, "Game");
  EXPECT_EQ(fetched->detail.game_type, 3);
  EXPECT_EQ(fetched->icon_path, platform::JoinWindowsPath(ResourcesFolder(), "com.example.game.png"));
  EXPECT_EQ(Read(fetched->icon_path), Png(104, 104, "icon bytes"));

  // An icon the server does not have: the details stay, the icon path is empty.
  ClearAppDetailCacheForTesting();
  standin_->Configure({{"apps", {{"com.example.other", {{"app_name", "Other"}}}}}});
  fetched = FetchAppDetailWithIcon("com.example.other");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->detail.app_name, "Other");
  EXPECT_TRUE(fetched->icon_path.empty());
}

TEST(PictureHeaderTest, OnlyAKnownFormatOfASizeTheWindowCanShowIsShowable) {
  struct Case {
    const char* name;
    std::string data;
    bool showable;
    uint32_t width = 0, height = 0;
  };
  // Width and height are given only where the header can be read. For those rows ReadPictureHeader
  // must report them even when the picture is refused, as for the bombs and the side one pixel too
  // long.
  const Case cases[] = {
      {"png", Png(664, 355), true, 664, 355},
      {"png at the side limit", Png(kPictureMaxSide, kPictureMaxSide), true, kPictureMaxSide, kPictureMaxSide},
      {"png pixel bomb", Png(60000, 60000), false, 60000, 60000},
      {"png one side too long", Png(kPictureMaxSide + 1, 1), false, kPictureMaxSide + 1, 1},
      {"png of no pixels", Png(0, 10), false, 0, 10},
      {"png cut in its header", Png(10, 10).substr(0, 20), false},
      {"jpeg after an exif block", Jpeg(1328, 710), true, 1328, 710},
      {"jpeg bomb", Jpeg(60000, 60000), false, 60000, 60000},
      {"jpeg without a frame", std::string("\xFF\xD8\xFF\xD9", 4), false},
      {"gif", Gif(104, 104), true, 104, 104},
      {"gif bomb", Gif(65535, 65535), false, 65535, 65535},
      {"bmp stored top-down", Bmp(104, -104), true, 104, 104},
      {"bmp of negative width", Bmp(-5, 5), false},
      {"html page", "<!DOCTYPE html><html><body>Moved</body></html>", false},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"/>", false},
      {"empty body", "", false},
      {"too many bytes", Png(10, 10, std::string(kPictureMaxBytes, '\0')), false, 10, 10},
  };
  for (const Case& c : cases) {
    std::string why;
    // IsShowablePicture fills `why` exactly when it refuses, so a true result must come with an
    // empty reason.
    EXPECT_EQ(IsShowablePicture(c.data, &why), c.showable) << c.name;
    EXPECT_EQ(why.empty(), c.showable) << c.name << ": " << why;
    const auto header = ReadPictureHeader(c.data);
    // Rows with no size skip the header check: the cut, frameless, negative-width and non-picture
    // data give no dimensions to compare.
    if (c.width != 0 || c.height != 0) {
      ASSERT_TRUE(header) << c.name;
      EXPECT_EQ(header->width, c.width) << c.name;
      EXPECT_EQ(header->height, c.height) << c.name;
    }
  }
}

// What a service may answer in place of a picture: each is dropped, as a carousel picture and as the
// app's icon, leaving no file in the resources folder, and the download ends by itself.
TEST_F(InstallerPicturesTest, WhatIsNoPictureIsDroppedWithoutALeftOverFile) {
  struct Case {
    const char* name;
    json script;        // the replies of the stand-in's files, used once each
    std::string file;   // the file served otherwise (empty: none)
  };
  const json endless = {{"endless", true}};
  const Case cases[] = {
      {"endless stream", json::array({endless, endless, endless, endless}), ""},
      {"pixel bomb", json::array(), Png(60000, 60000, std::string(4096, '\0'))},
      {"html page", json::array(), "<!DOCTYPE html><html><body>Sign in</body></html>"},
      {"redirect without a body", json::array({{{"status", 302}}, {{"status", 302}}}), ""},
      {"longer than a picture may be", json::array(), Png(64, 64, std::string(kPictureMaxBytes, '\0'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAppDetailCacheForTesting();
    // Only cases that serve a body add the file; the others are answered from the script. The
    // app's downloader_icon points at the same URL, so the icon fetch meets the same replies as
    // the carousel.
    if (!c.file.empty()) standin_->AddFile("c/x.png", c.file);
    standin_->Configure({{"apps", {{"com.example.game", {{"app_name", "Game"}, {"downloader_icon", Url("c/x.png")}}}}}},
                        {{"files", c.script}});
    auto images = Images({Url("c/x.png")});
    FetchCarouselImages(images, 2000, "");
    EXPECT_EQ(images[0].state, 0);
    EXPECT_EQ(CarouselPicture(images, 0), "img/carousel_0.png");

    auto fetched = FetchAppDetailWithIcon("com.example.game");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->detail.app_name, "Game");
    EXPECT_TRUE(fetched->icon_path.empty());

    // Neither the pictures nor a temporary file of theirs is left.
    std::vector<std::string> left;
    // Walks the host directory behind the resources folder, so any leftover, including a temporary
    // file in a subfolder, is caught.
    for (const auto& entry : fs::recursive_directory_iterator(*platform::ToHostPath(ResourcesFolder()))) {
      if (entry.is_regular_file()) left.push_back(entry.path().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

TEST_F(InstallerPicturesTest, PlaceholderEmptyAndMalformedAppIdsAskNothing) {
  ClearAppDetailCacheForTesting();
  // Each of these ids must return nullopt without a request: the empty id, the bare placeholder
  // prefix, a placeholder-prefixed id, and the malformed ones.
  for (const char* id : {"", "com.zaduvivo.install.", "com.zaduvivo.install.game", "../x", "a b"}) {
    EXPECT_FALSE(FetchAppDetailWithIcon(id)) << id;
  }
  // The placeholder prefix includes its trailing dot, so a longer word after "install" is not a
  // placeholder.
  EXPECT_TRUE(IsPlaceholderAppId("com.zaduvivo.install.x"));
  EXPECT_FALSE(IsPlaceholderAppId("com.zaduvivo.installer"));
  // The 200 ms wait gives a request sent in the background time to reach the server before the
  // empty check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(standin_->Requests("/pc_pmo_client/pcpmo_get_app_detail").empty());
}

}  // namespace
}  // namespace service_test
