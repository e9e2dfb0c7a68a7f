// The installer's inbound bus messages as their handlers read them: what reaches the front end, what is
// refused, how integer fields are read, and how much of a peer's message the log keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/install_logger.h"
#include "fixtures/install_log.h"
#include "config/global_config.h"
#include "fixtures/temp_prefix.h"
#include "tool/install_notify.h"

namespace {

using nlohmann::json;

// Records what the handlers post. The posting and user-control callbacks append their argument
// under the mutex, while the two incoming-control callbacks drop theirs. The vectors are public,
// so tests clear and read them directly once a handler has returned.
class RecordingNotify : public IInstallNotify {
 public:
  void PostInstallCtrl(const InstallStateCtrl& ctrl) override {
    std::lock_guard lock(mutex);
    ctrls.push_back(ctrl);
  }
  void PostAppInstallCtrl(const InstallerAppInstallState& state) override {
    std::lock_guard lock(mutex);
    app_states.push_back(state);
  }
  void OnInstallerParams(const InstallerParams& p) override {
    std::lock_guard lock(mutex);
    params.push_back(p);
  }
  void OnInstallCtrl(const InstallStateCtrl&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override {
    std::lock_guard lock(mutex);
    user_ctrls.push_back(ctrl);
  }

  std::mutex mutex;
  std::vector<InstallStateCtrl> ctrls;
  std::vector<InstallerAppInstallState> app_states;
  std::vector<InstallerParams> params;
  std::vector<InstallCtrl> user_ctrls;
};

class InstallNotifyTest : public ::testing::Test {
 protected:
  // Truncating the named log at each test's start lets TakeLog see only that test's lines;
  // TearDown closes it before the next test opens it again.
  void SetUp() override { InstallLogger::Instance().Open("notify_test", std::ios::trunc); }
  void TearDown() override { InstallLogger::Instance().Close(); }

  // What was logged since the last call: the log closed, read and opened again.
  std::string TakeLog() { return fixtures::TakeInstallLog("notify_test"); }

  fixtures::TempPrefix prefix_;
  RecordingNotify notify_;
};

// In this baseline the sizes, speed and progress are JSON strings, app_type is an integer and
// is_installing_engine is a boolean. Each case below changes one field from it.
json FullAppState() {
  return {{"app_id", "com.example.game"},
          {"state", "app_downloading"},
          {"progress", "42.5"},
          {"completed_size", "1024"},
          {"total_size", "4096"},
          {"download_speed", "512"},
          {"is_installing_engine", false},
          {"app_type", 2},
          {"engine_name", "KBTApp"}};
}

// Both helpers take the object by value, so each case edits its own copy of the baseline.
json Without(json j, const char* key) {
  j.erase(key);
  return j;
}

json With(json j, const char* key, json value) {
  j[key] = std::move(value);
  return j;
}

TEST_F(InstallNotifyTest, AppInstallStateIsPostedWithItsDefaultsOrRefused) {
  const struct {
    const char* what;
    json data;
    bool posted;
    int32_t app_type;
    const char* engine_name;
  } cases[] = {
      {"full", FullAppState(), true, 2, "KBTApp"},
      {"no app_type, no engine_name", Without(Without(FullAppState(), "app_type"), "engine_name"), true, 0, ""},
      {"fractional app_type", With(FullAppState(), "app_type", 3.9), true, 3, "KBTApp"},
      {"no is_installing_engine", Without(FullAppState(), "is_installing_engine"), false, 0, ""},
      {"progress as a number", With(FullAppState(), "progress", 42.5), false, 0, ""},
      {"engine_name null", With(FullAppState(), "engine_name", nullptr), false, 0, ""},
      {"app_type a boolean", With(FullAppState(), "app_type", true), false, 0, ""},
      {"not an object", json::array({1, 2}), false, 0, ""},
  };
  // Absent optional fields take defaults (app_type 0, engine_name empty), and a fractional
  // app_type truncates, so 3.9 gives 3. Any of these refuses the whole message: a missing required
  // field, a string field sent as a number, a null, a boolean where a number belongs, or a value
  // that is not an object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    notify_.app_states.clear();
    // Draining the log first ties the refusal text found below to this case alone.
    TakeLog();
    EXPECT_EQ(HandleAppInstallStateMsg(notify_, c.data), c.posted);
    if (c.posted) {
      ASSERT_EQ(notify_.app_states.size(), 1u);
      const auto& s = notify_.app_states[0];
      EXPECT_EQ(s.app_id, "com.example.game");
      EXPECT_EQ(s.progress, "42.5");
      EXPECT_EQ(s.download_speed, "512");
      EXPECT_EQ(s.app_type, c.app_type);
      EXPECT_EQ(s.engine_name, c.engine_name);
      // The message carries no error code, so the posted state must leave it unset.
      EXPECT_FALSE(s.error_code.has_value());
    } else {
      EXPECT_TRUE(notify_.app_states.empty());
      EXPECT_NE(TakeLog().find("Json parse error, please check InstallerAppInstallState, "), std::string::npos);
    }
  }
}

TEST_F(InstallNotifyTest, InstallerParamsReachTheFrontEndOrAreRefused) {
  const json base = {{"app_id", "com.example.game"}, {"pseudo_protocol", "quenlix://app/open?rid=7"}};
  const struct {
    const char* what;
    json data;
    bool passed;
    std::optional<bool> show;
  } cases[] = {
      {"without show", base, true, std::nullopt},
      {"with show", With(base, "show", false), true, false},
      {"no pseudo_protocol", Without(base, "pseudo_protocol"), false, std::nullopt},
      {"show as text", With(base, "show", "true"), false, std::nullopt},
      {"app_id a number", With(base, "app_id", 7), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    notify_.params.clear();
    TakeLog();
    EXPECT_EQ(HandleInstallerParamsMsg(notify_, c.data), c.passed);
    const std::string log = TakeLog();
    // The raw message is logged before it is parsed, so the InstallParamsChange line appears for
    // refused cases as well.
    EXPECT_NE(log.find("InstallParamsChange: " + c.data.dump()), std::string::npos) << log;
    if (c.passed) {
      ASSERT_EQ(notify_.params.size(), 1u);
      EXPECT_EQ(notify_.params[0].app_id, "com.example.game");
      EXPECT_EQ(notify_.params[0].pseudo_protocol, "quenlix://app/open?rid=7");
      // show is optional: absent gives nullopt, a boolean is passed on as sent, and a string is
      // refused.
      EXPECT_EQ(notify_.params[0].show, c.show);
    } else {
      EXPECT_TRUE(notify_.params.empty());
      EXPECT_NE(log.find("Json parse error, please check InstallerParams, "), std::string::npos) << log;
    }
  }
}

// Integer fields take any JSON number and truncate a fraction toward zero; only a value that is not
// finite or does not fit is refused.
TEST_F(InstallNotifyTest, IntegerFieldsTruncateAndRefuseOnlyWhatDoesNotFit) {
  // Truncation happens before the range check, which is why 2147483647.9 is accepted. 4294967298.0
  // is 2^32 + 2, and refusing it shows an out-of-range value is not wrapped modulo 2^32 to 2. The
  // unsigned 2147483648 is one past the int32 maximum and is refused like the double.
  const struct {
    json value;
    std::optional<int32_t> read;
  } int32_cases[] = {
      {1.5, 1},
      {-1.9, -1},
      {-0.5, 0},
      {2, 2},
      {2147483647.9, 2147483647},
      {-2147483648.7, -2147483648},
      {2147483648.0, std::nullopt},
      {-2147483649.0, std::nullopt},
      {4294967298.0, std::nullopt},
      {uint64_t{2147483648u}, std::nullopt},
      {1e300, std::nullopt},
      {"1", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : int32_cases) {
    SCOPED_TRACE(c.value.dump());
    notify_.user_ctrls.clear();
    // The handler returns whether the code could be read, and it posts a user control only in that
    // case.
    EXPECT_EQ(HandleInstallCtrlMsg(notify_, {{"code", c.value}}), c.read.has_value());
    if (c.read) {
      ASSERT_EQ(notify_.user_ctrls.size(), 1u);
      EXPECT_EQ(notify_.user_ctrls[0].code, *c.read);
    } else {
      EXPECT_TRUE(notify_.user_ctrls.empty());
    }
  }
  // The environment-check result is read the same way: 4.2 is a failure.
  EXPECT_TRUE(HandleCheckEnvironmentMsg(notify_, {{"result", 4.2}, {"msg", "no vt"}}));
  ASSERT_EQ(notify_.ctrls.size(), 1u);
  // The result 4.2 is truncated to 4 before it is judged, and msg is carried over into the posted
  // control's message.
  EXPECT_EQ(notify_.ctrls[0].state, 12);
  EXPECT_EQ(notify_.ctrls[0].message.value_or(""), "no vt");
  // NaN is not finite, so the result cannot be read and the handler refuses the message.
  EXPECT_FALSE(HandleCheckEnvironmentMsg(notify_, {{"result", std::nan("")}}));

  // The channel is read as an unsigned 64-bit value. -0.5 truncates to 0 and is accepted, -1 is
  // refused, and the largest uint64 passes exactly. A missing channel_id gives nullopt, just like
  // an unreadable one.
  const struct {
    json value;
    std::optional<uint64_t> read;
  } channel_cases[] = {
      {2000, 2000},
      {2000.7, 2000},
      {-0.5, 0},
      {uint64_t{18446744073709551615u}, uint64_t{18446744073709551615u}},
      {18446744073709551616.0, std::nullopt},  // 2^64 does not fit; it must not wrap to 0
      {-1, std::nullopt},
      {"2000", std::nullopt},
  };
  for (const auto& c : channel_cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(ReadQueryStopDownloadChannel({{"channel_id", c.value}}), c.read);
  }
  EXPECT_EQ(ReadQueryStopDownloadChannel(json::object()), std::nullopt);
}

// A peer that sends large messages fills no log: each line carries a bounded prefix of what it sent.
TEST_F(InstallNotifyTest, LogKeepsOnlyABoundedPrefixOfAPeersMessage) {
  // 1 << 20 is 1,048,576 bytes. Nine handler calls each log a line about a message that large, so
  // logging them whole would exceed 9 MiB, against the 16 KiB bound checked below.
  const std::string big(1 << 20, 'x');
  TakeLog();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(HandleInstallerParamsMsg(notify_, {{"app_id", "a"}, {"pseudo_protocol", big}}));
    EXPECT_FALSE(HandleInstallerParamsMsg(notify_, {{"app_id", big}}));  // refused after it was logged
    EXPECT_TRUE(HandleCheckEnvironmentMsg(notify_, {{"result", 7}, {"msg", big}}));
  }
  ASSERT_EQ(notify_.params.size(), 3u);
  EXPECT_EQ(notify_.params[0].pseudo_protocol.size(), big.size());  // the front end still gets it whole
  const std::string log = TakeLog();
  EXPECT_LT(log.size(), 16u * 1024u);
  EXPECT_NE(log.find("InstallParamsChange: {\"app_id\":\"a\",\"pseudo_protocol\":\"xxx"), std::string::npos);
  const size_t message_size = json{{"app_id", "a"}, {"pseudo_protocol", big}}.dump().size();
  // The cut line ends with the full length of the serialized message, so the log still records how
  // large the peer's message was.
  EXPECT_NE(log.find("... (" + std::to_string(message_size) + " bytes)"), std::string::npos);
  EXPECT_NE(log.find("check envrionment: {\"msg\":\"xxx"), std::string::npos);
}

}  // namespace
