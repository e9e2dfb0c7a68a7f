// The installer's small modal dialogs: the message box (a title, a message, up to two buttons, the
// close button and the support channel's link) and the feedback tip box (join the support channel or
// go to the forum, optionally leaving diagnosis information), both skinned windows of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "report/tallyo_client.h"
#include "ui/window.h"

// Dialog results.
inline constexpr uint32_t kDialogConfirm = 1;  // confirm, or join the support channel
inline constexpr uint32_t kDialogCancel = 2;   // cancel, or the forum
inline constexpr uint32_t kDialogClose = 8;    // the dialog's close button (or the system close)

// What the dialogs do beyond themselves. The two feedback actions are the feedback feature's
// (feedback::OpenFeedbackLink, feedback::OpenFeedbackPage), which opens only https links and gets its
// clipboard and link opener from the start-up. Tests replace the actions, the reports and the message
// to the SDK.
struct DialogActions {
  // Opens the support channel's join link; with `with_diagnosis` also starts the diagnosis upload and
  // leaves the diagnosis text on the clipboard.
  std::function<void(const std::string& join_link, bool with_diagnosis)> open_feedback_link;
  // Opens the product's feedback page (with the diagnosis upload when asked).
  std::function<void(bool with_diagnosis)> open_feedback_page;
  // Card events.
  std::function<void(bool begin, std::string_view card_id, std::string_view source_card_id)> report_exposure;
  std::function<void(std::string_view card_id, std::string_view source_card_id, std::string_view element,
                     ReportParams& params)>
      report_click;
  // "cancel_install" for the SDK product, to the SDK's host.
  std::function<void(const std::string& product_id)> send_cancel_install;
};
// Replaces the actions that are set in `actions`; the others stay.
void SetDialogActions(const DialogActions& actions);
// Back to the built-in actions (tests).
void ResetDialogActions();

// The message box. `parent` is disabled while it shows. Its confirm button also tells the SDK that the
// user cancelled the installation ("cancel_install"), whatever the box was shown for. An empty confirm text hides the confirm
// button; an empty cancel text hides the cancel button and moves the confirm button to the middle.
// `join_link` is the support channel's join link for the feedback link. Returns the dialog result.
uint32_t ShowTinyMessageBox(ui::WindowHandle parent, std::string_view card_id, std::string_view source_card_id,
                            std::string_view title, std::string_view content, const std::string& join_link,
                            std::string_view confirm_text, std::string_view cancel_text);

// The feedback tip box (card "install_feedback_tip_card"). Returns the dialog result.
uint32_t ShowFeedbackTipBox(ui::WindowHandle parent, std::string_view source_card_id, const std::string& join_link);

// The quit confirmation ("quit_install_card"): true when the user confirmed. `name` is the product or app named in the question.
bool ConfirmQuitInstall(ui::WindowHandle parent, std::string_view source_card_id, std::string_view name,
                        const std::string& join_link);

// The installer-state message to the SDK (bus message 80005 to client 20001): {"state", "product_id",
// "hwnd" only when present}, its compact text carried as a JSON string.
std::string InstallerStateText(std::string_view state, std::string_view product_id, std::optional<int32_t> hwnd);
