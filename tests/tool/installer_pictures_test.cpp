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

std::vector<CarouselImage> Images(const std::vector<std::string>& urls) {
  std::vector<CarouselImage> images;
  for (const auto& url : urls) images.push_back(CarouselImage{0, url, {}});
  return images;
}

std::string Read(const std::string& windows_path) {
  std::string data;
  platform::ReadFileToString(windows_path, &data, 64 * 1024 * 1024);
  return data;
}

class InstallerPicturesTest : public ServiceTest {
 protected:
  std::string Url(const std::string& file) const { return standin_->BaseUrl() + "/files/" + file; }
  std::string ResourcesFolder() const { return GetTempSubdir(kTempInstallResources); }
};

TEST_F(InstallerPicturesTest, CarouselPicturesAreFetchedIntoTheRunsFolderAndShownOnlyWhenAllArrived) {
  standin_->AddFile("c/a.png", "picture a");
  standin_->AddFile("c/b.png", "picture b");
  // A left-over folder of the same name goes first, with its content.
  const std::string folder = platform::JoinWindowsPath(ResourcesFolder(), "2000_Quenlix");
  ASSERT_EQ(platform::CreateFolders(folder + "\\old"), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::WriteFileAtomic(folder + "\\old\\stale.png", "x", platform::FileSync::kNone), 0u);

  auto images = Images({Url("c/a.png"), Url("c/b.png")});
  FetchCarouselImages(images, 2000, "");
  EXPECT_FALSE(FileExistsW(folder + "\\old"));
  ASSERT_TRUE(AreCarouselImagesFetched(images));
  EXPECT_EQ(images[0].path, folder + "\\carousel_0.png");
  EXPECT_EQ(Read(images[0].path), "picture a");
  EXPECT_EQ(Read(images[1].path), "picture b");
  // Two pictures: the downloaded ones for 0 and 1, the skin's for 2 and 3.
  EXPECT_EQ(CarouselPicture(images, 0), images[0].path);
  EXPECT_EQ(CarouselPicture(images, 1), images[1].path);
  EXPECT_EQ(CarouselPicture(images, 2), "img/carousel_2.png");
  EXPECT_EQ(CarouselPicture(images, 3), "img/carousel_3.png");
}

TEST_F(InstallerPicturesTest, ACarouselPictureThatFailsOverLibcurlIsFetchedOverWinHttp) {
  standin_->AddFile("c/a.png", "picture a");
  standin_->Configure(json::object(), {{"files", {{{"status", 500}}}}});
  auto images = Images({Url("c/a.png")});
  FetchCarouselImages(images, 2001, "com.example.game");
  EXPECT_TRUE(AreCarouselImagesFetched(images));
  EXPECT_EQ(images[0].path, platform::JoinWindowsPath(ResourcesFolder(), "2001_com.example.game\\carousel_0.png"));
  EXPECT_EQ(Read(images[0].path), "picture a");
  EXPECT_EQ(standin_->WaitForRequests("/files/c/a.png", 2).size(), 2u);
}

TEST_F(InstallerPicturesTest, OnePictureMissingKeepsTheSkinsPicturesEverywhere) {
  standin_->AddFile("c/a.png", "picture a");
  auto images = Images({Url("c/a.png"), Url("c/missing.png")});
  FetchCarouselImages(images, 2000, "");
  EXPECT_EQ(images[0].state, 1);
  EXPECT_EQ(images[1].state, 0);
  EXPECT_FALSE(AreCarouselImagesFetched(images));
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(CarouselPicture(images, k), "img/carousel_" + std::to_string(k) + ".png");
  EXPECT_FALSE(AreCarouselImagesFetched({}));
}

TEST_F(InstallerPicturesTest, AnAppIdThatIsNoPlainNameNamesNoFolderAndFetchesNothing) {
  standin_->AddFile("c/a.png", "picture a");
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
  standin_->AddFile("c/a.png", "picture a");
  std::atomic<bool> stop{true};
  auto images = Images({Url("c/a.png"), Url("c/a.png")});
  FetchCarouselImages(images, 2000, "", &stop);
  EXPECT_FALSE(AreCarouselImagesFetched(images));
  EXPECT_TRUE(standin_->Requests("/files/c/a.png").empty());
}

TEST_F(InstallerPicturesTest, AppDetailWithItsIconInTheResourcesFolder) {
  ClearAppDetailCacheForTesting();
  standin_->AddFile("icons/com.example.game.png", "icon bytes");
  standin_->Configure({{"apps", {{"com.example.game", {{"app_name", "Game"}, {"game_type", 3}}}}}});
  auto fetched = FetchAppDetailWithIcon("com.example.game");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->detail.app_name, "Game");
  EXPECT_EQ(fetched->detail.game_type, 3);
  EXPECT_EQ(fetched->icon_path, platform::JoinWindowsPath(ResourcesFolder(), "com.example.game.png"));
  EXPECT_EQ(Read(fetched->icon_path), "icon bytes");

  // An icon the server does not have: the details stay, the icon path is empty.
  ClearAppDetailCacheForTesting();
  standin_->Configure({{"apps", {{"com.example.other", {{"app_name", "Other"}}}}}});
  fetched = FetchAppDetailWithIcon("com.example.other");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->detail.app_name, "Other");
  EXPECT_TRUE(fetched->icon_path.empty());
}

TEST_F(InstallerPicturesTest, PlaceholderEmptyAndMalformedAppIdsAskNothing) {
  ClearAppDetailCacheForTesting();
  for (const char* id : {"", "com.zaduvivo.install.", "com.zaduvivo.install.game", "../x", "a b"}) {
    EXPECT_FALSE(FetchAppDetailWithIcon(id)) << id;
  }
  EXPECT_TRUE(IsPlaceholderAppId("com.zaduvivo.install.x"));
  EXPECT_FALSE(IsPlaceholderAppId("com.zaduvivo.installer"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(standin_->Requests("/pc_pmo_client/pcpmo_get_app_detail").empty());
}

}  // namespace
}  // namespace service_test
