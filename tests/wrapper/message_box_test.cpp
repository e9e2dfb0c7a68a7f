// The message box and the feedback tip box on a real X server, with the program's own skin archive:
// results of every button, what each click reports and starts, keyboard use, and pictures of the
// boxes compared with the reference pictures kept beside this test.
#include "wrapper/message_box.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_prefix.h"
#include "config/global_config.h"
#include "platform/resources.h"
#include "ui/render.h"
#include "ui/test_driver.h"
#include "../ui/ui_test_env.h"

namespace {

// The call runs during static initialisation, before gtest starts any test. The pointer is never
// read; the variable exists only so that the call happens.
[[maybe_unused]] auto* const g_display = ui_test::AddDisplay();

// Collects what the dialog actions receive, in call order, so that a test can compare whole
// sequences. Tests reset it with r_ = {} before each case so that one case's entries do not carry
// into the next.
struct Recorded {
  std::vector<std::string> events;     // "begin card<-source", "end ...", "click card element setup=.."
  std::vector<std::string> links;      // "link|diagnosis" or "page|diagnosis"
  std::vector<std::string> cancels;    // product ids sent "cancel_install"
};

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skin comes from resource 102 of type ZIPRES in the test binary itself. If it is missing,
    // the fatal assertion ends SetUp and gtest skips the test body.
    auto zip = platform::FindResource(platform::CurrentModule(), "ZIPRES", 102);
    ASSERT_TRUE(zip.has_value());
    ASSERT_TRUE(ui::Resources::SetArchive(*zip));
    DialogActions a;
    // Links are recorded with "|1" or "|0" for the diagnosis flag, so a test can see which choice
    // reached the action.
    a.open_feedback_link = [this](const std::string& link, bool d) { r_.links.push_back(link + "|" + (d ? "1" : "0")); };
    a.open_feedback_page = [this](bool d) { r_.links.push_back(std::string("page|") + (d ? "1" : "0")); };
    a.report_exposure = [this](bool begin, std::string_view card, std::string_view source) {
      r_.events.push_back(std::string(begin ? "begin " : "end ") + std::string(card) + "<-" + std::string(source));
    };
    // Every report parameter is appended as key=value; this is how the feedback box's "setup"
    // choice shows up in r_.events.
    a.report_click = [this](std::string_view card, std::string_view, std::string_view element, ReportParams& p) {
      std::string e = "click " + std::string(card) + " " + std::string(element);
      for (auto& [k, v] : p) e += " " + k + "=" + v;
      r_.events.push_back(e);
    };
    a.send_cancel_install = [this](const std::string& product) { r_.cancels.push_back(product); };
    SetDialogActions(a);
  }
  // The actions capture this, so they are dropped before the fixture goes away, and then the skin
  // archive is released.
  void TearDown() override {
    ResetDialogActions();
    ui::Resources::Clear();
  }

  // Runs `action` once on the dialog of `class_name` as soon as it is on screen (from inside its
  // modal loop).
  void WhenShown(const char* class_name, std::function<void(ui::Window&)> action) {
    // The action is stored, and a GLib timeout polls every 20 ms until a window of class_name
    // exists and is mapped. This must be called before the blocking Show call, because the poll
    // only runs inside that call's modal loop.
    pending_ = std::move(action);
    class_ = class_name;
    g_timeout_add(20, [](gpointer self) -> gboolean {
      auto* t = static_cast<DialogTest*>(self);
      ui::Window* w = ui::FromHandle(ui::FindWindow(t->class_));
      if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()))) return G_SOURCE_CONTINUE;
      // The action is moved out before it runs, so pending_ is free again, and G_SOURCE_REMOVE
      // ensures it runs only once.
      auto action = std::move(t->pending_);
      action(*w);
      return G_SOURCE_REMOVE;
    }, this);
  }

  void CheckPicture(ui::Window& w, const std::string& name) {
    ui_test::CheckPicture(w, prefix_.dir(), name, QUENLIX_REFERENCE_DIR);
  }

  fixtures::TempPrefix prefix_;
  Recorded r_;
  std::function<void(ui::Window&)> pending_;
  // Points at the literal passed to WhenShown, which lives for the whole program.
  const char* class_ = "";
};

// An empty button text hides that button. Each button maps to its own result constant, and each
// case must record exactly one begin, one click and one end report.
TEST_F(DialogTest, MessageBoxResultsAndWhatEachButtonDoes) {
  struct Case {
    const char* confirm;
    const char* cancel;
    const char* click;
    uint32_t result;
    bool confirm_shown, cancel_shown;
  } cases[] = {
      {"确定", "取消", "confirm_btn", kDialogConfirm, true, true},
      {"确定", "取消", "cancel_btn", kDialogCancel, true, true},
      {"确定", "取消", "close_btn", kDialogClose, true, true},
      {"确定", "", "confirm_btn", kDialogConfirm, true, false},
      {"", "", "close_btn", kDialogClose, false, false},
  };
  // Gives send_cancel_install a product id to pass on; it is cleared after the loop.
  GetGConfig().sdk_product = "pc_sdk_demo";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.click) + " confirm=" + c.confirm + " cancel=" + c.cancel);
    r_ = {};
    bool clicked = false;
    WhenShown("quenlix_install_messagebox", [&](ui::Window& w) {
      EXPECT_EQ(w.FindControl("confirm_btn")->IsVisible(), c.confirm_shown);
      EXPECT_EQ(w.FindControl("cancel_btn")->IsVisible(), c.cancel_shown);
      if (c.confirm_shown && !c.cancel_shown) {
        // With only the confirm button visible, its padding must equal {196, 0, 0, 0}.
        EXPECT_EQ(w.FindControl("confirm_btn")->GetPadding(), (ui::Edges{196, 0, 0, 0}));
      }
      EXPECT_EQ(w.FindControl("title_label")->GetText(), "安装建议");
      EXPECT_EQ(w.title(), "HalvernPomaro");
      clicked = ui::ClickControl(w, c.click);
      // This is checked inside the callback, while the box is still open after the click.
      EXPECT_FALSE(w.FindControl(c.click)->IsEnabled()) << "a pressed button is disabled at once";
    });
    // The call blocks in the box's modal loop; the WhenShown callback clicks from inside that
    // loop, so the result is ready when the call returns.
    const uint32_t result = ShowTinyMessageBox(0, "removeable_tip_card", "custom_install_card", "安装建议",
                                               "内容", "https://join.example/x", c.confirm, c.cancel);
    EXPECT_TRUE(clicked);
    EXPECT_EQ(result, c.result);
    const std::vector<std::string> expected = {"begin removeable_tip_card<-custom_install_card",
                                               std::string("click removeable_tip_card ") + c.click,
                                               "end removeable_tip_card<-custom_install_card"};
    EXPECT_EQ(r_.events, expected);
    // Every box's confirm tells the SDK that the user cancelled, whatever the box was shown for.
    EXPECT_EQ(r_.cancels, result == kDialogConfirm ? std::vector<std::string>{"pc_sdk_demo"} : std::vector<std::string>{});
    // Once the call has returned, no window of the message box class may remain.
    EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox"), 0u);
  }
  GetGConfig().sdk_product.clear();
}

TEST_F(DialogTest, FeedbackLinkOfTheMessageBoxOpensTheLinkWithDiagnosisAndStays) {
  // Both feedback controls open the link while the box stays open; close_btn then ends it with
  // kDialogClose.
  WhenShown("quenlix_install_messagebox", [&](ui::Window& w) {
    EXPECT_TRUE(ui::ClickControl(w, "feedback_label"));
    EXPECT_TRUE(ui::ClickControl(w, "feedback_icon"));
    EXPECT_FALSE(w.IsClosed());
    EXPECT_TRUE(ui::ClickControl(w, "close_btn"));
  });
  EXPECT_EQ(ShowTinyMessageBox(0, "install_fail_card", "installing_card", "t", "c", "https://join.example/g", "好", ""),
            kDialogClose);
  // Both clicks pass diagnosis as 1. events[0] is the begin report, so the two clicks are entries
  // 1 and 2.
  EXPECT_EQ(r_.links, (std::vector<std::string>{"https://join.example/g|1", "https://join.example/g|1"}));
  EXPECT_EQ(r_.events[1], "click install_fail_card feedback_label");
  EXPECT_EQ(r_.events[2], "click install_fail_card feedback_icon");
}

// Only confirm_btn makes ConfirmQuitInstall return true and send cancel_install; the box is
// reported as quit_install_card whatever card it came from.
TEST_F(DialogTest, QuitConfirmationTellsTheSdkOnlyWhenConfirmed) {
  GetGConfig().sdk_product = "pc_sdk_demo";
  for (const char* button : {"cancel_btn", "close_btn", "confirm_btn"}) {
    SCOPED_TRACE(button);
    r_ = {};
    WhenShown("quenlix_install_messagebox", [&](ui::Window& w) {
      // The product name passed to ConfirmQuitInstall appears inside the content text.
      EXPECT_EQ(w.FindControl("content_label")->GetText(), "确定要退出安装星际农场程序吗？");
      EXPECT_EQ(w.FindControl("confirm_btn")->GetText(), "退出");
      EXPECT_EQ(w.FindControl("cancel_btn")->GetText(), "取消");
      ui::ClickControl(w, button);
    });
    const bool confirmed = ConfirmQuitInstall(0, "installing_card", "星际农场", "https://join.example/g");
    EXPECT_EQ(confirmed, std::string(button) == "confirm_btn");
    EXPECT_EQ(r_.cancels, confirmed ? std::vector<std::string>{"pc_sdk_demo"} : std::vector<std::string>{});
    EXPECT_EQ(r_.events.front(), "begin quit_install_card<-installing_card");
  }
  GetGConfig().sdk_product.clear();
}

// The diagnosis option starts ticked. Unticking it turns the opened link's flag to 0 and the
// click's setup to "disable". The join button yields kDialogConfirm and opens the link; the forum
// button yields kDialogCancel and opens the page.
TEST_F(DialogTest, FeedbackTipBoxPassesTheDiagnosisChoice) {
  struct Case {
    bool untick;
    const char* button;
    uint32_t result;
    const char* opened;
    const char* setup;
  } cases[] = {
      {false, "joinhublo_btn", kDialogConfirm, "https://join.example/g|1", "enable"},
      {true, "joinhublo_btn", kDialogConfirm, "https://join.example/g|0", "disable"},
      {false, "forum_btn", kDialogCancel, "page|1", "enable"},
      {true, "forum_btn", kDialogCancel, "page|0", "disable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.untick ? " unticked" : " ticked"));
    r_ = {};
    WhenShown("quenlix_install_feedback_box", [&](ui::Window& w) {
      EXPECT_TRUE(w.FindControl("diagnosis_option")->IsSelected()) << "ticked at first";
      if (c.untick) ui::ClickControl(w, "diagnosis_option");
      ui::ClickControl(w, c.button);
    });
    EXPECT_EQ(ShowFeedbackTipBox(0, "installing_card", "https://join.example/g"), c.result);
    EXPECT_EQ(r_.links, std::vector<std::string>{c.opened});
    const std::vector<std::string> expected = {"begin install_feedback_tip_card<-installing_card",
                                               std::string("click install_feedback_tip_card ") + c.button +
                                                   " setup=" + c.setup,
                                               "end install_feedback_tip_card<-installing_card"};
    EXPECT_EQ(r_.events, expected);
  }
  // The close button opens nothing.
  r_ = {};
  WhenShown("quenlix_install_feedback_box", [&](ui::Window& w) { ui::ClickControl(w, "close_btn"); });
  EXPECT_EQ(ShowFeedbackTipBox(0, "installing_card", "https://join.example/g"), kDialogClose);
  EXPECT_TRUE(r_.links.empty());
}

TEST_F(DialogTest, KeyboardAlone) {
  // Tab to the cancel button and press it.
  WhenShown("quenlix_install_messagebox", [&](ui::Window& w) {
    // Focus moves at most ten times, so a box that never focuses cancel_btn fails the checks below
    // instead of looping forever.
    for (int i = 0; i < 10; ++i) {
      ui::MoveFocus(w);
      if (w.FocusedControl() && w.FocusedControl()->name() == "cancel_btn") break;
    }
    // A failing ASSERT returns only from this lambda; the box then stays open.
    ASSERT_NE(w.FocusedControl(), nullptr);
    EXPECT_EQ(w.FocusedControl()->name(), "cancel_btn");
    // Activating the focused button must act like a click: false is returned and the click report
    // names cancel_btn.
    ui::ActivateFocus(w);
  });
  EXPECT_EQ(ConfirmQuitInstall(0, "install_start_card", "HalvernPomaro", ""), false);
  EXPECT_EQ(r_.events[1], "click quit_install_card cancel_btn");
}

// Each box is closed right after its picture, so the blocking call returns and the next WhenShown
// can find a new box. Pictures are written under prefix_.dir() and compared with those in
// QUENLIX_REFERENCE_DIR.
TEST_F(DialogTest, PicturesOfTheBoxes) {
  WhenShown("quenlix_install_messagebox", [&](ui::Window& w) {
    CheckPicture(w, "quit_install_box");
    ui::ClickControl(w, "close_btn");
  });
  ConfirmQuitInstall(0, "installing_card", "HalvernPomaro", "");
  WhenShown("quenlix_install_messagebox", [&](ui::Window& w) {
    CheckPicture(w, "env_check_failed_box");
    ui::ClickControl(w, "close_btn");
  });
  ShowTinyMessageBox(0, "check_env_failed_card", "installing_card", "环境检测不支持",
                     "当前设备无法运行软件，期待您再次回来", "", "取消安装", "");
  WhenShown("quenlix_install_feedback_box", [&](ui::Window& w) {
    CheckPicture(w, "feedback_tip_box");
    ui::ClickControl(w, "close_btn");
  });
  ShowFeedbackTipBox(0, "installing_card", "");
}

// Keys come out in alphabetical order, and "hwnd" is present only when a window value is given,
// even an empty product id stays as "".
TEST(InstallerState, JsonCarriesTheWindowOnlyWhenPresent) {
  EXPECT_EQ(InstallerStateText("cancel_install", "pc_sdk", std::nullopt),
            R"({"product_id":"pc_sdk","state":"cancel_install"})");
  EXPECT_EQ(InstallerStateText("start_install", "", 66212), R"({"hwnd":66212,"product_id":"","state":"start_install"})");
}

}  // namespace
