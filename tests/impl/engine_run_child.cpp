// Runs a download-only install run in the prefix that QUENLIX_PREFIX names, against the services the
// prefix's settings name, and exits with its result code. The resume test kills it mid-download.
#include "common/product/multi_inst.h"
#include "impl/install.h"

namespace {
class NoFrontEnd : public IInstallNotify {
 public:
  void PostInstallCtrl(const InstallStateCtrl&) override {}
  void PostAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(const InstallStateCtrl&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}
};
}  // namespace

int main() {
  MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\QuenlixInstaller.exe");
  GConfig& g = GetGConfig();
  g.install_action = 1;
  g.full_install = true;
  g.disable_self_update = true;
  g.data_dir = "C:\\Program Files\\Halvern\\QuenlixData";
  g.component_dir = "C:\\Program Files\\Halvern\\QuenlixData\\Component";
  auto front = std::make_shared<NoFrontEnd>();
  auto engine = std::make_shared<Install>(front);
  engine->Main();
  return g.error_code();
}
