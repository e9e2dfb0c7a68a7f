// The installer window's pictures: the carousel of the installing card (its download thread and its
// display), the choice between an app's own resources and the skin's, the start card's logo, and the
// app's details fetched when the window is built.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "common/disk_util.h"
#include "common/log/install_logger.h"
#include "config/global_config.h"
#include "download/curl_setup.h"
#include "tool/downloader_policy.h"
#include "tool/installer_pictures.h"
#include "ui/skin.h"
#include "wrapper/install_window.h"

namespace {

constexpr size_t kCarouselPictures = 4;
constexpr char kCarouselEnabledButton[] = "img/carousel_enable_btn.png";
constexpr char kCarouselDisabledButton[] = "img/carousel_disable_btn.png";
constexpr char kAppLogoFile[] = "img/app_logo.png";
constexpr char kDefaultAppLogo[] = "img/sdk_pmo.png";
constexpr char kProductName[] = "HalvernPomaro";
// How long the window's construction waits for the app's details (name and type): a service that
// answers at all answers within it; the window never waits on a slow one.
constexpr std::chrono::milliseconds kAppDetailWait{3000};

// The app's outer resource `file` (a skin name such as "img/x.png"), left by an older installer in the
// installer_res folder of the app; nothing when the app id is no plain name.
std::optional<std::string> OuterResourcePath(const std::string& app_id, std::string file) {
  if (!IsValidAppId(app_id)) {
    QLOG("app id not usable for outer resources: {}", app_id);
    return std::nullopt;
  }
  std::replace(file.begin(), file.end(), '/', '\\');
  return GetInstallerResPath(app_id, file);
}

// Whether the skin archive holds `name`; logs when the archive is not open.
std::optional<bool> IsResourceExist(const std::string& name) {
  if (!ui::Resources::IsArchiveOpen()) {
    QLOG("get zip res handle failed");
    return std::nullopt;
  }
  return ui::Resources::HasEntry(name);
}

bool UsesOuterResources() {
  const GConfig& g = GetGConfig();
  return g.use_outer_resource && !g.install_config.app_id.value_or("").empty();
}

}  // namespace

void PrepareCarouselImages(std::stop_token stop) {
  // The request helpers watch a flag; the window's stop request sets it.
  std::atomic<bool> stopped{false};
  std::stop_callback on_stop(stop, [&stopped] { stopped = true; });
  GConfig& g = GetGConfig();
  FetchCarouselImages(g.carousel_images, g.install_config.channel_id.value_or(0),
                      g.install_config.app_id.value_or(""), &stopped);
}

std::string ResolveResourcePath(const std::string& app_file, const std::string& default_file) {
  if (UsesOuterResources()) {
    if (auto path = OuterResourcePath(GetGConfig().install_config.app_id.value_or(""), app_file);
        path && FileExistsW(*path)) {
      QLOG("use outer resource. {} {}", app_file, *path);
      return *path;
    }
  }
  if (HasAppToInstall() && !IsFromPmoSdk()) {
    if (IsResourceExist(app_file).value_or(false)) {
      QLOG("use inner app resource. {}", app_file);
      return app_file;
    }
  }
  QLOG("use inner default pmo resource. {}", default_file);
  return default_file;
}

void InstallWindow::ShowFirstCarouselImage() {
  if (display_card) display_card->SetBkImage(CarouselPicture(GetGConfig().carousel_images, 0));
}

void InstallWindow::ShowCarouselImage(uint64_t n) {
  const size_t k = static_cast<size_t>(n % kCarouselPictures);
  if (ui::Control* old = carousel_btns[static_cast<size_t>(carousel_index % kCarouselPictures)]) {
    old->SetNormalImage(kCarouselDisabledButton);
  }
  if (ui::Control* now = carousel_btns[k]) now->SetNormalImage(kCarouselEnabledButton);
  if (display_card) display_card->SetBkImage(CarouselPicture(GetGConfig().carousel_images, k));
  carousel_index = k;
}

void InstallWindow::PrepareAppLogo() {
  const GConfig& g = GetGConfig();
  if (UsesOuterResources()) {
    if (auto path = OuterResourcePath(g.install_config.app_id.value_or(""), kAppLogoFile)) {
      QLOG("use temp logo. path {}", *path);
      if (FileExistsW(*path)) {
        QLOG("logo exist. use it");
        outer_logo_shown = true;
        if (app_label) app_label->SetBkImage(*path);
        return;
      }
      QLOG("warning. logo not exit. ec {}", 0);
    }
  }
  if (g.app_specific_install && app_label) {
    app_label->SetBkImage(app_icon_path.empty() ? std::string(kDefaultAppLogo) : app_icon_path);
  }
}

void InstallWindow::UpdateLogoCard(std::string_view) {
  const bool app = HasAppToInstall();
  if (main_logo_card) main_logo_card->SetVisible(!app);
  if (app_logo_card) app_logo_card->SetVisible(app);
  if (!app) return;
  if (app_install_name_label) app_install_name_label->SetText(display_name);
  if (app_install_tips_label) {
    app_install_tips_label->SetText(fmt::format("安装{}，在电脑端使用{}", kProductName, display_name));
  }
}

void InstallWindow::FetchAppDetail() {
  QLOG("FetchAppDetail start.");
  const std::string app_id = GetGConfig().install_config.app_id.value_or("");
  app_detail_thread = std::jthread([this, app_id](std::stop_token stop) {
    // A window that goes away ends the request in flight.
    std::atomic<bool> stopped{false};
    std::stop_callback on_stop(stop, [&stopped] { stopped = true; });
    download::ScopedRequestStop scope(&stopped);
    // Stores one result for the UI thread; posts it once the controls are bound (before that,
    // InitWindow takes it).
    auto publish = [this](auto&& store) {
      bool post = false;
      {
        std::lock_guard lock(ui_ready_mutex);
        store();
        post = ui_ready && !ui_abandoned;
      }
      ui_ready_cv.notify_all();
      if (post) ui::PostMessage(handle(), kMsgAppDetailFetched);
    };
    std::optional<AppDetail> detail = FetchAppDetailOnly(app_id);
    const std::string icon_url = detail ? detail->downloader_icon : std::string();
    publish([&] {
      app_detail_done = true;
      fetched_app_detail = std::move(detail);
    });
    if (icon_url.empty() || stop.stop_requested()) return;
    std::string icon = FetchAppIcon(app_id, icon_url);
    if (stop.stop_requested()) return;
    publish([&] { fetched_app_icon = std::move(icon); });
  });
  // The window waits a moment for the name it shows, never longer.
  {
    std::unique_lock lock(ui_ready_mutex);
    if (!ui_ready_cv.wait_until(lock, std::chrono::steady_clock::now() + kAppDetailWait,
                                [this] { return app_detail_done; })) {
      QLOG("FetchAppDetail goes on without waiting. the app's details come when they arrive");
    }
  }
  ApplyFetchedAppDetail();
}

void InstallWindow::ApplyFetchedAppDetail() {
  std::optional<AppDetail> detail;
  std::optional<std::string> icon;
  {
    std::lock_guard lock(ui_ready_mutex);
    detail.swap(fetched_app_detail);
    icon.swap(fetched_app_icon);
  }
  if (detail) ApplyAppDetail(*detail);
  if (icon && !icon->empty()) ApplyAppIcon(*icon);
}

void InstallWindow::ApplyAppDetail(const AppDetail& detail) {
  GetGConfig().SetAppDetail(detail.app_name, detail.game_type);
  display_name = detail.app_name;
  QLOG("FetchAppDetail display_name:{}", display_name);
  if (handle() == ui::WindowHandle{}) return;  // not shown yet: Exec and InitWindow use the values
  SetTitle(display_name);
  UpdateActionWord();
  if (card_state.id == kStartCard) UpdateLogoCard(kStartCard);
}

void InstallWindow::ApplyAppIcon(const std::string& icon_path) {
  app_icon_path = icon_path;
  if (!outer_logo_shown && GetGConfig().app_specific_install && app_label) app_label->SetBkImage(app_icon_path);
}
