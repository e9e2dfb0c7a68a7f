/*
 * Builds and shows the installer's two skinned modal dialogs. A process-wide DialogActions set
 * starts as the built-in feedback and report functions and can be partly replaced under a mutex.
 * Each dialog copies that set when it is constructed. Each show function first refuses the box
 * while the run is stopping. It then opens the window, which begins the card's exposure, fills the
 * window and runs it modally. The dialog's Notify maps the clicked control to a dialog result,
 * closes, and reports the click.
 */
#include "wrapper/message_box.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/log/install_logger.h"
#include "install_report/install_events.h"
#include "config/global_config.h"
#include "feedback/feedback.h"
#include "tool/installer_state.h"

namespace {

constexpr char kDefaultTitle[] = "HalvernPomaro";

// Sent with no window handle (std::nullopt), so the state message carries only the state and the
// product.
void SendCancelInstall(const std::string& product_id) {
  SendInstallerState("cancel_install", product_id, std::nullopt);
}

// The production actions. They stay in use until SetDialogActions replaces some of them, and
// ResetDialogActions restores them.
DialogActions BuiltIn() {
  DialogActions a;
  a.open_feedback_link = feedback::OpenFeedbackLink;
  a.open_feedback_page = feedback::OpenFeedbackPage;
  a.report_exposure = ReportFeedbackTipCardExposure;
  a.report_click = ReportQuitInstallCardClick;
  a.send_cancel_install = SendCancelInstall;
  return a;
}

std::mutex g_actions_mutex;
// Built on first use as a function-local static. Callers read or write it only while holding
// g_actions_mutex.
DialogActions& Actions() {
  static DialogActions actions = BuiltIn();
  return actions;
}

// Returns a copy taken under the lock, so a later SetDialogActions cannot change the functions of
// a dialog that is already open.
DialogActions CurrentActions() {
  std::lock_guard lock(g_actions_mutex);
  return Actions();
}

// Uses the configured display name only when it is set and not empty; otherwise the built-in
// default title, so a box never opens untitled.
std::string DialogTitle() {
  const auto name = GetGConfig().display_name();
  return name && !name->empty() ? *name : std::string(kDefaultTitle);
}

// What both dialogs share: the card, its exposure from showing to destruction, click reports.
class SkinnedDialog : public ui::Window {
 public:
  SkinnedDialog(std::string card_id, std::string source_card_id, std::string join_link)
      : actions_(CurrentActions()),
        card_id_(std::move(card_id)),
        source_card_id_(std::move(source_card_id)),
        join_link_(std::move(join_link)) {}
  // Ends the exposure that Open began, and only if Open ran. Open sets exposed_ before Create, so
  // a box whose window failed to create still reports its end.
  ~SkinnedDialog() override {
    if (exposed_) actions_.report_exposure(false, card_id_, source_card_id_);
  }

  // Returns whether the skinned window was created; the show functions run ShowModal only on true.
  bool Open(ui::WindowHandle parent, const char* class_name, const char* skin) {
    actions_.report_exposure(true, card_id_, source_card_id_);
    exposed_ = true;
    ui::Window::Options o;
    o.class_name = class_name;
    o.title = DialogTitle();
    o.owner = parent;
    return Create(o, skin);
  }

 protected:
  void ReportClick(std::string_view element, ReportParams params = {}) {
    actions_.report_click(card_id_, source_card_id_, element, params);
  }
  DialogActions actions_;
  std::string card_id_, source_card_id_, join_link_;
  bool exposed_ = false;
};

class TinyMessageBox : public SkinnedDialog {
 public:
  using SkinnedDialog::SkinnedDialog;

  void InitWindow() override {
    close_btn_ = FindControl("close_btn");
    confirm_btn_ = FindControl("confirm_btn");
    cancel_btn_ = FindControl("cancel_btn");
    title_label_ = FindControl("title_label");
    content_label_ = FindControl("content_label");
    feedback_icon_ = FindControl("feedback_icon");
    feedback_label_ = FindControl("feedback_label");
  }

  // Only clicks with a sender count. Each button closes with its own dialog result and reports its
  // element name; the close, confirm and cancel buttons are then disabled against a second click
  // while the window goes.
  void Notify(ui::Notification& n) override {
    if (n.type != "click" || !n.sender) return;
    ui::Control* s = n.sender;
    if (s == close_btn_) {
      Close(kDialogClose);
      ReportClick("close_btn");
      s->SetEnabled(false);
    } else if (s == confirm_btn_) {
      Close(kDialogConfirm);
      ReportClick("confirm_btn");
      // Whatever the box was shown for, its confirm tells the SDK that the user cancelled.
      actions_.send_cancel_install(GetGConfig().sdk_product);
      s->SetEnabled(false);
    } else if (s == cancel_btn_) {
      Close(kDialogCancel);
      ReportClick("cancel_btn");
      s->SetEnabled(false);
    } else if (s == feedback_icon_ || s == feedback_label_) {
      // The join link, with the diagnosis upload and its text on the clipboard.
      actions_.open_feedback_link(join_link_, true);
      ReportClick(s == feedback_icon_ ? "feedback_icon" : "feedback_label");
    }
  }

  // Any control the skin lacks (still null) is skipped. An empty button text hides that button
  // rather than labelling it.
  void Fill(std::string_view title, std::string_view content, std::string_view confirm, std::string_view cancel) {
    if (title_label_) title_label_->SetText(title);
    if (content_label_) content_label_->SetText(content);
    if (confirm_btn_) {
      if (confirm.empty()) {
        confirm_btn_->SetVisible(false);
      } else {
        confirm_btn_->SetText(confirm);
      }
    }
    if (cancel_btn_) {
      if (cancel.empty()) {
        cancel_btn_->SetVisible(false);
        if (confirm_btn_) confirm_btn_->SetPadding({196, 0, 0, 0});
      } else {
        cancel_btn_->SetText(cancel);
      }
    }
  }

 private:
  ui::Control *close_btn_ = nullptr, *confirm_btn_ = nullptr, *cancel_btn_ = nullptr;
  ui::Control *title_label_ = nullptr, *content_label_ = nullptr;
  ui::Control *feedback_icon_ = nullptr, *feedback_label_ = nullptr;
};

class FeedbackTipBox : public SkinnedDialog {
 public:
  using SkinnedDialog::SkinnedDialog;

  void InitWindow() override {
    close_btn_ = FindControl("close_btn");
    joinhublo_btn_ = FindControl("joinhublo_btn");
    forum_btn_ = FindControl("forum_btn");
    diagnosis_option_ = FindControl("diagnosis_option");
    content_label_ = FindControl("content_label");
  }

  void Notify(ui::Notification& n) override {
    if (n.type != "click" || !n.sender) return;
    ui::Control* s = n.sender;
    // The diagnosis choice is read at click time, so both the link actions and the setup report
    // follow the option's state when the button was pressed; the close button ignores it.
    const bool diagnosis = diagnosis_option_ && diagnosis_option_->IsSelected();
    const ReportParams setup{{"setup", diagnosis ? "enable" : "disable"}};
    if (s == close_btn_) {
      Close(kDialogClose);
      ReportClick("close_btn");
    } else if (s == joinhublo_btn_) {
      Close(kDialogConfirm);
      actions_.open_feedback_link(join_link_, diagnosis);
      ReportClick("joinhublo_btn", setup);
    } else if (s == forum_btn_) {
      Close(kDialogCancel);
      actions_.open_feedback_page(diagnosis);
      ReportClick("forum_btn", setup);
    }
  }

 private:
  ui::Control *close_btn_ = nullptr, *joinhublo_btn_ = nullptr, *forum_btn_ = nullptr;
  ui::Control *diagnosis_option_ = nullptr, *content_label_ = nullptr;
};

}  // namespace

// Only members that hold a function replace the current ones, so a DialogActions with just
// report_click set swaps that one and keeps the rest. Dialogs already constructed keep their
// copies.
void SetDialogActions(const DialogActions& actions) {
  std::lock_guard lock(g_actions_mutex);
  DialogActions& a = Actions();
  if (actions.open_feedback_link) a.open_feedback_link = actions.open_feedback_link;
  if (actions.open_feedback_page) a.open_feedback_page = actions.open_feedback_page;
  if (actions.report_exposure) a.report_exposure = actions.report_exposure;
  if (actions.report_click) a.report_click = actions.report_click;
  if (actions.send_cancel_install) a.send_cancel_install = actions.send_cancel_install;
}

void ResetDialogActions() {
  std::lock_guard lock(g_actions_mutex);
  // Rebuilds the whole set from BuiltIn, dropping every replacement at once.
  Actions() = BuiltIn();
}

namespace {

// Once the run is being stopped no box opens: it ends at once as its close button would end it.
bool RefusedAfterStop(std::string_view card_id) {
  // While the toolkit refuses modal loops the box is never constructed, so no exposure is
  // reported. The caller gets kDialogClose, as from the close button.
  if (!ui::ModalLoopsRefused()) return false;
  QLOG("the run is stopping: box {} not shown", card_id);
  return true;
}

}  // namespace

uint32_t ShowTinyMessageBox(ui::WindowHandle parent, std::string_view card_id, std::string_view source_card_id,
                            std::string_view title, std::string_view content, const std::string& join_link,
                            std::string_view confirm_text, std::string_view cancel_text) {
  if (RefusedAfterStop(card_id)) return kDialogClose;
  TinyMessageBox box{std::string(card_id), std::string(source_card_id), join_link};
  // A failed Create also yields kDialogClose, so callers cannot tell a refused or missing box from
  // the user's close.
  if (!box.Open(parent, "quenlix_install_messagebox", "quenli_install_messagebox.xml")) {
    QLOG("message box not shown: no display or no skin");
    return kDialogClose;
  }
  box.Fill(title, content, confirm_text, cancel_text);
  return box.ShowModal();
}

uint32_t ShowFeedbackTipBox(ui::WindowHandle parent, std::string_view source_card_id, const std::string& join_link) {
  if (RefusedAfterStop("install_feedback_tip_card")) return kDialogClose;
  FeedbackTipBox box{"install_feedback_tip_card", std::string(source_card_id), join_link};
  if (!box.Open(parent, "quenlix_install_feedback_box", "quenli_install_feedback_box.xml")) {
    QLOG("feedback box not shown: no display or no skin");
    return kDialogClose;
  }
  return box.ShowModal();
}

bool ConfirmQuitInstall(ui::WindowHandle parent, std::string_view source_card_id, std::string_view name,
                        const std::string& join_link) {
  const std::string content = fmt::format("确定要退出安装{}程序吗？", name);
  const uint32_t result =
      ShowTinyMessageBox(parent, "quit_install_card", source_card_id, "退出安装", content, join_link, "退出", "取消");
  return result == kDialogConfirm;
}

std::string InstallerStateText(std::string_view state, std::string_view product_id, std::optional<int32_t> hwnd) {
  // dump() without an indent gives the compact one-line JSON text.
  return InstallerStateMessageToJson({std::string(state), std::string(product_id), hwnd}).dump();
}
