// The installer window's custom-install card: the install folder with its disk badge, the space the
// installation needs and the space left, the browse button and the three options; and the rule that
// enables the install button.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>

#include "common/log/install_logger.h"
#include "config/global_config.h"
#include "install_report/install_events.h"
#include "platform/drives.h"
#include "platform/prefix.h"
#include "ui/folder_dialog.h"
#include "wrapper/install_window.h"
#include "wrapper/message_box.h"

namespace {

// The left-space label takes the first colour when the disk has at least the required space and
// the second when it is short; both button colours are reapplied on every SetInstallButtonState
// call.
constexpr uint32_t kSpaceTextColor = 0xFF888888;
constexpr uint32_t kNoSpaceTextColor = 0xFFFF5F5D;
constexpr uint32_t kButtonTextColor = 0xFFFFFFFF;
constexpr uint32_t kButtonDisabledTextColor = 0xFFA9A9A9;
// The apps whose install button also waits for disk space: a game's package and its assistant
// client's package, comma-separated.
constexpr char kSpaceCheckedAppsSetting[] = "install_button.space_checked_apps";

// BrowseInstallFolder uses this chooser in place of the folder dialog when it is set. An empty
// chooser means the real dialog.
std::mutex g_chooser_mutex;
InstallWindow::FolderChooser g_chooser;  // guarded by g_chooser_mutex

// Gives nullopt when the dialog returns nothing. Otherwise it gives the chosen folder converted to
// Windows form.
std::optional<std::string> ChooseWithDialog(InstallWindow& window) {
  auto host = ui::ChooseFolder(window, "");
  if (!host) return std::nullopt;
  return platform::ToWindowsPath(*host);
}

// The drive letter of a Windows path ("D:..."), upper case; 0 when it has none.
char DriveLetter(const std::string& path) {
  // Needs two characters or more, a colon second and a letter first. "d:\Games" gives 'D';
  // "\\srv\share" and "C" give 0. The unsigned char casts keep isalpha and toupper defined for
  // bytes above 127.
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
}

// A null label is left alone. The two paddings differ only in the left inset, 8 for SSD and 4 for
// HDD.
void SetBadge(ui::Control* label, bool ssd) {
  if (!label) return;
  label->SetText(ssd ? "SSD" : "HDD");
  label->SetTextPadding(ssd ? ui::Edges{8, 0, 0, 3} : ui::Edges{4, 0, 0, 3});
}

}  // namespace

void InstallWindow::SetFolderChooserForTesting(FolderChooser chooser) {
  std::lock_guard lock(g_chooser_mutex);
  g_chooser = std::move(chooser);
}

// The configured app id must equal a whole entry, with no trimming: a setting of "a,b" matches
// "b", but "a, b" does not. An absent or empty app id never matches.
bool InstallWindow::IsSpaceCheckedApp() {
  const std::string app = GetGConfig().install_config.app_id.value_or("");
  if (app.empty()) return false;
  std::stringstream list(platform::GetSetting(kSpaceCheckedAppsSetting, ""));
  for (std::string id; std::getline(list, id, ',');) {
    if (id == app) return true;
  }
  return false;
}

// The space row is shown only when a nonzero size is required and both labels exist; otherwise the
// whole layout is hidden. The disk badge is set in either case.
void InstallWindow::InitSpaceInfo() {
  const GConfig& g = GetGConfig();
  if (g.disk_space_required != 0 && need_space_label && left_space_label) {
    // The periodic timer hangs on the left-space label under space_timer_id, with space_period_ms
    // narrowed to 32 bits.
    SetTimer(left_space_label, space_timer_id, static_cast<uint32_t>(space_period_ms));
    need_space_label->SetText(fmt::format("所需剩余空间{}", FormatByteSize(g.disk_space_required)));
    left_space_label->SetText(FormatLeftSpaceText(g.install_dir));
    // space_enough must be set before SetMainButtonEnabled, which ANDs it in for space-checked
    // apps.
    space_enough = GetDirectoryDiskInfo(g.install_dir).free >= g.disk_space_required;
    left_space_label->SetTextColor(space_enough ? kSpaceTextColor : kNoSpaceTextColor);
    SetMainButtonEnabled(authorize_option && authorize_option->IsSelected());
  } else if (space_info_layout) {
    space_info_layout->SetVisible(false);
  }
  SetBadge(disk_label, GetDirectoryDiskInfo(g.install_dir).ssd);
}

// The cached list is searched first by comparing only the first character of each root with the
// folder's, as they stand. With no match, the numbers are read live from the drive.
DiskInfo InstallWindow::GetDirectoryDiskInfo(const std::string& folder) const {
  const GConfig& g = GetGConfig();
  if (folder.empty()) QLOG("install_directory empty!");
  for (const DiskInfo& disk : g.disk_infos) {
    if (!disk.root.empty() && !folder.empty() && disk.root[0] == folder[0]) return disk;
  }
  QLOG("not found in disk_info_list. install_directory:{}", folder);
  DiskInfo disk;
  disk.root = folder;
  // Without a drive letter, or when the drive reports no facts, total and free keep DiskInfo's
  // defaults. A byte count the drive leaves out reads as 0.
  if (const char letter = DriveLetter(folder)) {
    if (auto facts = platform::CurrentDriveFactsSource()->Facts(letter)) {
      disk.total = facts->total_bytes.value_or(0);
      disk.free = facts->free_bytes.value_or(0);
    }
  }
  disk.system = IsSystemDrive(folder);
  disk.ssd = IsSsdDrive(folder);
  disk.usb = IsUsbDisk(folder);
  // Example: 5 GB free against 6 GB required gives false.
  disk.enough = disk.free >= g.disk_space_required;
  return disk;
}

// Uses the same comparison as space_enough: below the required size the text starts "剩余",
// otherwise "可用空间".
std::string InstallWindow::FormatLeftSpaceText(const std::string& folder) const {
  const DiskInfo disk = GetDirectoryDiskInfo(folder);
  const std::string size = FormatByteSize(disk.free);
  return disk.free < GetGConfig().disk_space_required ? fmt::format("剩余{}", size) : fmt::format("可用空间{}", size);
}

// The cached disk list is refreshed even when the space row is hidden or missing, but the label
// and the button change only while the row is visible. It works on install_path, the user's
// folder, not on g.install_dir.
void InstallWindow::RefreshSpaceInfo() {
  GConfig& g = GetGConfig();
  g.UpdateDiskInfo();
  if (!space_info_layout || !left_space_label || !authorize_option || !space_info_layout->IsVisible()) return;
  left_space_label->SetText(FormatLeftSpaceText(install_path));
  space_enough = GetDirectoryDiskInfo(install_path).free >= g.disk_space_required;
  left_space_label->SetTextColor(space_enough ? kSpaceTextColor : kNoSpaceTextColor);
  SetMainButtonEnabled(authorize_option->IsSelected());
}

void InstallWindow::BrowseInstallFolder() {
  ReportParams none;
  ReportClickEvent(kCustomInstallCard, "browse_btn", none);
  FolderChooser chooser;
  {
    std::lock_guard lock(g_chooser_mutex);
    // The chooser is copied so that it runs without the mutex held. A chooser that calls
    // SetFolderChooserForTesting cannot deadlock.
    chooser = g_chooser;
  }
  const std::optional<std::string> chosen = chooser ? chooser(*this) : ChooseWithDialog(*this);
  // Returns early when the choice is cancelled or empty. A lettered folder that cannot be created
  // also ends the browse with no message.
  if (!chosen || chosen->empty()) return;
  const char letter = DriveLetter(*chosen);
  if (letter != 0 && !EnsureDirectoryExists(*chosen)) return;
  const std::string folder = platform::JoinWindowsPath(*chosen, "Quenlix");
  // Only an NTFS or ReFS lettered drive is taken. install_path must be set before
  // RefreshSpaceInfo, which reads it.
  if (letter != 0 && IsNtfsOrRefsDrive(letter)) {
    install_path = folder;
    if (install_path_edit) install_path_edit->SetText(install_path);
    RefreshSpaceInfo();
    SetBadge(disk_label, GetDirectoryDiskInfo(install_path).ssd);
    return;
  }
  // With no drive letter the tip names the first character: "\\srv\x" gives '\'. The install path
  // is then left unchanged.
  const std::string drive(1, letter != 0 ? letter : (*chosen)[0]);
  ShowTinyMessageBox(handle(), "removeable_tip_card", card_state.id, "安装建议",
                     fmt::format("该目录所在的{}盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS "
                                 "格式且为本地硬盘）",
                                 drive),
                     SupportGroupLink(), "确定", "");
}

namespace {

// An option of the custom card was clicked (before it flips): its new value goes into the
// configuration and the click is reported.
void TakeOptionClick(ui::Control* option, void (GConfig::*set)(std::optional<uint32_t>), const char* element) {
  // Handlers run before the control flips, so the new value is the opposite of the current one. An
  // unchecked option that is clicked writes 1 and reports "enable".
  const bool on = !option->IsSelected();
  (GetGConfig().*set)(on ? 1u : 0u);
  ReportParams params{{"setup", on ? "enable" : "disable"}};
  ReportClickEvent(kCustomInstallCard, element, params);
}

}  // namespace

void InstallWindow::OnStartMenuOptionClick() {
  if (start_menu_option) {
    TakeOptionClick(start_menu_option, &GConfig::SetCreateStartMenuLink, "start_menu_option");
  }
}

void InstallWindow::OnDesktopLinkOptionClick() {
  if (!desktop_link_option) return;
  GConfig& g = GetGConfig();
  // With the option then off, CreateShortcutsAtEnd sets the desktop mark and makes no desktop
  // shortcut.
  g.link_options_chosen = true;  // the user's own choice, remembered by the shortcut step
  TakeOptionClick(desktop_link_option, &GConfig::SetCreateDesktopLink, "desktop_link_option");
}

void InstallWindow::OnAutoStartOptionClick() {
  if (auto_start_option) {
    TakeOptionClick(auto_start_option, &GConfig::SetAutoStartMarket, "auto_start_option");
  }
}

void InstallWindow::OnAuthorizeOptionChanged() {
  if (!authorize_option) return;
  // Same rule as TakeOptionClick, but the value also drives the button directly. The click is
  // always reported under the start card.
  const bool selected = !authorize_option->IsSelected();
  GetGConfig().authorize_state = selected;
  SetMainButtonEnabled(selected);
  ReportParams params{{"setup", selected ? "enable" : "disable"}};
  ReportClickEvent(kStartCard, "authorize_option", params);
}

void InstallWindow::SetMainButtonEnabled(bool enabled) {
  // For a space-checked app both must hold: an authorized choice on a short disk keeps the button
  // disabled.
  RefreshMainButton(IsSpaceCheckedApp() ? enabled && space_enough : enabled);
}

void InstallWindow::RefreshMainButton(bool enabled) {
  // On any other card nothing changes.
  if (card_state.id != kStartCard && card_state.id != kCustomInstallCard) return;
  SetInstallButtonState(enabled);
  if (install_btn && HasAppToInstall() && !IsFromPmoSdk()) install_btn->SetTextPadding({25, 0, 0, 0});
}

void InstallWindow::SetInstallButtonState(bool enabled) {
  if (!install_btn) return;
  // The pictures are resolved once per window, and the flag is set before loading them.
  if (!install_btn_images_set) {
    install_btn_images_set = true;
    const std::string normal = ResolveResourcePath("img/main_app_btn_normal.png", "img/main_btn_normal.png");
    // Without the app's own hover picture the button keeps its normal one when hovered.
    const std::string hover = ResolveResourcePath("img/main_app_btn_hover.png", "img/main_btn_normal.png");
    const std::string disabled = ResolveResourcePath("img/main_app_btn_disable.png", "img/main_btn_disable.png");
    install_btn->SetDisabledImage(disabled);
    install_btn->SetNormalImage(normal);
    install_btn->SetHotImage(hover);
    install_btn->SetPushedImage(hover);
  }
  install_btn->SetEnabled(enabled);
  install_btn->SetTextColor(kButtonTextColor);
  install_btn->SetDisabledTextColor(kButtonDisabledTextColor);
}
