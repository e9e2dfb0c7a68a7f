// The installer window's pictures on a real X server: the carousel's timing on a manual clock and its
// buttons, pictures downloaded from the stand-in services in place of the skin's, the app's details and
// logo, an app's own resources left by an older installer, and pictures of the carousel.
#include <gtest/gtest.h>

#include "fixtures/service_standin.h"
#include "platform/file.h"
#include "tool/app_detail.h"
#include "tool/downloader_policy.h"
#include "tool/installer_pictures.h"
#include "window_parts_fixture.h"

namespace window_parts {
namespace {

[[maybe_unused]] auto* const g_display = ui_test::AddDisplay();

class CarouselTest : public WindowPartsTest {
 protected:
  // The carousel's picture and the buttons' state: "<picture> <button shown as selected>".
  std::string Shown(PartsWindow& w) {
    std::string selected;
    for (size_t i = 0; i < w.carousel_btns.size(); ++i) {
      if (w.carousel_btns[i]->GetNormalImage() == "img/carousel_enable_btn.png") selected += std::to_string(i);
    }
    return w.display_card->GetBkImage() + " " + selected;
  }
  PartsWindow& OpenInstalling() {
    PartsWindow& w = Open(kStartCard);
    w.SwitchCard(kStartCard, kInstallingCard, false);
    return w;
  }
  void CheckPicture(const ui::Window& w, const std::string& name) {
    ui_test::CheckPicture(w, prefix_.dir(), name, QUENLIX_REFERENCE_DIR);
  }
};

TEST_F(CarouselTest, TheTimerTurnsThePicturesEveryFiveSecondsAndAButtonJumps) {
  PartsWindow& w = OpenInstalling();
  EXPECT_EQ(Shown(w), "img/carousel_0.png 0");
  std::vector<std::string> seen;
  for (int tick = 0; tick < 5; ++tick) {
    clock_->Advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(w.carousel_index, static_cast<uint64_t>(tick % 4)) << "not before 5 s";
    clock_->Advance(std::chrono::milliseconds(1));
    seen.push_back(Shown(w));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"img/carousel_1.png 1", "img/carousel_2.png 2", "img/carousel_3.png 3",
                                            "img/carousel_0.png 0", "img/carousel_1.png 1"}));

  // A click jumps there; the timer goes on from it.
  clock_->Advance(std::chrono::milliseconds(2000));
  ASSERT_TRUE(ui::ClickControl(w, "carousel_3_btn"));
  EXPECT_EQ(Shown(w), "img/carousel_3.png 3");
  clock_->Advance(std::chrono::milliseconds(3000));
  EXPECT_EQ(Shown(w), "img/carousel_0.png 0");
}

TEST_F(CarouselTest, DownloadedPicturesReplaceTheSkinsOnlyWhereThereAreSome) {
  fixtures::ServiceStandin standin;
  // Real pictures: the skin's fourth and third, served as the run's first and second.
  const auto third = ui::Resources::Read("img/carousel_3.png");
  const auto second = ui::Resources::Read("img/carousel_2.png");
  ASSERT_TRUE(third && second);
  standin.AddFile("carousel/a.png", *third);
  standin.AddFile("carousel/b.png", *second);
  GConfig& g = GetGConfig();
  g.carousel_images = {CarouselImage{0, standin.BaseUrl() + "/files/carousel/a.png", {}},
                       CarouselImage{0, standin.BaseUrl() + "/files/carousel/b.png", {}}};

  // The window's own carousel thread fetches them.
  PartsWindow& w = Open(kStartCard);
  ASSERT_TRUE(ui::RunUntil([&] { return AreCarouselImagesFetched(g.carousel_images); }));
  const std::string first = g.carousel_images[0].path;
  EXPECT_TRUE(first.ends_with("\\2000_Quenlix\\carousel_0.png")) << first;
  w.SwitchCard(kStartCard, kInstallingCard, false);
  EXPECT_EQ(Shown(w), first + " 0");
  CheckPicture(w, "carousel_downloaded");
  w.ShowCarouselImage(1);
  EXPECT_EQ(Shown(w), g.carousel_images[1].path + " 1");
  w.ShowCarouselImage(2);
  EXPECT_EQ(Shown(w), "img/carousel_2.png 2");
  w.ShowCarouselImage(7);
  EXPECT_EQ(Shown(w), "img/carousel_3.png 3");
  CheckPicture(w, "carousel_3");
}

TEST_F(CarouselTest, TheAppsDetailsNameTheStartCardAndGiveItsLogo) {
  fixtures::ServiceStandin standin;
  ClearAppDetailCacheForTesting();
  const auto icon = ui::Resources::Read("img/app_logo.png");
  ASSERT_TRUE(icon);
  standin.AddFile("icons/com.example.game.png", *icon);
  standin.Configure({{"apps", {{"com.example.game", {{"app_name", "星际远征"}, {"game_type", 2}}}}}});
  GConfig& g = GetGConfig();
  g.install_config.app_id = "com.example.game";
  g.app_specific_install = true;

  PartsWindow& w = Open(kStartCard);
  EXPECT_EQ(g.install_config.display_name, "星际远征");
  EXPECT_EQ(g.install_config.app_type, 2);
  // The icon arrives after the window is up.
  EXPECT_TRUE(ui::RunUntil([&] { return !w.app_icon_path.empty(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(w.app_icon_path.ends_with("\\install-resources\\com.example.game.png")) << w.app_icon_path;
  EXPECT_EQ(w.app_label->GetBkImage(), w.app_icon_path);
  w.UpdateLogoCard(kStartCard);
  EXPECT_FALSE(w.main_logo_card->IsVisible());
  EXPECT_TRUE(w.app_logo_card->IsVisible());
  EXPECT_EQ(w.app_install_name_label->GetText(), "星际远征");
  EXPECT_EQ(w.app_install_tips_label->GetText(), "安装HalvernPomaro，在电脑端使用星际远征");
  window_.reset();

  // The service without the app: the configured name stays, the default logo shows.
  ClearAppDetailCacheForTesting();
  standin.Configure({{"apps", nlohmann::json::object()}}, {{"app_detail", {{{"status", 500}}}}});
  g.install_config.display_name = "Configured";
  PartsWindow& plain = Open(kStartCard);
  EXPECT_EQ(g.install_config.display_name, "Configured");
  EXPECT_TRUE(plain.app_icon_path.empty());
  EXPECT_EQ(plain.app_label->GetBkImage(), "img/sdk_pmo.png");
}

TEST_F(CarouselTest, AnAppsOwnResourcesWinOnlyUnderAPlainAppId) {
  GConfig& g = GetGConfig();
  g.use_outer_resource = true;
  g.install_config.app_id = "com.example.game";
  const std::string logo = GetInstallerResPath("com.example.game", "img\\app_logo.png");
  const std::string hover = GetInstallerResPath("com.example.game", "img\\main_app_btn_hover.png");
  for (const std::string& file : {logo, hover}) {
    ASSERT_EQ(platform::CreateFolders(file.substr(0, file.rfind('\\'))), platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::WriteFileAtomic(file, *ui::Resources::Read("img/app_logo.png"), platform::FileSync::kNone), 0u);
  }
  EXPECT_EQ(ResolveResourcePath("img/main_app_btn_hover.png", "img/main_btn_normal.png"), hover);
  EXPECT_EQ(ResolveResourcePath("img/main_app_btn_disable.png", "img/main_btn_disable.png"), "img/main_btn_disable.png");
  {
    // The outer logo wins over the icon that the details gave.
    PartsWindow& w = Open(kStartCard);
    EXPECT_EQ(w.app_label->GetBkImage(), logo);
    window_.reset();
  }

  // An app id that is no plain name reaches no file, even one planted where it would point.
  g.install_config.app_id = "..\\evil";
  g.app_specific_install = true;
  const std::string planted = GetInstallerResPath("..\\evil", "img\\main_app_btn_hover.png");
  ASSERT_EQ(platform::CreateFolders(planted.substr(0, planted.rfind('\\'))), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::WriteFileAtomic(planted, "x", platform::FileSync::kNone), 0u);
  EXPECT_EQ(ResolveResourcePath("img/main_app_btn_hover.png", "img/main_btn_normal.png"), "img/main_btn_normal.png");
  PartsWindow& w = Open(kStartCard);
  EXPECT_EQ(w.app_label->GetBkImage(), "img/sdk_pmo.png");
}

}  // namespace
}  // namespace window_parts
