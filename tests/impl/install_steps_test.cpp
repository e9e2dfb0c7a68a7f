// The engine base and the install steps: notifications, the failure exit, extraction, key files, setup
// programs, the stall strategy and the progress throttle.
#include <thread>

#include "common/registry_util.h"
#include "engine_fixture.h"
#include "impl/install.h"
#include "platform/archive.h"

namespace engine_test {
namespace {

// Test-only subclass that lets a test hand the engine its component list directly, without asking
// the service for one.
struct TestInstall : Install {
  using Install::Install;
  // Sums the sizes before storing the list, so that total_size_ matches the list that the progress
  // percentages are computed against.
  void SetComponents(std::vector<data::Component> list) {
    uint64_t total = 0;
    for (const auto& c : list) total += c.size;
    components_ = std::move(list);
    total_size_.store(total);
  }
};

// Each test builds its engine through this helper, so ShortWaits shortens its waits before any
// step runs.
std::shared_ptr<TestInstall> MakeEngine(const std::shared_ptr<RecordingNotify>& notify) {
  auto engine = std::make_shared<TestInstall>(notify);
  ShortWaits(*engine);
  return engine;
}

class InstallStepsTest : public EngineTest {};

// Each case gives the error already set, the final state the front end must see and the code
// BadExit must return. With no error set (0), the run still ends as a failure with code 1 and
// state 100; code 102 ends in state 101 instead.
TEST_F(InstallStepsTest, BadExitPostsByResultCodeAndRemovesTheProductKeys) {
  struct Case {
    int32_t code;
    int32_t state;
    int32_t final_code;
  } cases[] = {{102, 101, 102}, {7, 100, 7}, {0, 100, 1}};
  const std::string key = MultiInst::Instance().GetRegistryKey(kModuleData);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ResetRun();
    auto front = std::make_shared<RecordingNotify>();
    auto engine = MakeEngine(front);
    // Keys are written under both HKLM and HKCU so the test can check that BadExit removes the
    // product key from both hives.
    ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, key, "InstallPath", "C:\\x"));
    ASSERT_TRUE(WriteRegistryString(platform::HKEY_CURRENT_USER, key, "Version", "1.0.0.1"));
    // The error is set before NotifyStart, so the recorded states are exactly the start state 1
    // followed by the final state.
    GetGConfig().SetError(static_cast<InstErrorCode>(c.code));
    engine->NotifyStart();
    EXPECT_EQ(static_cast<int32_t>(engine->BadExit("stage fail")), c.final_code);
    EXPECT_EQ(engine->state(), c.state);
    EXPECT_EQ(GetGConfig().error_code(), c.final_code);
    EXPECT_EQ(front->states(), (std::vector<int32_t>{1, c.state}));
    EXPECT_EQ(ReadRegistryString(platform::HKEY_LOCAL_MACHINE, key, "InstallPath", "gone"), "gone");
    EXPECT_EQ(ReadRegistryString(platform::HKEY_CURRENT_USER, key, "Version", "gone"), "gone");
  }
}

// ForcedExit (103) is set first and Cancelled after it, as a worker finishing late would; BadExit
// must keep 103.
TEST_F(InstallStepsTest, ForcedExitIsNotOverwrittenByALateWorker) {
  auto engine = MakeEngine(notify_);
  GetGConfig().SetError(InstErrorCode::ForcedExit);
  SetRunError(InstErrorCode::Cancelled);
  engine->BadExit("late");
  EXPECT_EQ(GetGConfig().error_code(), 103);
}

// Before any notification, the engine is not finished. WaitUntilFinished must return false and
// only after waiting out the whole 100 ms deadline.
TEST_F(InstallStepsTest, RunWithoutFrontEndStillCompletesAndWaitUntilFinishedSeesIt) {
  auto engine = MakeEngine(notify_);
  {
    std::unique_lock lock(engine->state_mutex());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(engine->WaitUntilFinished(lock, start + std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  }
  // Resetting the fixture's notify pointer drops the front end, and the engine must still run its
  // notifications to the end.
  notify_.reset();  // the front end is gone
  engine->NotifyStart();
  // The 2 ms pause makes the measured run time nonzero, which the duration_time check below relies
  // on.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  engine->NotifyComplete();
  EXPECT_EQ(engine->state(), 8);
  EXPECT_GT(GetGConfig().duration_time.load(), 0);
  std::unique_lock lock(engine->state_mutex());
  // The run is already finished, so even a deadline of now returns true.
  EXPECT_TRUE(engine->WaitUntilFinished(lock, std::chrono::steady_clock::now()));
}

TEST_F(InstallStepsTest, InstallsComponentsWithTheirSetupOptionsAndEvents) {
  GetGConfig().install_config.auto_start_market = 0u;
  // kCtrlRelateEngine adds "--install-engine 1" only to the store client's setup arguments;
  // VmEngine's arguments below lack it.
  GetGConfig().ctrl_flags = kCtrlRelateEngine;
  auto store = MakeComponent("QuenlixStore", ComponentType::StoreClient);
  auto vm = MakeComponent("VmEngine", ComponentType::Virtualization, false);
  auto engine = MakeEngine(notify_);
  engine->SetComponents({store, vm});
  // A folder left from before is replaced as a whole.
  fs::create_directories(ComponentHostFolder("QuenlixStore"));
  std::ofstream(ComponentHostFolder("QuenlixStore") / "stale.txt") << "old";

  ASSERT_TRUE(engine->InstallComps()) << GetGConfig().GetResult().error_message;
  EXPECT_EQ(GetGConfig().error_code(), 0);
  EXPECT_FALSE(fs::exists(ComponentHostFolder("QuenlixStore") / "stale.txt"));
  std::ifstream payload(ComponentHostFolder("VmEngine") / "payload.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(payload), {}), "payload of VmEngine");
  // The setup child writes one argument per line with a blank line at the end.
  // "--no-create-service" is passed with an empty value, which shows up as an empty line.
  EXPECT_EQ(SetupArgs("QuenlixStore"),
            "--install\n1\n--install-engine\n1\n--no-create-desktop-link\n1\n--no-create-service\n\n"
            "--no-create-start-menu-link\n1\n\n");
  EXPECT_EQ(SetupArgs("VmEngine"),
            "--install\n1\n--no-create-desktop-link\n1\n--no-create-service\n\n--no-create-start-menu-link\n1\n\n");

  // One control message per installed component. With two components, the first reports state 6 at
  // 50 percent and the last reports 100 percent with the component count.
  const auto ctrls = notify_->ctrls();
  ASSERT_EQ(ctrls.size(), 2u);
  EXPECT_EQ(ctrls[0].state, 6);
  EXPECT_DOUBLE_EQ(*ctrls[0].percent, 50.0);
  EXPECT_EQ(*ctrls[1].percent, 100.0);
  EXPECT_EQ(*ctrls[1].component_count, 2u);
  EXPECT_EQ(*ctrls[1].component_type, 2);
  EXPECT_EQ(CountEvents("installer_stage"), 4);
  EXPECT_EQ(CountEvents("engine_install"), 1);
  EXPECT_EQ(CountEvents("engine_installed"), 1);
  // The archives stay unless the SDK's page is used.
  EXPECT_TRUE(fs::exists(prefix_.Host(ComponentArchivePath(store))));
}

// Each case names a way an install step fails, with the expected error code, the detail code and,
// where it is not null, the error message. In every case current_component must be the failing
// component's name.
TEST_F(InstallStepsTest, InstallStepFailures) {
  struct Case {
    const char* name;
    int32_t code;
    int32_t detail;
    const char* message;
  };
  const Case cases[] = {
      {"setup_exit", 3, 3, ""},
      {"no_key_files", 9, 0, "QuenlixLauncher.exe"},
      {"corrupt", 5, static_cast<int32_t>(platform::ArchiveError::kExtractFailed), nullptr},
      {"unsafe", 5, static_cast<int32_t>(platform::ArchiveError::kUnsafeEntry), nullptr},
      {"md5", 7, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRun();
    auto front = std::make_shared<RecordingNotify>();
    auto engine = MakeEngine(front);
    data::Component comp;
    const std::string name = c.name;
    if (name == "setup_exit") {
      comp = MakeComponent(name, ComponentType::AndroidSubsystem, false, 3);
    } else if (name == "no_key_files") {
      comp = MakeComponent(name, ComponentType::StoreClient, false);
    } else if (name == "corrupt") {
      // Overwriting 23 bytes at offset 40 damages the archive's contents. The md5 is then taken
      // from the damaged file, so the md5 check passes and the failure surfaces in extraction as
      // kExtractFailed.
      comp = MakeComponent(name, ComponentType::Other);
      const fs::path archive = prefix_.Host(ComponentArchivePath(comp));
      std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(40);
      f.write("garbage-garbage-garbage", 23);
      f.close();
      comp.md5 = *Md5OfHostFile(archive);  // the archive is what the service announced, damaged or not
    } else if (name == "unsafe") {
      // Run from u1/u2, "7zz a -spf" stores the entry with its "../../evil.txt" path kept.
      // Extracting it would write outside the target folder, so the engine must refuse it as
      // kUnsafeEntry.
      fs::create_directories(work_ / "u1" / "u2");
      std::ofstream(work_ / "evil.txt") << "evil";
      const fs::path archive = prefix_.Host(GetGConfig().component_dir) / "unsafe.7z";
      fs::create_directories(archive.parent_path());
      const std::string cmd = "cd '" + (work_ / "u1" / "u2").string() + "' && 7zz a -spf '" + archive.string() +
                              "' ../../evil.txt >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      comp.name = "unsafe";
      comp.md5 = *Md5OfHostFile(archive);
    } else {
      comp = MakeComponent(name, ComponentType::Other);
      // Thirty-two 'a' characters have the form of an md5 but do not match the archive, giving
      // code 7 with detail 1.
      comp.md5 = std::string(32, 'a');
    }
    engine->SetComponents({comp});
    EXPECT_FALSE(engine->InstallComps());
    const RunResult r = GetGConfig().GetResult();
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.detail_code_0, c.detail);
    if (c.message) {
      EXPECT_EQ(r.error_message, c.message);
    }
    EXPECT_EQ(r.current_component, name);
  }
  // Nothing of the unsafe archive left the component folder.
  EXPECT_FALSE(fs::exists(prefix_.Host(GetGConfig().data_dir) / "Component" / "evil.txt"));
}

TEST_F(InstallStepsTest, DeletesArchivesAfterInstallOnTheSdkPage) {
  // install_ui set to 1 selects the SDK page, the one case where archives are removed after a
  // successful install.
  GetGConfig().install_ui = 1;
  auto comp = MakeComponent("App", ComponentType::Other);
  auto engine = MakeEngine(notify_);
  engine->SetComponents({comp});
  ASSERT_TRUE(engine->InstallComps());
  EXPECT_FALSE(fs::exists(prefix_.Host(ComponentArchivePath(comp))));
}

// What a run keeps of a component list, by engine and client type, and the kept lists it refuses: a
// name that cannot be one file and one folder (separators, dot names, Windows device names) or that
// repeats another without regard to case.
TEST(ComponentList, FilteredThenCheckedByName) {
  using T = ComponentType;
  // Builds components from type and name pairs only; every other field is the same for each entry.
  auto list = [](std::vector<std::pair<T, std::string>> items) {
    std::vector<data::Component> out;
    for (auto& [type, name] : items) out.push_back({1, type, name, "https://h/" + name, std::string(32, 'a'), "1"});
    return out;
  };
  // Every known type once, plus an unknown value 42, so each filter case shows which types
  // survive.
  const std::vector<std::pair<T, std::string>> every = {
      {T::Other, "other"},           {T::StoreClient, "store"}, {T::Virtualization, "vm"},
      {T::AndroidSubsystem, "android"}, {T::KibbitMiniProgram, "kibbit"}, {T::CloudGame, "cloud"},
      {T::HubloMiniProgram, "hublo"}, {static_cast<T>(42), "unknown"}};
  // Engine 0 keeps only the store client; engine 1 adds the virtualization and Android components.
  // Engine 2, or client type 4, keeps the store client and the Kibbit mini program. Bad names are
  // reserved device names, with or without an extension, "..", separators, a trailing dot and
  // case-insensitive repeats; CONSOLE and COM10 are not device names.
  const struct {
    const char* what;
    std::vector<std::pair<T, std::string>> components;
    int32_t engine_type;
    int32_t client_type;
    std::vector<std::string> kept;
    std::string bad;  // empty: the kept list is accepted
  } cases[] = {
      {"engine 0, no client type", every, 0, -1, {"store"}, ""},
      {"engine 1", every, 1, -1, {"store", "vm", "android"}, ""},
      {"engine 2", every, 2, 0, {"store", "kibbit"}, ""},
      {"client type 4", every, 0, 4, {"store", "kibbit"}, ""},
      {"order kept", {{T::AndroidSubsystem, "b"}, {T::StoreClient, "a"}, {T::Virtualization, "c"}}, 1, -1,
       {"b", "a", "c"}, ""},
      {"device name", {{T::StoreClient, "CON"}}, 0, -1, {"CON"}, "CON"},
      {"device name with extension", {{T::StoreClient, "store"}, {T::StoreClient, "nul.7z"}}, 0, -1,
       {"store", "nul.7z"}, "nul.7z"},
      {"serial port", {{T::StoreClient, "com7"}}, 0, -1, {"com7"}, "com7"},
      {"printer port", {{T::StoreClient, "LPT1"}}, 0, -1, {"LPT1"}, "LPT1"},
      {"not a device", {{T::StoreClient, "CONSOLE"}, {T::StoreClient, "COM10"}}, 0, -1, {"CONSOLE", "COM10"}, ""},
      {"parent folder", {{T::StoreClient, ".."}}, 0, -1, {".."}, ".."},
      {"separator", {{T::StoreClient, "a\\b"}}, 0, -1, {"a\\b"}, "a\\b"},
      {"trailing dot", {{T::StoreClient, "store."}}, 0, -1, {"store."}, "store."},
      {"repeated in another case", {{T::StoreClient, "Store"}, {T::StoreClient, "STORE"}}, 0, -1, {"Store", "STORE"},
       "STORE"},
      {"bad name filtered away", {{T::StoreClient, "store"}, {T::CloudGame, "AUX"}}, 0, -1, {"store"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto components = list(c.components);
    // Filtering runs before the name check, so a bad name that the filter drops, like AUX in the
    // last case, never fails the list.
    FilterComponents(components, c.engine_type, c.client_type);
    std::vector<std::string> kept;
    for (const auto& comp : components) kept.push_back(comp.name);
    EXPECT_EQ(kept, c.kept);
    std::string bad;
    // The check returns true when the list is accepted and leaves bad empty. Otherwise bad holds
    // the offending name; for a repeat, that is the later entry ("STORE", not "Store").
    EXPECT_EQ(CheckComponentNames(components, bad), c.bad.empty());
    EXPECT_EQ(bad, c.bad);
  }
}

// Feeds per-tick speeds to the tracker and counts the actions and bonus bumps it returns. A run of
// 31 silent ticks yields one resume and 6 bumps, and 30 ticks yield no resume. Four back-to-back
// runs of 31 give three resumes, then a restart on the fourth, with 4 × 6 = 24 bumps.
TEST(StallTracker, SpeedSequences) {
  struct Case {
    const char* name;
    std::vector<int64_t> speeds;
    int resumes;
    int restarts;
    int bumps;
  };
  const std::vector<int64_t> stall_32(32, 0);
  std::vector<int64_t> four_stalls;
  // Four blocks of 31 zeros placed end to end form one long silence, so the tracker must count
  // each block after acting on the one before it.
  for (int i = 0; i < 4; ++i) four_stalls.insert(four_stalls.end(), 31, 0);
  std::vector<int64_t> alternating;
  for (int i = 0; i < 200; ++i) alternating.push_back(i % 2 ? 0 : 100);
  const Case cases[] = {
      // The first silent tick counts: the previous speed starts at 0.
      {"one stall of 31 ticks", std::vector<int64_t>(31, 0), 1, 0, 6},
      {"30 ticks are not enough", std::vector<int64_t>(30, 0), 0, 0, 6},
      {"fourth stall restarts", four_stalls, 3, 1, 24},
      {"a byte in between resets", alternating, 0, 0, 0},
      {"moving download", std::vector<int64_t>(100, 5000), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallTracker t;
    int resumes = 0, restarts = 0, bumps = 0;
    for (int64_t s : c.speeds) {
      const auto step = t.Next(s);
      resumes += step.action == StallTracker::Action::kResume;
      restarts += step.action == StallTracker::Action::kRestart;
      bumps += step.bump_bonus;
    }
    EXPECT_EQ(resumes, c.resumes);
    EXPECT_EQ(restarts, c.restarts);
    EXPECT_EQ(bumps, c.bumps);
  }
  // After a stall with a byte in it, the counter starts again: the tick after a moving one is no stall.
  StallTracker t;
  // Thirty silent ticks fall one short of a stall. The single moving tick then clears the count,
  // and because the previous speed is now nonzero, the next silent tick is not counted either.
  for (int i = 0; i < 30; ++i) t.Next(0);
  t.Next(10);
  EXPECT_EQ(t.stall_count, 0);
  EXPECT_EQ(t.Next(0).action, StallTracker::Action::kNone);
  EXPECT_EQ(t.stall_count, 0);
}

// No components were set, so total_size_ is 0 and the percentage must come out as 0 rather than
// dividing by zero.
TEST_F(InstallStepsTest, ProgressIsThrottledAndNeverDividesByZero) {
  auto engine = MakeEngine(notify_);
  engine->NotifyProgress(10, 1000, ComponentType::StoreClient);  // the first call only records the time
  engine->NotifyProgress(20, 1000, ComponentType::StoreClient);  // within 0.5 s
  EXPECT_TRUE(notify_->ctrls().empty());
  // Waiting 520 ms passes the 0.5 s throttle, so the third call posts exactly one control message
  // with state 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(520));
  engine->NotifyProgress(30, 1000, ComponentType::StoreClient);  // total size 0: no division
  auto ctrls = notify_->ctrls();
  ASSERT_EQ(ctrls.size(), 1u);
  EXPECT_EQ(ctrls[0].state, 3);
  EXPECT_EQ(*ctrls[0].percent, 0.0);
  EXPECT_EQ(engine->state(), 3);
}

}  // namespace
}  // namespace engine_test
