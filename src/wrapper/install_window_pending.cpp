// Temporary empty bodies of the installer window's carousel, pictures, app details, completion and
// environment check, so that the window links until their own files arrive. Removed at that merge.
#include "wrapper/install_window.h"

std::string ResolveResourcePath(const std::string&, const std::string& default_file) { return default_file; }
void PrepareCarouselImages(std::stop_token) {}
void WatchStoreExit(ui::WindowHandle, std::stop_token) {}

void InstallWindow::ShowFirstCarouselImage() {}
void InstallWindow::ShowCarouselImage(uint64_t) {}
void InstallWindow::PrepareAppLogo() {}
void InstallWindow::UpdateLogoCard(std::string_view) {}
void InstallWindow::FetchAppDetail() {}
void InstallWindow::InstallComplete() { FinishInstall(); }
bool InstallWindow::HandleCheckEnvironmentResult(int32_t) { return true; }
void InstallWindow::OnCheckEnvironmentResult(const InstallStateCtrl&) {}
void InstallWindow::OnCheckEnvironmentFailed(const InstallStateCtrl&) { StopInstallOnce(); }
