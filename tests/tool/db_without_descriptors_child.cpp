// Opens one of the installer's SQLite databases while the process has no descriptor free, then again
// once it has them back, each time through the code that the installer uses.
//   db_without_descriptors_child <registry|otable|configs|install_states|event_store>
// Prints "first ok|failed", then "again ok|failed"; the registry's log lines come as "log <line>".
// Exit code 0 when both steps ran.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/product/multi_inst.h"
#include "platform/layer_log.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "report/storage.h"
#include "tool/app_install_state.h"
#include "tool/local_db.h"
#include "tool/oem_table.h"

namespace {

void Say(const std::string& line) {
  const std::string text = line + "\n";
  // Straight to the descriptor: stdio may want memory or a lock at the wrong time, never a descriptor.
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// Takes every descriptor the process may still open, under a limit lowered so that this is quick.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    while (true) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~NoDescriptorsLeft() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// One use of the database: true when it was opened and a row could be written and read back.
bool UseRegistry() {
  using namespace platform;
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Quenlix\\NoDescriptors", 0, "", 0, KEY_ALL_ACCESS, nullptr,
                     &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const DWORD one = 1;
  const LONG rc = RegSetValueEx(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool UseConfigs(const std::string& file) {
  config_table::ConfigTable table(LocalDbPath(file));
  if (!table.is_open()) {
    // A table that did not open answers every call as failed.
    return table.Replace({"k", "v", false, ""}) || table.Get("k").has_value();
  }
  return table.Replace({"k", "v", false, ""}) && table.Get("k").has_value();
}

bool UseOemTable() {
  oem::OemTable table;
  data::ClientUpdateInfo info;
  info.version = "1.0";
  table.SetClientUpdateInfo(7, info);
  return table.is_open() && table.GetClientUpdateInfo(7).has_value();
}

bool UseInstallStates() {
  InstallStateTable table;
  AppInstallStateReport report;
  report.pkgname = "pkg";
  return table.Replace(report) && table.Get("pkg").has_value();
}

bool UseEventStore() {
  RequestStorage storage;
  TallyoConfig config;
  config.app_key = "NODESCRIPTORS0001";
  return storage.Init("C:\\data\\db", config);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 255;
  const std::string_view which = argv[1];
  std::function<bool()> use;
  if (which == "registry") {
    use = UseRegistry;
  } else if (which == "otable") {
    use = UseOemTable;
  } else if (which == "configs") {
    use = [] { return UseConfigs("Configs.db"); };
  } else if (which == "install_states") {
    use = UseInstallStates;
  } else if (which == "event_store") {
    use = UseEventStore;
  } else {
    return 255;
  }
  platform::SetLayerLogSink([](std::string_view line) { Say("log " + std::string(line)); });
  if (which != "registry") {
    // The data folders as the installer has them before it opens a database.
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
    (void)LocalDbPath("Configs.db");
    std::filesystem::create_directories(*platform::ToHostPath("C:\\data\\db"));
  }
  bool first;
  {
    NoDescriptorsLeft none;
    first = use();
  }
  Say(std::string("first ") + (first ? "ok" : "failed"));
  Say(std::string("again ") + (use() ? "ok" : "failed"));
  return 0;
}
