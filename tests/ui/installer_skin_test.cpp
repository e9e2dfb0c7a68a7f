// The installer window's skin from the program's skin archive: every control the windows look up, its
// kind and first state, the geometry of the cards, and pictures of the cards as users see them.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_prefix.h"
#include "platform/resources.h"
#include "ui/render.h"
#include "ui/test_driver.h"
#include "ui/window.h"
#include "ui_test_env.h"

namespace {

// The returned pointer is only kept so that the display environment is registered during static
// initialisation, before any test runs.
[[maybe_unused]] auto* const g_display = ui_test::AddDisplay();

using ui::ControlKind;

// Each test starts from the real skin: the archive is read from this module's ZIPRES resource 102,
// and the window is created from its XML but not shown.
class InstallerSkin : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs against a missing archive or
    // window.
    auto zip = platform::FindResource(platform::CurrentModule(), "ZIPRES", 102);
    ASSERT_TRUE(zip.has_value());
    ASSERT_TRUE(ui::Resources::SetArchive(*zip));
    ui::Window::Options o;
    o.class_name = "quenlix_install";
    o.title = "HalvernPomaro";
    ASSERT_TRUE(w_.Create(o, "quenli_install_ui.xml"));
  }
  // The archive is global state, so it is cleared here so that the next test's SetArchive starts
  // from nothing.
  void TearDown() override { ui::Resources::Clear(); }

  // Looks a control up by name and records a non-fatal failure naming it when it is absent; the
  // result may then be null.
  ui::Control* C(const char* name) {
    ui::Control* c = w_.FindControl(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  // The picture is only taken once the GTK window is mapped and its height equals the skin's
  // height, so that a window still being laid out is not compared. Pictures go to this test's
  // prefix and are checked against the reference folder.
  void Picture(const std::string& name) {
    w_.Show();
    ASSERT_TRUE(ui::RunUntil([&] {
      return gtk_widget_get_mapped(GTK_WIDGET(w_.gtk_window())) &&
             gtk_widget_get_height(GTK_WIDGET(w_.gtk_window())) == w_.height();
    }));
    ui_test::CheckPicture(w_, prefix_.dir(), name, QUENLIX_REFERENCE_DIR);
  }

  fixtures::TempPrefix prefix_;
  ui::Window w_;
};

// Lists each control the windows look up, with its kind and the visibility IsVisible reports right
// after loading, followed by the window geometry and the first states of the controls.
TEST_F(InstallerSkin, EveryControlTheWindowsUse) {
  struct Case {
    const char* name;
    ControlKind kind;
    bool visible;
  } cases[] = {
      {"main_card", ControlKind::kVertical, true},
      {"display_card", ControlKind::kVertical, true},
      {"title_bar", ControlKind::kHorizontal, true},
      {"title_tag_label", ControlKind::kLabel, true},
      {"service_notice_label", ControlKind::kLabel, true},
      {"mini_btn", ControlKind::kButton, true},
      {"close_btn", ControlKind::kButton, true},
      {"main_display_card", ControlKind::kVertical, true},
      {"main_logo_card", ControlKind::kHorizontal, true},
      {"main_logo_tag_label", ControlKind::kLabel, true},
      {"app_logo_card", ControlKind::kVertical, false},
      {"app_label", ControlKind::kLabel, true},
      {"app_install_name_label", ControlKind::kLabel, true},
      {"app_install_tips_label", ControlKind::kLabel, true},
      {"install_btn", ControlKind::kButton, true},
      {"complete_btn", ControlKind::kButton, false},
      {"installing_display_card", ControlKind::kVertical, false},
      {"carousel_card", ControlKind::kHorizontal, true},
      {"carousel_0_btn", ControlKind::kButton, true},
      {"carousel_3_btn", ControlKind::kButton, true},
      {"install_start_card", ControlKind::kHorizontal, true},
      {"authorize_option", ControlKind::kOption, true},
      {"agreement_label", ControlKind::kButton, true},
      {"policy_label", ControlKind::kButton, true},
      {"expand_btn", ControlKind::kButton, true},
      {"expand_label", ControlKind::kButton, true},
      {"custom_install_card", ControlKind::kVertical, false},
      {"browse_label", ControlKind::kLabel, true},
      {"browse_layout", ControlKind::kHorizontal, true},
      {"install_path_edit", ControlKind::kEdit, true},
      {"browse_btn", ControlKind::kButton, true},
      {"disk_label", ControlKind::kLabel, true},
      {"space_info_layout", ControlKind::kHorizontal, true},
      {"need_space_label", ControlKind::kLabel, true},
      {"left_space_label", ControlKind::kLabel, true},
      {"options_panel", ControlKind::kHorizontal, true},
      {"start_menu_option", ControlKind::kOption, true},
      {"desktop_link_option", ControlKind::kOption, true},
      {"auto_start_option", ControlKind::kOption, true},
      {"installing_card", ControlKind::kVertical, false},
      {"installing_precent_label", ControlKind::kLabel, true},
      {"feedback_icon", ControlKind::kButton, true},
      {"feedback_label", ControlKind::kButton, true},
      {"installing_progress", ControlKind::kProgress, true},
      {"installing_brand_hint", ControlKind::kLabel, true},
  };
  // C has already reported a missing control, so skipping it here keeps the remaining cases
  // checked.
  for (const Case& c : cases) {
    ui::Control* control = C(c.name);
    if (!control) continue;
    EXPECT_EQ(control->kind(), c.kind) << c.name;
    EXPECT_EQ(control->IsVisible(), c.visible) << c.name;
  }
  // The window opens at 664 x 480 and may grow to a height of 588; the caption strip is 48 high.
  EXPECT_EQ(w_.width(), 664);
  EXPECT_EQ(w_.height(), 480);
  EXPECT_EQ(w_.spec().max_height, 588);
  EXPECT_EQ(w_.spec().caption_height, 48);
  // Before the user agrees, the install button is disabled and the agreement option is off. The
  // three install options start on, the path edit is read-only, and the progress is 0.
  EXPECT_FALSE(C("install_btn")->IsEnabled());
  EXPECT_EQ(C("install_btn")->GetText(), "立即安装");
  EXPECT_FALSE(C("authorize_option")->IsSelected());
  EXPECT_TRUE(C("start_menu_option")->IsSelected());
  EXPECT_TRUE(C("desktop_link_option")->IsSelected());
  EXPECT_TRUE(C("auto_start_option")->IsSelected());
  EXPECT_FALSE(C("install_path_edit")->IsEnabled());
  EXPECT_EQ(C("installing_progress")->GetValue(), 0);
  EXPECT_EQ(C("installing_precent_label")->GetText(), "0.00% 正在下载，请稍候...");
  EXPECT_EQ(C("feedback_label")->GetText(), "加频道反馈");
}

// The tag labels are hidden and the minimise button is padded by 340, so the picture and the
// positions below do not depend on them.
TEST_F(InstallerSkin, StartCard) {
  C("title_tag_label")->SetVisible(false);
  C("main_logo_tag_label")->SetVisible(false);
  C("mini_btn")->SetPadding({340, 16, 0, 0});
  Picture("start_card");
  // The button is centred: (664 - 148) / 2 = 258. Its top is 68 + 160 + 24 = 252.
  EXPECT_EQ(C("install_btn")->GetPos(), (ui::Rect{258, 68 + 160 + 24, 148, 42}));
  // The minimise button's x is 262 + 340 = 602, where 262 = 16 + 88 + 8 + 150, and the close
  // button lies 32 to its right, at 634.
  EXPECT_EQ(C("close_btn")->GetPos().x, 16 + 88 + 8 + 150 + 340 + 16 + 16);
  EXPECT_EQ(C("mini_btn")->GetPos().x, 16 + 88 + 8 + 150 + 340);
  // The agreement row spans the full 664 width at y = 427.
  EXPECT_EQ(C("install_start_card")->GetPos(), (ui::Rect{0, 355 + 72, 664, 22}));
  // Agreeing enables the install button (as the window does it).
  C("authorize_option")->Selected(true);
  // The enabled look is set by hand with the normal image, the same hot image and white text, as
  // the window would do it.
  C("install_btn")->SetEnabled(true);
  C("install_btn")->SetNormalImage("img/main_btn_normal.png");
  C("install_btn")->SetHotImage("img/main_btn_normal.png");
  C("install_btn")->SetTextColor(0xFFFFFFFF);
  Picture("start_card_agreed");
}

// The custom-install card is opened the way the window opens it: with another background, the
// expand button's up image, sample path and space texts, and a window grown to 664 x 596.
TEST_F(InstallerSkin, CustomInstallCardHeights) {
  C("title_tag_label")->SetVisible(false);
  C("main_logo_tag_label")->SetVisible(false);
  C("mini_btn")->SetPadding({340, 16, 0, 0});
  C("main_card")->SetBkImage("img/bkg_custom_install.png");
  C("expand_btn")->SetNormalImage("img/expand_up_btn_normal.png");
  C("custom_install_card")->SetVisible(true);
  C("install_path_edit")->SetText("C:\\Program Files\\Quenlix");
  C("need_space_label")->SetText("所需剩余空间20.00 GB");
  C("left_space_label")->SetText("可用空间118.42 GB");
  w_.Resize(664, 596);
  Picture("custom_install_card");
  // What each part of the card takes: the browse rows 52, the space row 16, the options 16 + 22.
  EXPECT_EQ(C("browse_label")->GetPos().height + C("browse_layout")->GetPos().height +
                C("browse_layout")->GetPadding().top,
            52);
  EXPECT_EQ(C("space_info_layout")->GetPos().height, 16);
  // This matches the floating placement in the layout tests: left 558, top 2, right 630, bottom 30
  // gives a width of 72 and a height of 28.
  EXPECT_EQ(C("browse_btn")->GetPos(), (ui::Rect{558, 2, 72, 28}));
  EXPECT_EQ(C("disk_label")->GetPos(), (ui::Rect{48, 6, 40, 22}));
  const ui::Rect options = C("options_panel")->GetPos();
  // The panel's position is taken as relative to the card, so the card's y is added to it; the
  // panel's bottom must stay within the 596 height.
  EXPECT_LE(C("custom_install_card")->GetPos().y + options.y + options.height, 596);
}

// The main display and the agreement row are swapped for the installing cards, with progress at 37
// and a matching text.
TEST_F(InstallerSkin, InstallingCard) {
  C("title_tag_label")->SetVisible(false);
  C("mini_btn")->SetPadding({340, 16, 0, 0});
  C("main_display_card")->SetVisible(false);
  C("install_start_card")->SetVisible(false);
  C("installing_display_card")->SetVisible(true);
  C("installing_card")->SetVisible(true);
  C("display_card")->SetBkImage("img/carousel_0.png");
  C("installing_precent_label")->SetText("37.50% 正在下载Pomaro组件，请稍候...");
  C("installing_progress")->SetValue(37);
  C("installing_brand_hint")->SetText("Halvernzodazi｜Powered by Intel® Bridge Technology and Rozirev");
  Picture("installing_card");
  // The card starts at 355 + 32 = 387. The progress bar is inset 32 on each side, 664 - 64 = 600,
  // and sits at y = 22 + 8 = 30.
  EXPECT_EQ(C("installing_card")->GetPos(), (ui::Rect{0, 355 + 32, 664, 62}));
  EXPECT_EQ(C("installing_progress")->GetPos(), (ui::Rect{32, 22 + 8, 600, 6}));
  // 305 is the same left padding the horizontal-row layout test gives its first 12-wide child.
  EXPECT_EQ(C("carousel_0_btn")->GetPos().x, 305);
}

// The logo card is swapped for the app variant with sample texts; only the picture is checked
// here, no geometry.
TEST_F(InstallerSkin, AppLogoCard) {
  C("title_tag_label")->SetVisible(false);
  C("mini_btn")->SetPadding({340, 16, 0, 0});
  C("main_logo_card")->SetVisible(false);
  C("app_logo_card")->SetVisible(true);
  C("app_install_name_label")->SetText("星际农场");
  C("app_install_tips_label")->SetText("安装HalvernPomaro，在电脑端使用星际农场");
  Picture("start_card_app");
}

}  // namespace
