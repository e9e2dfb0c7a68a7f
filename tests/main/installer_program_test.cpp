// The installer as a user starts it: the built executable, configured by an appended configuration,
// run in a fresh prefix against the stand-in of the maker's services and the report collector program.
// Exit codes of the paths, a second instance beside a running one, and SIGINT/SIGTERM as a cancel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "fixtures/holders_table.h"
#include "fixtures/piped_child.h"
#include "fixtures/service_standin.h"
#include "fixtures/temp_prefix.h"
#include "fixtures/test_util.h"
#include "fixtures/xvfb.h"
#include "platform/executable.h"
#include "platform/firewall.h"
#include "platform/named_mutex.h"
#include "platform/prefix.h"
#include "common/registry_util.h"
#include <cstdlib>
#include <functional>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using fixtures::ExitCode;
using fixtures::ReadFile;

class InstallerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<fixtures::ServiceStandin>();
    collector_ = std::make_unique<fixtures::PipedChild>(std::vector<std::string>{
        REPORT_COLLECTOR_EXE, "--port", "0", "--port-file", (work_ / "collector.port").string(), "--events",
        (work_ / "events.jsonl").string()});
    for (int i = 0; i < 300 && ReadFile(work_ / "collector.port").empty(); ++i) std::this_thread::sleep_for(100ms);
    const std::string port = ReadFile(work_ / "collector.port");
    ASSERT_FALSE(port.empty()) << "the report collector did not start";
    ASSERT_TRUE(platform::SetSetting("report.collector_host", "127.0.0.1"));
    ASSERT_TRUE(platform::SetSetting("report.collector_port", std::to_string(std::stoi(port))));
  }
  void TearDown() override {
    collector_.reset();
    standin_.reset();
  }

  // A copy of the installer with this configuration appended, as the maker hands it out.
  std::string Configured(const std::string& name, const json& config) {
    const fs::path config_file = work_ / (name + ".json");
    std::ofstream(config_file) << config.dump();
    const fs::path out = work_ / name / "QuenlixInstaller.exe";
    fs::create_directories(out.parent_path());
    fixtures::PipedChild append({APPEND_CONFIG_EXE, INSTALLER_EXE, out.string(), config_file.string()});
    EXPECT_EQ(ExitCode(append.Wait(60s)), 0);
    copies_.push_back(out);
    return out.string();
  }
  // Removes the copies made so far: a table of runs keeps one copy of the (large) installer at a time.
  void RemoveCopies() {
    std::error_code ec;
    for (const auto& copy : copies_) fs::remove(copy, ec);
    copies_.clear();
  }
  static json SilentConfig(int channel) {
    return {{"channel_id", channel}, {"install_mode", 2}, {"pullup_type", 0}, {"create_desktop_link", 1},
            {"create_start_menu_link", 1}};
  }
  std::unique_ptr<fixtures::PipedChild> Start(const std::string& exe, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{exe, "--disable-self-update", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<fixtures::PipedChild>(argv);
  }

  std::string Log() const {
    for (const auto& entry : fs::recursive_directory_iterator(prefix_.dir() / "drive_c")) {
      if (entry.path().filename() == "quenlix_install.log") return ReadFile(entry.path());
    }
    return {};
  }
  bool WaitForLog(const std::string& text, std::chrono::seconds limit = 180s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Events the collector has taken, by code; waits up to `limit` for one of `code`.
  std::vector<json> Events(const std::string& code, std::chrono::seconds limit = 0s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<json> found;
      std::istringstream lines(ReadFile(work_ / "events.jsonl"));
      for (std::string line; std::getline(lines, line);) {
        const json e = json::parse(line, nullptr, false);
        if (e.is_object() && e.value("event_code", "") == code) found.push_back(e);
      }
      if (!found.empty() || std::chrono::steady_clock::now() >= end) return found;
      std::this_thread::sleep_for(200ms);
    }
  }
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::optional<platform::FirewallRule> InstallerRule() const {
    auto rules = platform::CreateFirewallPolicyRules();
    return rules ? rules->Item("Quenlix Installer") : std::nullopt;
  }
  static uint64_t MachineChannel() {
    return static_cast<uint64_t>(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern\\Quenlix", "ChannelId", 0));
  }
  // The store client as its setup leaves it: its version and programs, with or without its UI library.
  void LayOutStoreClient(bool with_ui_library) const {
    const fs::path dir = *platform::ToHostPath("C:\\Program Files\\Halvern\\Quenlix\\Application\\3.0.91.0");
    fs::create_directories(dir);
    std::vector<std::string> files{"QuenlixStore.exe", "Quenlix.exe"};
    if (with_ui_library) files.push_back("store_ui_dll.dll");
    for (const auto& f : files) std::ofstream(dir / f) << "x";
    WriteRegistryString(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern\\Quenlix\\Quenlix", "Version", "3.0.91.0");
    WriteRegistryString(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern\\Quenlix", "Version", "3.0.91.0");
  }

  fixtures::TempPrefix prefix_;
  fs::path work_ = prefix_.dir() / "work";
  std::vector<fs::path> copies_;
  bool made_work_ = fs::create_directories(work_);
  std::unique_ptr<fixtures::ServiceStandin> standin_;
  std::unique_ptr<fixtures::PipedChild> collector_;
};

TEST_F(InstallerProgramTest, SilentInstallEndsWithZeroAndStartUpEventsReachTheCollector) {
  json config = SilentConfig(2000);
  config["app_id"] = "com.example.demo";
  auto run = Start(Configured("first", config));
  EXPECT_EQ(ExitCode(run->Wait(120s)), 0) << Log();
  // The configured copy still carries the program's version record: it is the run's version.
  const auto version = platform::ReadFileVersion(INSTALLER_EXE);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->file_version_text, INSTALLER_VERSION);
  EXPECT_NE(Log().find(std::string("install version: 1.0.0.0 real ") + INSTALLER_VERSION), std::string::npos);
  // The app-detail request of the configuration start-up is made before the report system exists:
  // its timing event is kept and delivered all the same.
  bool app_detail = false;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!app_detail && std::chrono::steady_clock::now() < end) {
    for (const auto& e : Events("cgi_monitor", 1s)) {
      app_detail |= e["params"].value("cgi_request_url", "").find("get_app_detail") != std::string::npos;
    }
  }
  EXPECT_TRUE(app_detail);
  EXPECT_FALSE(Events("installer_stage", 30s).empty());
  EXPECT_EQ(MachineChannel(), 2000u);
  // The run's own firewall rule is gone with it.
  EXPECT_FALSE(InstallerRule().has_value());
}

TEST_F(InstallerProgramTest, SecondInstanceExitsWithZeroAndLeavesTheFirstOnesStateAlone) {
  // The first installer waits for a component list that never comes.
  standin_->Configure(json::object(), {{"client_update", json::array({{{"stall_ms", -1}}})}});
  const std::string first_exe = Configured("first", SilentConfig(2000));
  auto first = Start(first_exe);
  ASSERT_TRUE(WaitForLog("not install pmo"));
  ASSERT_TRUE(InstallerRule().has_value());
  const std::string first_rule_program = InstallerRule()->application_name;

  // A second, silent installer of another channel.
  auto second = Start(Configured("second", SilentConfig(3000)));
  EXPECT_EQ(ExitCode(second->Wait(60s)), 0);
  EXPECT_TRUE(WaitForLog("another installer is running"));
  const auto errors = Events("qz_error", 60s);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["params"].value("error_code", ""), "101");
  // The first one's channel and firewall rule are untouched, and it still runs.
  EXPECT_EQ(MachineChannel(), 2000u);
  ASSERT_TRUE(InstallerRule().has_value());
  EXPECT_EQ(InstallerRule()->application_name, first_rule_program);
  EXPECT_FALSE(first->Wait(0ms).has_value());

  first->Kill(SIGTERM);
  EXPECT_EQ(ExitCode(first->Wait(30s)), 102);
  EXPECT_FALSE(InstallerRule().has_value());
}

// Any process of the prefix can write the table of holders of the installer's instance mutex, its
// mark of given up included, or wipe it. Neither makes the installer hang, nor run beside a live one:
// an instance mutex that a live process holds is another installer running, also when its holders
// are recorded nowhere any more (a holder that died would have left its entry, and the presence lock
// is held); once nobody holds it, the installer makes its own and runs, as far as a stop signal.
TEST_F(InstallerProgramTest, AGivenUpMarkOnTheInstanceMutexNeitherHangsTheStartNorOverrulesALiveInstaller) {
  const std::string instance = "Global\\QuenlixInstaller.exe";
  standin_->Configure(json::object(), {{"client_update", json::array({{{"stall_ms", -1}}})}});
  const std::string exe = Configured("installer", SilentConfig(2000));
  {
    // Made and held by a process that records itself, then marked.
    auto held = platform::NamedMutex::Create(instance, true);
    ASSERT_TRUE(held.mutex);
    ASSERT_TRUE(fixtures::MarkGivenUp(instance));
    auto run = Start(exe);
    EXPECT_EQ(ExitCode(run->Wait(60s)), 0) << Log();
    EXPECT_EQ(Count("another installer is running"), 1u) << Log();
  }
  {
    // Marked and its holders forgotten while a live process holds it.
    auto held = platform::NamedMutex::Create(instance, true);
    ASSERT_TRUE(held.mutex);
    ASSERT_TRUE(fixtures::MarkGivenUp(instance, true));
    auto run = Start(exe);
    EXPECT_EQ(ExitCode(run->Wait(60s)), 0) << Log();
    EXPECT_EQ(Count("another installer is running"), 2u) << Log();
  }
  // Nobody holds it now: an installer runs, and beside it a second one finds it running although its
  // mutex is marked now.
  const size_t runs = Count("not install pmo");
  auto first = Start(exe);
  for (int i = 0; i < 600 && Count("not install pmo") == runs; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GT(Count("not install pmo"), runs) << Log();
  ASSERT_TRUE(fixtures::MarkGivenUp(instance));
  auto second = Start(exe);
  EXPECT_EQ(ExitCode(second->Wait(60s)), 0) << Log();
  EXPECT_EQ(Count("another installer is running"), 3u) << Log();
  EXPECT_EQ(Count("not install pmo"), runs + 1) << Log();

  const auto sent = std::chrono::steady_clock::now();
  first->Kill(SIGTERM);
  EXPECT_EQ(ExitCode(first->Wait(30s)), 102) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
}

TEST_F(InstallerProgramTest, SigintAndSigtermCancelASilentRun) {
  struct Case {
    int signo;
    const char* stalled;    // the service that never answers
    const char* under_way;  // the log line after which the signal is sent
  };
  const Case cases[] = {
      // While the engine waits for its component list.
      {SIGINT, "client_update", "not install pmo"},
      {SIGTERM, "client_update", "not install pmo"},
      // While the start-up waits for the app's details, before there is a front end.
      {SIGTERM, "app_detail", "install source after merge"},
  };
  for (const Case& c : cases) {
    RemoveCopies();
    SCOPED_TRACE(testing::Message() << c.signo << " " << c.stalled);
    // Stalled for the first request and for its fallback.
    standin_->Configure(json::object(), {{c.stalled, json::array({{{"stall_ms", -1}}, {{"stall_ms", -1}}})}});
    const size_t before = Count(c.under_way);
    json config = SilentConfig(2000);
    config["app_id"] = "com.example.demo";
    auto run = Start(Configured("run" + std::to_string(&c - cases), config));
    for (int i = 0; i < 600 && Count(c.under_way) == before; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GT(Count(c.under_way), before);
    std::this_thread::sleep_for(3s);  // inside a stalled request by now (the first may end after 2 s)
    const auto sent = std::chrono::steady_clock::now();
    run->Kill(c.signo);
    EXPECT_EQ(ExitCode(run->Wait(30s)), 102);
    // Cleanly and soon: the stop waits at most a few seconds for the engine.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
  }
}

// Command-line text that is not UTF-8 ends no run, silent or windowed: the app id is dropped as no plain
// name, the other texts are taken with U+FFFD in place of their bad bytes, and every bus packet is sent.
TEST_F(InstallerProgramTest, TextThatIsNotUtf8EndsNoRun) {
  const struct {
    const char* name;
    int install_mode;
    bool sdk_host;  // a peer on the bus as the SDK's host, which receives the app-install states
  } cases[] = {{"silent", 2, false}, {"windowed", 1, false}, {"silent, SDK host on the bus", 2, true}};
  for (const auto& c : cases) {
    RemoveCopies();
    SCOPED_TRACE(c.name);
    const fs::path received = work_ / (std::string(c.name) + ".received");
    const fs::path stop = work_ / (std::string(c.name) + ".stop");
    std::unique_ptr<fixtures::PipedChild> host;
    if (c.sdk_host) {
      host = std::make_unique<fixtures::PipedChild>(
          std::vector<std::string>{BUS_PEER_EXE, "record", "20001", received.string(), stop.string()});
    }
    const size_t refused = Count("app id refused");
    json config = SilentConfig(2000);
    config["install_mode"] = c.install_mode;
    auto run = Start(Configured(c.name, config), {"--app-id", "com.example.\xFF", "--sdk-product", "pmo\xFF",
                                                  "--pseudo-protocol", "quenlix://app/open?rid=\xFF"});
    EXPECT_EQ(ExitCode(run->Wait(180s)), 0) << Log();
    EXPECT_EQ(Count("app id refused"), refused + 1);
    if (host) {
      std::ofstream(stop) << "stop";
      EXPECT_EQ(ExitCode(host->Wait(60s)), 0);
      bool states = false;
      std::istringstream lines(ReadFile(received));
      for (std::string line; std::getline(lines, line);) {
        const json m = json::parse(line, nullptr, false);
        if (m.is_object() && m.value("msg_id", 0) == 80001) {
          states = true;
          EXPECT_EQ(m["data"].value("source", ""), "pmo\xEF\xBF\xBD");
          EXPECT_EQ(m["data"].value("recommend_id", ""), "\xEF\xBF\xBD");
        }
      }
      EXPECT_TRUE(states) << ReadFile(received);
    }
  }
}

// Registry keys (or single values) the installer may not change, for each kind of run. Only the values
// whose loss fails the run give 4: the values written before the components, and "Version" when it never
// reads back. The run goes on without the others (the channel values of a fresh installation, the device
// id, the machine states, the client type, the uninstall entry, the URL protocol, the auto-start
// switches) with its result unchanged, and the log names each of them once, with its key and the
// registry's error.
TEST_F(InstallerProgramTest, RefusedRegistryKeysGiveEachKindOfRunItsExitCode) {
  enum class Run { kInstall, kRepair, kFullyInstalled };
  const std::string base = "SOFTWARE\\Halvern\\Quenlix";
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quenlix";
  const auto hklm = platform::HKEY_LOCAL_MACHINE;
  const auto hkcu = platform::HKEY_CURRENT_USER;
  struct Case {
    const char* name;
    Run run;
    platform::HKEY root;
    std::string key;             // made unwritable before the run
    const char* value;           // when given, only this value of the key is refused, the key stays writable
    int exit_code;
    std::string logged;          // the refused value's log line, found exactly once (none when empty)
    std::string planted_version;  // the user's "Version" before the run, when not empty
  };
  const auto line = [](const char* value, const char* hive, const std::string& key) {
    return std::string("registry value ") + value + " of " + hive + "\\" + key + " not written, error ";
  };
  const Case cases[] = {
      {"install, machine's device id", Run::kInstall, hklm, base + "\\Env", nullptr, 0,
       line("svid", "HKEY_LOCAL_MACHINE", base + "\\Env"), ""},
      {"install, user's device id", Run::kInstall, hkcu, base + "\\Env", nullptr, 0,
       line("svid", "HKEY_CURRENT_USER", base + "\\Env"), ""},
      {"install, uninstall entry", Run::kInstall, hklm, uninstall, nullptr, 0,
       line("DisplayName", "HKEY_LOCAL_MACHINE", uninstall), ""},
      {"install, URL protocol", Run::kInstall, hklm, "Software\\Classes\\Quenlix", nullptr, 0,
       line("URL Protocol", "HKEY_CLASSES_ROOT", "Quenlix"), ""},
      {"install, auto-start switches", Run::kInstall, hklm, base + "\\Settings\\QuenlixStore", nullptr, 0,
       line("AppStoreAutoStartSwitch", "HKEY_LOCAL_MACHINE", base + "\\Settings\\QuenlixStore"), ""},
      {"install, user's product key: version read back from the machine", Run::kInstall, hkcu, base, nullptr, 0,
       line("Version", "HKEY_CURRENT_USER", base), ""},
      {"install, user's product key with another version", Run::kInstall, hkcu, base, nullptr, 4,
       line("Version", "HKEY_CURRENT_USER", base), "1.0.0.1"},
      {"install, machine's channel", Run::kInstall, hklm, base, "ChannelId", 0,
       line("ChannelId", "HKEY_LOCAL_MACHINE", base), ""},
      {"install, machine's install source", Run::kInstall, hklm, base, "InstallSource", 0,
       line("InstallSource", "HKEY_LOCAL_MACHINE", base), ""},
      {"install, machine's product key: install path before the components", Run::kInstall, hklm, base, nullptr, 4,
       line("InstallPath", "HKEY_LOCAL_MACHINE", base), ""},
      {"install, brand code before the components", Run::kInstall, hkcu, base + "\\Quenlix", nullptr, 4,
       line("BrandCode", "HKEY_CURRENT_USER", base + "\\Quenlix"), ""},
      {"repair, machine's device id", Run::kRepair, hklm, base + "\\Env", nullptr, 0,
       line("svid", "HKEY_LOCAL_MACHINE", base + "\\Env"), ""},
      {"repair, uninstall entry", Run::kRepair, hklm, uninstall, nullptr, 0,
       line("DisplayIcon", "HKEY_LOCAL_MACHINE", uninstall), ""},
      {"repair, machine's product key", Run::kRepair, hklm, base, nullptr, 0, "", ""},
      {"fully installed, machine's product key", Run::kFullyInstalled, hklm, base, nullptr, 0, "", ""},
      {"fully installed, machine's device id", Run::kFullyInstalled, hklm, base + "\\Env", nullptr, 0,
       line("svid", "HKEY_LOCAL_MACHINE", base + "\\Env"), ""},
  };
  const std::string collector_port = ReadFile(work_ / "collector.port");
  for (const Case& c : cases) {
    RemoveCopies();
    SCOPED_TRACE(c.name);
    fixtures::TempPrefix prefix;
    fixtures::ServiceStandin standin;
    ASSERT_TRUE(platform::SetSetting("report.collector_host", "127.0.0.1"));
    ASSERT_TRUE(platform::SetSetting("report.collector_port", std::to_string(std::stoi(collector_port))));
    if (c.run != Run::kInstall) LayOutStoreClient(c.run == Run::kFullyInstalled);
    if (c.run == Run::kRepair) {
      std::ofstream backup(prefix.Host("C:\\Program Files\\Halvern\\Quenlix\\Application\\quenlix.bak"));
      backup << "store ui library";
    }
    if (!c.planted_version.empty()) {
      ASSERT_TRUE(WriteRegistryString(hkcu, base, "Version", c.planted_version));
    }
    // The user's key of the store client exists, as its own value's key, whatever its parent allows.
    ASSERT_TRUE(WriteRegistryString(hkcu, base + "\\Quenlix", "", ""));
    ASSERT_TRUE(WriteRegistryString(c.root, c.key, "", ""));
    if (c.value != nullptr) {
      // Another program's rule in the registry file refuses every write of that one value, wherever it is.
      SQLite::Database db((prefix.dir() / "registry.db").string(), SQLite::OPEN_READWRITE, 60000);
      for (const char* event : {"INSERT", "UPDATE"}) {
        db.exec(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
                " ON vals WHEN upper(NEW.name) = upper('" + c.value + "') BEGIN SELECT RAISE(ABORT, 'refused'); END");
      }
    } else {
      ASSERT_EQ(platform::RegSetKeyDenied(c.root, c.key, false, false, true), platform::ERROR_SUCCESS);
    }

    auto run = Start(Configured(std::string("refused-") + std::to_string(&c - cases), SilentConfig(2000)));
    const int code = ExitCode(run->Wait(180s));
    std::string log;
    for (const auto& entry : fs::recursive_directory_iterator(prefix.dir() / "drive_c")) {
      if (entry.path().filename() == "quenlix_install.log") log = ReadFile(entry.path());
    }
    EXPECT_EQ(code, c.exit_code) << log;
    if (!c.logged.empty()) {
      const size_t at = log.find(c.logged);
      EXPECT_NE(at, std::string::npos) << log;
      if (at != std::string::npos) {
        EXPECT_EQ(log.find(c.logged, at + 1), std::string::npos) << log;
      }
    }
    if (c.run == Run::kRepair) {
      EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
    }
  }
}

// Another program holds the registry while the components are set up, until the installer has ended.
// The version reads back from the machine's value planted before, so the installation succeeds; every
// value written after the components is lost, and the log names each one once.
TEST_F(InstallerProgramTest, ValuesLostToARegistryHeldByAnotherProgramAreLogged) {
  const std::string base = "SOFTWARE\\Halvern\\Quenlix";
  const fs::path gate = work_ / "setup.gate";
  standin_->Configure({{"components", json::array({{{"name", "QuenlixStore"}, {"sample", "QuenlixStore"},
                                                     {"type", 1}, {"version", "3.0.91.0"},
                                                     {"setup_gate", gate.string()}}})}});
  // A short busy time-out: each refused write costs this much.
  ASSERT_TRUE(platform::SetSetting("registry.busy_timeout_ms", "200"));
  ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, base, "Version", "3.0.91.0"));

  auto run = Start(Configured("held", SilentConfig(2000)));
  ASSERT_TRUE(WaitForLog("set pre registery success", 120s)) << Log();
  {
    SQLite::Database holder((prefix_.dir() / "registry.db").string(), SQLite::OPEN_READWRITE, 60000);
    holder.exec("BEGIN IMMEDIATE");
    std::ofstream(gate) << "go";
    EXPECT_EQ(ExitCode(run->Wait(180s)), 0) << Log();
    holder.exec("ROLLBACK");
  }
  const std::string log = Log();
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quenlix";
  const struct {
    const char* value;
    const char* hive;
    std::string key;
  } lost[] = {
      {"ClientType", "HKEY_LOCAL_MACHINE", base},
      {"ExperimentId", "HKEY_LOCAL_MACHINE", base},
      {"Version", "HKEY_LOCAL_MACHINE", base},
      {"Version", "HKEY_CURRENT_USER", base},
      {"DisplayIcon", "HKEY_LOCAL_MACHINE", uninstall},
      {"DisplayName", "HKEY_LOCAL_MACHINE", uninstall},
      {"UninstallString", "HKEY_LOCAL_MACHINE", uninstall},
      {"URL Protocol", "HKEY_CLASSES_ROOT", "Quenlix"},
      {"QuenlixAutoStartSwitch", "HKEY_LOCAL_MACHINE", base + "\\Settings\\QuenlixStore"},
      {"AppStoreAutoStartSwitch", "HKEY_LOCAL_MACHINE", base + "\\Settings\\QuenlixStore"},
  };
  for (const auto& l : lost) {
    const std::string text = std::string("registry value ") + l.value + " of " + l.hive + "\\" + l.key + " not written";
    SCOPED_TRACE(text);
    const size_t at = log.find(text);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(text, at + 1), std::string::npos) << log;
  }
  // The log tells the truth: the user's version is indeed missing.
  EXPECT_EQ(ReadRegistryString(platform::HKEY_CURRENT_USER, base, "Version", "none"), "none");
}

// Another process holds the registry's write lock for the whole run: the first call waits its busy
// time-out, the later ones only briefly until the store is free, so the run ends with its failure code
// within about one time-out, not after one per registry call (about a hundred).
TEST_F(InstallerProgramTest, RegistryHeldByAnotherProcessEndsTheRunInAboutOneTimeOut) {
  ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern", "", ""));  // makes the store
  ASSERT_TRUE(platform::SetSetting("registry.busy_timeout_ms", "1500"));
  SQLite::Database holder((prefix_.dir() / "registry.db").string(), SQLite::OPEN_READWRITE);
  holder.exec("BEGIN IMMEDIATE");
  const auto start = std::chrono::steady_clock::now();
  auto run = Start(Configured("held", SilentConfig(2000)));
  // A bound against a wait per call (the run took about 150 s so); the run itself takes a few
  // seconds, and each of its processes waits the time-out once.
  const int code = ExitCode(run->Wait(100s));
  EXPECT_NE(code, -1000) << "still running after 100 s";
  EXPECT_NE(code, 0);
  holder.exec("ROLLBACK");
  if (code == -1000) {
    run->Kill(SIGKILL);
    run->Wait(30s);
  }
  EXPECT_EQ(Count("is held by another process: a call waited 1500 ms"), 1u) << Log();
  std::printf("run over a held registry: %.1f s, exit %d\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), code);
}

// A bus peer holds every lock of the bus for good and claims, and claims again, the slot that the
// writers of every queue must take next: each lock and each queue costs the run one bounded wait,
// and every later message only a brief one, so the run takes about as long as an undisturbed one. The
// margin is a bound against a full wait per message (about 50 s over an undisturbed run so), not a
// speed figure.
TEST_F(InstallerProgramTest, ABusPeerHoldingLocksAndSlotsCostsTheRunOneWaitEach) {
  auto timed_run = [&](const std::string& name) {
    const auto start = std::chrono::steady_clock::now();
    auto run = Start(Configured(name, SilentConfig(2000)));
    EXPECT_EQ(ExitCode(run->Wait(180s)), 0) << Log();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double calm = 0;
  {
    // The same run in a prefix of its own, with the same settings (stand-in, collector).
    fixtures::TempPrefix other;
    fs::copy_file(prefix_.dir() / "settings.json", other.dir() / "settings.json",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(other.dir() / "work");
    calm = timed_run("calm");
  }
  const fs::path ready = work_ / "peer.ready", stop = work_ / "peer.stop";
  fixtures::PipedChild peer({BUS_PEER_EXE, "hold", ready.string(), stop.string()});
  for (int i = 0; i < 600 && !fs::exists(ready); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(ready)) << "the peer did not start";
  const double held = timed_run("held");
  std::ofstream(stop) << "stop";
  EXPECT_EQ(ExitCode(peer.Wait(60s)), 0);
  std::printf("silent run: %.1f s undisturbed, %.1f s beside the peer\n", calm, held);
  EXPECT_LT(held, calm + 20.0) << Log();
  // Each stuck lock is one line, however many messages met it.
  EXPECT_EQ(Count("head lock of Global\\__QU_CONN__64__8__ZaduvIvo held as"), 1u) << Log();
}

// A process of the prefix cuts the lock of the installer's own receive waiter to nothing while a silent
// run is under way: the run ends as it would, the loss is one line, and the log is not flooded.
TEST_F(InstallerProgramTest, TheReceiveWaiterLockCutUnderARunCostsOneLine) {
  auto run = Start(Configured("cut", SilentConfig(2000)));
  std::optional<fs::path> cut;
  for (int i = 0; i < 600 && !cut && !run->Wait(0ms).has_value(); ++i) {
    for (const char* ns : {"Global\\", "Local\\"}) {
      const fs::path file = platform::ObjectPath(std::string(ns) + "_waiter_lock___RD_CONN__Installer");
      if (fs::exists(file) && ::truncate(file.c_str(), 0) == 0) cut = file;
    }
    if (!cut) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(cut) << "the installer's receive waiter lock was never seen\n" << Log();
  EXPECT_EQ(ExitCode(run->Wait(180s)), 0) << Log();
  EXPECT_LE(Count("_waiter_lock___RD_CONN__Installer"), 1u) << Log();
  EXPECT_EQ(Count("not locked"), 0u) << Log();
}

// During a silent run held at its component's setup, with the installer's descriptor limit at the
// common soft default of 1024, a bus peer makes 1100 chunk stores of as many sizes and names each in a
// forged slot of the installer's queue, then cuts the last one to nothing and names it again. The
// installer keeps its descriptors far below the limit, lives through the cut, and two later real
// messages (one of 100 kB, in a chunk store, and a small one) reach its handler; the run ends as it
// would.
TEST_F(InstallerProgramTest, APeerNamingManyStoresNeitherUsesUpTheInstallersDescriptorsNorDeafensIt) {
  const fs::path gate = work_ / "setup.gate";
  standin_->Configure({{"components", json::array({{{"name", "QuenlixStore"}, {"sample", "QuenlixStore"},
                                                     {"type", 1}, {"version", "3.0.91.0"},
                                                     {"setup_gate", gate.string()}}})}});
  const std::string exe = Configured("named", SilentConfig(2000));
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  const rlimit low{std::min<rlim_t>(1024, old_limit.rlim_max), old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto run = Start(exe);  // inherits the limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  ASSERT_TRUE(WaitForLog("set pre registery success", 120s)) << Log();

  const fs::path ready = work_ / "named.ready", stop = work_ / "named.stop";
  fixtures::PipedChild peer({BUS_PEER_EXE, "name-stores", "1100", ready.string(), stop.string()});
  const std::string fd_dir = "/proc/" + std::to_string(run->pid()) + "/fd";
  auto descriptors = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fd_dir, ec); it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  size_t most = 0;
  for (int i = 0; i < 3000 && !fs::exists(ready) && !peer.Wait(0ms).has_value(); ++i) {
    most = std::max(most, descriptors());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(ready)) << "the peer did not name its stores\n" << Log();
  // The forged slots are read: each names a store whose chunk nobody wrote.
  for (int i = 0; i < 600 && Count("was never written") < 1000; ++i) {
    most = std::max(most, descriptors());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(Count("was never written"), 1000u);

  const size_t params_before = Count("InstallParamsChange");
  for (const size_t size : {size_t{100000}, size_t{10}}) {
    fixtures::PipedChild sender({BUS_PEER_EXE, "send", "10008", "50004", json{{"pad", std::string(size, 'p')}}.dump()});
    EXPECT_EQ(ExitCode(sender.Wait(60s)), 0);
  }
  for (int i = 0; i < 300 && Count("InstallParamsChange") < params_before + 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("InstallParamsChange"), params_before + 2) << Log();
  most = std::max(most, descriptors());
  std::ofstream(gate) << "go";
  EXPECT_EQ(ExitCode(run->Wait(180s)), 0) << Log();
  std::ofstream(stop) << "stop";
  EXPECT_EQ(ExitCode(peer.Wait(60s)), 0);
  std::printf("installer descriptors beside a peer naming 1100 stores: at most %zu\n", most);
  EXPECT_LT(most, 300u);
  EXPECT_EQ(Count("error 24"), 0u) << Log();
  EXPECT_EQ(Count("no descriptor left"), 0u) << Log();
}

TEST_F(InstallerProgramTest, ExitCodeOfEachPath) {
  struct Case {
    const char* name;
    int install_mode;
    json standin;
    std::function<void()> prepare;
    int exit_code;
    const char* log_line;
  };
  const Case cases[] = {
      // A windowed request runs without a window while the program has none.
      {"windowed", 0, json::object(), [] {}, 0, "the installer window is not part of this build"},
      {"setup fails", 2,
       {{"components", json::array({{{"name", "QuenlixStore"}, {"sample", "QuenlixStore"}, {"type", 1}, {"version", "3.0.91.0"}, {"setup_exit_code", 5}}})}},
       [] {}, 3, "not install pmo"},
      {"store fully installed", 2, json::object(), [this] { LayOutStoreClient(true); }, 0,
       "already install fully pmo. no actual install"},
  };
  for (const Case& c : cases) {
    RemoveCopies();
    SCOPED_TRACE(c.name);
    fixtures::TempPrefix prefix;
    fixtures::ServiceStandin standin;
    standin.Configure(c.standin);
    ASSERT_TRUE(platform::SetSetting("report.collector_host", "127.0.0.1"));
    ASSERT_TRUE(platform::SetSetting("report.collector_port", std::to_string(std::stoi(ReadFile(work_ / "collector.port")))));
    c.prepare();
    json config = SilentConfig(2000);
    config["install_mode"] = c.install_mode;
    auto run = Start(Configured(c.name, config));
    const int code = ExitCode(run->Wait(180s));
    std::string log;
    for (const auto& entry : fs::recursive_directory_iterator(prefix.dir() / "drive_c")) {
      if (entry.path().filename() == "quenlix_install.log") log = ReadFile(entry.path());
    }
    EXPECT_EQ(code, c.exit_code) << log;
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  }
}

// What is no regular file, or too large, at the installer's own files: at the log's name it is removed
// and the log made afresh (one line says what was there), at the repair's backup it is no backup (the
// repair fails with 9 and one line names the backup and what it is). Every run ends within its bound,
// and nothing outside the prefix changes.
TEST_F(InstallerProgramTest, WhatIsNoFileAtTheLogOrTheBackupNeitherBlocksNorIsWrittenThrough) {
  const fs::path outside = work_ / "outside.txt";
  int socket_fd = -1;
  const auto bind_socket = [&](const fs::path& at) {
    socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(at.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, at.c_str());
    ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  };
  struct Case {
    const char* name;
    bool at_backup;  // else at the log
    std::function<void(const fs::path&)> plant;
    int exit_code;
    const char* line;  // in the run's log
  };
  const Case cases[] = {
      {"log FIFO", false, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 0, "was a FIFO"},
      {"log link to dev-zero", false, [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 0, "was a link"},
      {"log link to a file outside", false, [&](const fs::path& p) { fs::create_symlink(outside, p); }, 0,
       "was a link"},
      {"log socket", false, bind_socket, 0, "was a socket"},
      {"log folder", false, [](const fs::path& p) { fs::create_directories(p); }, 0, ""},
      {"backup FIFO", true, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 9, "it is a FIFO"},
      {"backup empty", true, [](const fs::path& p) { std::ofstream{p}; }, 9, "it is empty"},
      {"backup link to dev-zero", true, [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 9,
       "it is a link"},
      {"backup link to a file outside", true, [&](const fs::path& p) { fs::create_symlink(outside, p); }, 9,
       "it is a link"},
      {"backup folder", true, [](const fs::path& p) { fs::create_directories(p); }, 9, "it is a folder"},
      {"backup socket", true, bind_socket, 9, "it is a socket"},
      {"backup over the bound", true,
       [](const fs::path& p) {
         std::ofstream(p) << "MZ";
         fs::resize_file(p, 600ull * 1024 * 1024);  // sparse
       },
       9, "more than"},
  };
  for (const Case& c : cases) {
    RemoveCopies();
    SCOPED_TRACE(c.name);
    fixtures::TempPrefix prefix;
    fixtures::ServiceStandin standin;
    ASSERT_TRUE(platform::SetSetting("report.collector_host", "127.0.0.1"));
    ASSERT_TRUE(platform::SetSetting("report.collector_port", std::to_string(std::stoi(ReadFile(work_ / "collector.port")))));
    std::ofstream(outside, std::ios::trunc) << "outside";
    const fs::path log_folder =
        *platform::ToHostPath(platform::KnownFolderPath(platform::KnownFolder::kTemp) + "\\Halvern\\Quenlix");
    fs::create_directories(log_folder);
    const fs::path log = log_folder / "quenlix_install.log";
    LayOutStoreClient(/*with_ui_library=*/!c.at_backup);
    const fs::path backup = *platform::ToHostPath("C:\\Program Files\\Halvern\\Quenlix\\Application\\quenlix.bak");
    c.plant(c.at_backup ? backup : log);
    auto run = Start(Configured(c.name, SilentConfig(2000)));
    const int code = ExitCode(run->Wait(120s));
    if (socket_fd >= 0) ::close(std::exchange(socket_fd, -1));
    const std::string text = fs::is_regular_file(fs::symlink_status(log)) ? ReadFile(log) : "";
    EXPECT_EQ(code, c.exit_code) << text;
    EXPECT_EQ(ReadFile(outside), "outside");
    if (*c.line) {
      size_t lines = 0;
      for (size_t at = text.find(c.line); at != std::string::npos; at = text.find(c.line, at + 1)) ++lines;
      EXPECT_EQ(lines, 1u) << text;
    }
    if (c.at_backup) {
      EXPECT_NE(text.find("not restored from"), std::string::npos) << text;
    } else if (*c.line) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
      EXPECT_NE(text.find("log start"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(log)));
    }
  }
}

// The windowed installer on a private X server without a window manager (as in the README's Xvfb run
// and in kiosk sessions), played with the real pointer through xdotool.
class InstallerWindowTest : public InstallerProgramTest {
 protected:
  void SetUp() override {
    InstallerProgramTest::SetUp();
    if (HasFatalFailure()) return;
    xvfb_ = std::make_unique<fixtures::Xvfb>();
    ASSERT_TRUE(xvfb_->Start("1024x768x24", 96));
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("DISPLAY");
    InstallerProgramTest::TearDown();
  }
  static json WindowConfig() {
    json config = SilentConfig(2000);
    config["install_mode"] = 0;
    return config;
  }

  // xdotool's output lines; no value when it failed.
  static std::optional<std::vector<std::string>> Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    fixtures::PipedChild xdo(args);
    std::vector<std::string> lines;
    while (auto line = xdo.ReadLine(30s)) lines.push_back(*line);
    if (ExitCode(xdo.Wait(30s)) != 0) return std::nullopt;
    return lines;
  }
  struct ShownWindow {
    std::string id;
    int width = 0, height = 0;
  };
  // The process's windows on screen.
  static std::vector<ShownWindow> Shown(pid_t pid) {
    std::vector<ShownWindow> out;
    const auto ids = Xdo({"search", "--onlyvisible", "--pid", std::to_string(pid)});
    for (const std::string& id : ids.value_or(std::vector<std::string>{})) {
      ShownWindow w{id};
      for (const std::string& line : Xdo({"getwindowgeometry", "--shell", id}).value_or(std::vector<std::string>{})) {
        if (line.starts_with("WIDTH=")) w.width = std::stoi(line.substr(6));
        if (line.starts_with("HEIGHT=")) w.height = std::stoi(line.substr(7));
      }
      out.push_back(w);
    }
    return out;
  }
  // Whether a window on screen is one of that client size (its frame may add a few pixels).
  static bool Sized(const ShownWindow& w, int width, int height) {
    return w.width >= width && w.width <= width + 8 && w.height >= height && w.height <= height + 8;
  }
  // The window of that size, once it shows (the installer window is 664 x 480, the message box 464 x 220).
  static std::optional<std::string> WaitForWindow(pid_t pid, int width, int height, std::chrono::seconds limit = 180s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const ShownWindow& w : Shown(pid)) {
        if (Sized(w, width, height)) return w.id;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  static bool WaitForNoWindow(pid_t pid, int width, int height, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      bool found = false;
      for (const ShownWindow& w : Shown(pid)) found |= Sized(w, width, height);
      if (!found) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  static bool Click(const std::string& window, int x, int y) {
    return Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"}).has_value();
  }
  std::optional<std::string> MainWindow(pid_t pid) {
    auto main = WaitForWindow(pid, 664, 480);
    // A moment for its first frame.
    std::this_thread::sleep_for(1s);
    return main;
  }
  std::optional<std::string> OpenQuitBox(pid_t pid, const std::string& main) {
    if (!Click(main, kCloseButton[0], kCloseButton[1])) return std::nullopt;
    auto box = WaitForWindow(pid, 464, 220, 20s);
    std::this_thread::sleep_for(500ms);
    return box;
  }

  // Where the controls are, in their window's own coordinates (skin/*.xml).
  static constexpr int kMiniButton[2] = {610, 24};
  static constexpr int kCloseButton[2] = {642, 24};
  static constexpr int kAgreement[2] = {40, 436};
  static constexpr int kInstallButton[2] = {331, 304};
  static constexpr int kBoxCloseButton[2] = {440, 24};
  static constexpr int kBoxConfirmButton[2] = {262, 184};

  std::unique_ptr<fixtures::Xvfb> xvfb_;
};

TEST_F(InstallerWindowTest, TitleBarButtonsAndTheBoxsCloseButtonTakeClicks) {
  auto run = Start(Configured("window", WindowConfig()));
  const auto main = MainWindow(run->pid());
  ASSERT_TRUE(main) << Log();
  // The minimise button is clicked (nothing can minimise a window without a window manager).
  // A loaded machine may draw the window's first frame late and lose an early click: click again
  // until the collector has it.
  bool mini = false;
  for (int attempt = 0; attempt < 6 && !mini; ++attempt) {
    ASSERT_TRUE(Click(*main, kMiniButton[0], kMiniButton[1]));
    for (const auto& e : Events("qz_clck", 20s)) mini |= e["params"].value("element_id", "") == "mini_btn";
  }
  EXPECT_TRUE(mini) << "no click of the minimise button reached the collector";
  // The close button asks; the box's close button keeps the window.
  auto box = OpenQuitBox(run->pid(), *main);
  ASSERT_TRUE(box) << "the close button did not open the quit confirmation";
  ASSERT_TRUE(Click(*box, kBoxCloseButton[0], kBoxCloseButton[1]));
  EXPECT_TRUE(WaitForNoWindow(run->pid(), 464, 220)) << "the box's close button did not close it";
  EXPECT_TRUE(WaitForWindow(run->pid(), 664, 480, 5s));
  EXPECT_FALSE(run->Wait(0ms).has_value());
  // Asked again and confirmed, the run ends.
  box = OpenQuitBox(run->pid(), *main);
  ASSERT_TRUE(box);
  ASSERT_TRUE(Click(*box, kBoxConfirmButton[0], kBoxConfirmButton[1]));
  EXPECT_TRUE(run->Wait(60s).has_value()) << Log();
}

TEST_F(InstallerWindowTest, SignalsCancelTheWindowedRunAlsoWithABoxOpen) {
  struct Case {
    const char* name;
    int signo;
    bool installing;  // the install button was clicked (the component list never comes)
    bool box_open;
  };
  const Case cases[] = {
      {"start card", SIGTERM, false, false},
      {"quit box over the start card", SIGINT, false, true},
      {"quit box while the run waits for its component list", SIGTERM, true, true},
  };
  standin_->Configure(json::object(), {{"client_update", json::array({{{"stall_ms", -1}}, {{"stall_ms", -1}}})}});
  for (const Case& c : cases) {
    RemoveCopies();
    SCOPED_TRACE(c.name);
    const size_t ends = Count("log end");
    auto run = Start(Configured("run" + std::to_string(&c - cases), WindowConfig()));
    const auto main = MainWindow(run->pid());
    ASSERT_TRUE(main) << Log();
    if (c.installing) {
      const size_t requested = Count("not install pmo");
      ASSERT_TRUE(Click(*main, kAgreement[0], kAgreement[1]));
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(Click(*main, kInstallButton[0], kInstallButton[1]));
      for (int i = 0; i < 300 && Log().find("[NotifyRequest]") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
      (void)requested;
    }
    if (c.box_open) {
      ASSERT_TRUE(OpenQuitBox(run->pid(), *main));
    }
    // Without the mend the run waits for the user's answer for ever; the bound is generous for loaded
    // machines, not a speed target.
    run->Kill(c.signo);
    EXPECT_EQ(ExitCode(run->Wait(180s)), 102) << Log();
    EXPECT_EQ(Count("log end"), ends + 1);
  }
}

// The display goes away under a windowed run and under a second installer's box: each ends as it
// would have ended by itself (cancelled, or 0 for a second installer), and neither leaves its windows'
// sockets in the object folder.
TEST_F(InstallerWindowTest, LosingTheDisplayEndsTheProcessCleanly) {
  const struct {
    const char* name;
    bool second_installer;  // beside a running (silent) installer, with its box open
    int exit_code;
  } cases[] = {{"windowed run", false, 102}, {"second installer with its box open", true, 0}};
  for (const auto& c : cases) {
    RemoveCopies();
    SCOPED_TRACE(c.name);
    if (!xvfb_) {
      xvfb_ = std::make_unique<fixtures::Xvfb>();
      ASSERT_TRUE(xvfb_->Start("1024x768x24", 96));
      ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    }
    standin_->Configure(json::object(), {{"client_update", json::array({{{"stall_ms", -1}}, {{"stall_ms", -1}}})}});
    std::unique_ptr<fixtures::PipedChild> first;
    if (c.second_installer) {
      const size_t started = Count("not install pmo");
      first = Start(Configured("first", SilentConfig(2000)));
      for (int i = 0; i < 600 && Count("not install pmo") == started; ++i) std::this_thread::sleep_for(100ms);
      ASSERT_GT(Count("not install pmo"), started) << Log();
    }
    const size_t ends = Count("log end");
    auto run = Start(Configured(c.second_installer ? "second" : "window", WindowConfig()));
    const auto shown = c.second_installer ? WaitForWindow(run->pid(), 464, 220) : MainWindow(run->pid());
    ASSERT_TRUE(shown) << Log();
    if (!c.second_installer) {
      ASSERT_TRUE(InstallerRule().has_value());
    }
    xvfb_.reset();  // the X server ends
    EXPECT_EQ(ExitCode(run->Wait(60s)), c.exit_code) << Log();
    EXPECT_EQ(Count("log end"), ends + 1) << Log();
    std::vector<std::string> sockets;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(platform::ObjectDir(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("qwin-")) sockets.push_back(it->path().string());
    }
    EXPECT_TRUE(sockets.empty()) << "left in the object folder: " << testing::PrintToString(sockets);
    if (first) {
      first->Kill(SIGTERM);
      EXPECT_EQ(ExitCode(first->Wait(60s)), 102) << Log();
    } else {
      EXPECT_NE(Log().find("the display is gone: the run is cancelled"), std::string::npos);
    }
    EXPECT_FALSE(InstallerRule().has_value()) << "the firewall rule stays behind";
  }
}

// A stop of a windowed run whose failure runs the product's uninstaller (control flag 8): no box
// opens after the stop, the uninstaller runs all the same (once), and the installer ends as
// cancelled. A second signal while the stop is under way ends the installer at once.
TEST_F(InstallerWindowTest, AStopOfARunThatUninstallsOnFailureOpensNoBox) {
  enum class Stop { kSignal, kQuitBoxThenSignal, kBusStop, kTwoSignals };
  const struct {
    const char* name;
    Stop stop;
  } cases[] = {
      {"signal on the installing card", Stop::kSignal},
      {"signal with the quit box open", Stop::kQuitBoxThenSignal},
      {"stop from the store over the bus", Stop::kBusStop},
      {"two signals at once", Stop::kTwoSignals},
  };
  // The uninstaller of the product being installed: a script that notes its command line.
  const fs::path uninstaller = *platform::ToHostPath("C:\\Program Files\\Halvern\\Quenlix\\Application\\Uninstall.exe");
  const fs::path uninstalled = work_ / "uninstalled.txt";
  fs::create_directories(uninstaller.parent_path());
  std::ofstream(uninstaller) << "#!/bin/sh\necho \"$@\" >> '" << uninstalled.string() << "'\n";
  fs::permissions(uninstaller, fs::perms::owner_all);
  json config = WindowConfig();
  config["ctrl_code"] = 8;
  for (const auto& c : cases) {
    RemoveCopies();
    SCOPED_TRACE(c.name);
    fs::remove(uninstalled);
    // The component list never comes, whatever the run's retries: the run waits on the installing card.
    // A fresh stand-in per case, so that the stalled requests of the case before do not hold it up.
    standin_.reset();
    standin_ = std::make_unique<fixtures::ServiceStandin>();
    standin_->Configure(json::object(), {{"client_update", json::array({{{"stall_ms", -1}}, {{"stall_ms", -1}},
                                                                        {{"stall_ms", -1}}, {{"stall_ms", -1}}})}});
    const size_t requests = Count("[NotifyRequest]");
    auto run = Start(Configured("run" + std::to_string(&c - cases), config));
    const auto main = MainWindow(run->pid());
    ASSERT_TRUE(main) << Log();
    ASSERT_TRUE(Click(*main, kAgreement[0], kAgreement[1]));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(Click(*main, kInstallButton[0], kInstallButton[1]));
    for (int i = 0; i < 600 && Count("[NotifyRequest]") == requests; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GT(Count("[NotifyRequest]"), requests) << Log();
    const size_t ended_now = Count("it ends now with 102");
    switch (c.stop) {
      case Stop::kSignal:
        run->Kill(SIGTERM);
        break;
      case Stop::kQuitBoxThenSignal:
        ASSERT_TRUE(OpenQuitBox(run->pid(), *main));
        run->Kill(SIGINT);
        break;
      case Stop::kBusStop: {
        fixtures::PipedChild store({BUS_PEER_EXE, "send", "10008", "50002", json{{"code", 2}}.dump()});
        ASSERT_EQ(ExitCode(store.Wait(60s)), 0);
        break;
      }
      case Stop::kTwoSignals:
        run->Kill(SIGTERM);
        run->Kill(SIGINT);
        break;
    }
    // Without the mend a failure box opens over the hidden window and waits for a click for ever; the
    // bound is a hang's, not a speed target.
    EXPECT_EQ(ExitCode(run->Wait(120s)), 102) << Log();
    if (c.stop == Stop::kTwoSignals) {
      EXPECT_EQ(Count("it ends now with 102"), ended_now + 1) << Log();
    } else {
      // The uninstaller is started, not waited for.
      for (int i = 0; i < 300 && ReadFile(uninstalled).empty(); ++i) std::this_thread::sleep_for(100ms);
      const std::string calls = ReadFile(uninstalled);
      EXPECT_NE(calls.find("cancel-install"), std::string::npos) << Log();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << "the uninstaller ran more than once";
    }
  }
}

TEST_F(InstallerWindowTest, ARunThatCompletesWhileTheQuitBoxIsOpenIsNotUninstalled) {
  // Control flag 8: a run that does not succeed runs the product's uninstaller when the user quits.
  // The first component download waits a while: time to open the quit box, which stays open while
  // the run completes.
  standin_->Configure(json::object(), {{"files", json::array({{{"stall_ms", 8000}}})}});
  json config = WindowConfig();
  config["ctrl_code"] = 8;
  auto run = Start(Configured("window", config));
  const auto main = MainWindow(run->pid());
  ASSERT_TRUE(main) << Log();
  ASSERT_TRUE(Click(*main, kAgreement[0], kAgreement[1]));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(Click(*main, kInstallButton[0], kInstallButton[1]));
  ASSERT_TRUE(WaitForLog("request compinfo success")) << Log();
  const auto box = OpenQuitBox(run->pid(), *main);
  ASSERT_TRUE(box);
  ASSERT_TRUE(WaitForLog("set post registery success", 120s)) << Log();
  // The user answers the box now if it is still there: "quit".
  std::this_thread::sleep_for(3s);
  if (!Shown(run->pid()).empty()) Click(*box, kBoxConfirmButton[0], kBoxConfirmButton[1]);
  EXPECT_EQ(ExitCode(run->Wait(60s)), 0) << Log();
  EXPECT_EQ(Log().find("try do uninstall"), std::string::npos) << "a completed run was uninstalled";
}

}  // namespace
