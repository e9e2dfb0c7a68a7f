/*
 * Tests of the install report builders. Each builder hands an event name and a parameter map to a
 * sink the fixture installs, and the fixture records every call in order. Most events also carry
 * the common keys that FillInstallCommonParams takes from the global configuration, and those
 * values win over the caller's for the same keys. The fixture saves the install configuration and
 * resets the other global fields and store predicates it touches, so no case leaks state into the
 * next. The last two cases run a writer thread against readers to check that results, user choices
 * and the app's name and type are read as whole values.
 */
#include "install_report/install_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "install_report/report_fixture.h"
#include "config/global_config.h"

namespace {

// The 17 keys that every common-filled event carries. Tests compare parameter counts against this
// size, so a new common key must be added here too.
const std::vector<std::string> kCommonKeys = {
    "appid", "apptype", "channel_id", "build_id", "installer_version", "from_source", "new_install", "exp_id",
    "sdk_product", "engine_type", "brand_code", "disk_strategy", "is_relate_engine", "is_request_envtest",
    "is_show_progress", "from", "is_update"};

// One captured call of the sink: the event name and the parameters, stored by value.
struct Event {
  std::string name;
  ReportParams params;
};

// Captures what the builders hand to the report front; restores the configuration fields it changes.
class InstallEventsTest : public ReportMachineTest {
 protected:
  void SetUp() override {
    ReportMachineTest::SetUp();
    // Called here and again in TearDown, so no case sees store predicates that another case left
    // cached.
    ResetStorePredicatesForTesting();
    GConfig& g = GetGConfig();
    saved_config_ = g.install_config;
    // This sink appends to events_ without a lock. The case that builds events from another thread
    // installs a locked sink of its own instead.
    SetReportSinkForTesting([this](const std::string& name, const ReportParams& params) {
      events_.push_back({name, params});
    });
  }
  void TearDown() override {
    // Detached before the fixture goes away, because the sink captures this.
    SetReportSinkForTesting(nullptr);
    GConfig& g = GetGConfig();
    g.install_config = saved_config_;
    g.ctrl_flags = 0;
    g.from = 0;
    g.use_outer_resource = false;
    g.sdk_product.clear();
    g.install_ui = 0;
    g.engine_type = 0;
    g.install_json_copy.clear();
    g.authorize_state = false;
    g.link_options_chosen = false;
    g.duration_time = 0;
    // An empty RunResult clears the error code, the detail codes and the messages that SetError or
    // SetResult left behind.
    g.SetResult(RunResult{});
    SetExperimentId("");
    ResetStorePredicatesForTesting();
    ReportMachineTest::TearDown();
  }
  // (event, card, element) of every captured event.
  std::vector<std::tuple<std::string, std::string, std::string>> Cards() const {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    // at() throws if an event lacks card_id or element_id, so Cards only suits events that carry
    // both.
    for (const auto& e : events_) out.emplace_back(e.name, e.params.at("card_id"), e.params.at("element_id"));
    return out;
  }
  // Checks that exactly one event was captured and returns the latest one.
  const Event& Only() const {
    EXPECT_EQ(events_.size(), 1u);
    return events_.back();
  }

  InstallConfig saved_config_;
  std::vector<Event> events_;
};

TEST_F(InstallEventsTest, CommonKeysOfAFreshConfiguration) {
  ReportParams p;
  FillInstallCommonParams(p);
  // Equal sizes show that no key beyond the common set was added.
  EXPECT_EQ(p.size(), kCommonKeys.size());
  const ReportParams expected = {
      {"appid", ""}, {"apptype", "0"}, {"channel_id", "2000"}, {"build_id", "0"}, {"installer_version", "1.0.0.0"},
      {"from_source", ""}, {"new_install", "1"}, {"exp_id", ""}, {"sdk_product", ""}, {"engine_type", "0"},
      {"brand_code", "0"}, {"disk_strategy", "-1"}, {"is_relate_engine", "0"}, {"is_request_envtest", "0"},
      {"is_show_progress", "0"}, {"from", "0"}, {"is_update", "0"}};
  EXPECT_EQ(p, expected);
}

TEST_F(InstallEventsTest, CommonKeysFromTheConfigurationOverwriteTheCallers) {
  GConfig& g = GetGConfig();
  g.install_config.app_id = "com.example.game";
  // app_type -1 and engine_type -2 come out below as 4294967295 and 4294967294, so these values
  // are printed as unsigned 32-bit numbers.
  g.install_config.app_type = -1;
  // The largest 64-bit value prints in full, so channel_id is not narrowed.
  g.install_config.channel_id = 18446744073709551615ull;
  g.install_config.build_id = 4711;
  g.install_config.version = "6.2.0.1";
  // from_source carries this copy of the install JSON verbatim.
  g.install_json_copy = "{\"channel\":7}";
  g.sdk_product = "Keelbox";
  g.engine_type = -2;
  g.from = 9;
  // With a fresh default of 0, this is the only change that can account for is_update 1.
  g.use_outer_resource = true;
  SetExperimentId("exp-42");
  // The caller's from and appid are overwritten by the configuration, while own, which is outside
  // the common set, survives.
  ReportParams p = {{"from", "caller"}, {"appid", "caller"}, {"own", "kept"}};
  FillInstallCommonParams(p);
  EXPECT_EQ(p.at("appid"), "com.example.game");
  EXPECT_EQ(p.at("apptype"), "4294967295");
  EXPECT_EQ(p.at("channel_id"), "18446744073709551615");
  EXPECT_EQ(p.at("build_id"), "4711");
  EXPECT_EQ(p.at("installer_version"), "6.2.0.1");
  EXPECT_EQ(p.at("from_source"), "{\"channel\":7}");
  EXPECT_EQ(p.at("sdk_product"), "Keelbox");
  EXPECT_EQ(p.at("engine_type"), "4294967294");
  EXPECT_EQ(p.at("from"), "9");
  EXPECT_EQ(p.at("is_update"), "1");
  EXPECT_EQ(p.at("exp_id"), "exp-42");
  EXPECT_EQ(p.at("own"), "kept");

  struct Bits {
    int32_t flags;
    const char *relate, *envtest, *progress;
  };
  // ctrl_flags bit 1 maps to is_request_envtest, bit 2 to is_relate_engine and bit 4 to
  // is_show_progress. 15 sets all three, and 8 lies outside them and sets none.
  for (const Bits& b : {Bits{1, "0", "1", "0"}, Bits{2, "1", "0", "0"}, Bits{4, "0", "0", "1"}, Bits{15, "1", "1", "1"},
                        Bits{8, "0", "0", "0"}}) {
    g.ctrl_flags = b.flags;
    ReportParams q;
    FillInstallCommonParams(q);
    EXPECT_EQ(q.at("is_relate_engine"), b.relate) << b.flags;
    EXPECT_EQ(q.at("is_request_envtest"), b.envtest) << b.flags;
    EXPECT_EQ(q.at("is_show_progress"), b.progress) << b.flags;
  }
}

TEST_F(InstallEventsTest, ExposureClickAndPageId) {
  GConfig& g = GetGConfig();
  ReportParams p = {{"extra", "1"}};
  // true builds the begin of an exposure, event qz_imp, and false, used below, builds the end,
  // qz_imp_end.
  ReportCardExposure(true, "installing_card", "feedback_icon", p);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "qz_imp");
  EXPECT_EQ(events_[0].params.at("page_id"), "popup_install");
  EXPECT_EQ(events_[0].params.at("extra"), "1");
  EXPECT_FALSE(events_[0].params.count("error_code"));  // the begin carries neither
  EXPECT_FALSE(events_[0].params.count("duration_time"));
  for (const auto& k : kCommonKeys) EXPECT_TRUE(events_[0].params.count(k)) << k;

  // The end of "installing_card" after a failed run carries its result and length.
  g.SetError(InstErrorCode::DownloadFailed);
  g.duration_time = 123'456'789;  // 100 ns units
  ReportParams end;
  ReportCardExposure(false, "installing_card", "feedback_icon", end);
  EXPECT_EQ(events_.back().name, "qz_imp_end");
  // DownloadFailed is reported as error code 2.
  EXPECT_EQ(events_.back().params.at("error_code"), "2");
  // 123,456,789 units of 100 ns, divided by 10,000, give 12,345 ms with the fraction dropped.
  EXPECT_EQ(events_.back().params.at("duration_time"), "12345");
  ReportParams other;
  // Only the end of installing_card carries the result; the end of another card has no error_code.
  ReportCardExposure(false, "install_start_card", "install_btn", other);
  EXPECT_FALSE(events_.back().params.count("error_code"));

  // install_ui 1 selects page popup_sdk_install, while 2 and 0 both give popup_install.
  for (auto [ui, page] : {std::pair{1, "popup_sdk_install"}, std::pair{2, "popup_install"}, std::pair{0, "popup_install"}}) {
    g.install_ui = ui;
    ReportParams c;
    ReportClickEventWithLegacy("install_start_card", "install_btn", true, c);
    EXPECT_EQ(events_.back().name, "qz_clck");
    EXPECT_EQ(events_.back().params.at("page_id"), page);
    EXPECT_EQ(events_.back().params.at("legacy"), "1");
  }
}

// ReportCardExposureEnd emits one qz_imp_end per element, in a fixed order chosen by install_ui
// and card. A pairing with no list, such as quit_install_card or ui 1's custom card, emits
// nothing.
TEST_F(InstallEventsTest, ExposureEndIsDispatchedByPageAndCard) {
  using Row = std::tuple<std::string, std::string, std::string>;
  auto ends = [](const std::string& card, std::vector<std::string> elements) {
    std::vector<Row> rows;
    for (auto& e : elements) rows.emplace_back("qz_imp_end", card, e);
    return rows;
  };
  struct Case {
    int install_ui;
    const char* card;
    std::vector<Row> expected;
  };
  const std::vector<Case> cases = {
      {0, "install_start_card",
       ends("install_start_card", {"close_btn", "mini_btn", "install_btn", "authorize_option", "terms_label", "expand_btn"})},
      {0, "custom_install_card",
       ends("custom_install_card", {"browse_btn", "start_menu_option", "desktop_link_option", "auto_start_option"})},
      {0, "installing_card", ends("installing_card", {"close_btn", "mini_btn", "feedback_icon", "feedback_label"})},
      {0, "install_complete_card", ends("install_complete_card", {"close_btn", "mini_btn", "complete_btn"})},
      {0, "quit_install_card", {}},
      {1, "install_start_card",
       ends("install_start_card", {"install_btn", "cancel_btn", "authorize_option", "terms_label", "close_btn"})},
      {1, "installing_card", ends("installing_card", {"none_element", "close_btn"})},
      {1, "custom_install_card", {}},
      {1, "install_complete_card", {}},
  };
  GConfig& g = GetGConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.card) + " ui " + std::to_string(c.install_ui));
    g.install_ui = c.install_ui;
    events_.clear();
    ReportCardExposureEnd(c.card, true);
    EXPECT_EQ(Cards(), c.expected);
    for (const auto& e : events_) {
      const std::string element = e.params.at("element_id");
      // legacy 1 is checked on every card except custom_install_card and installing_card. The ends
      // of installing_card carry error_code and duration_time in both UIs.
      if (c.expected.size() && std::get<1>(c.expected[0]) != "custom_install_card" &&
          std::get<1>(c.expected[0]) != "installing_card") {
        EXPECT_EQ(e.params.at("legacy"), "1") << element;
      }
      if (std::get<1>(c.expected[0]) == "installing_card") {
        EXPECT_TRUE(e.params.count("error_code")) << element;
        EXPECT_TRUE(e.params.count("duration_time")) << element;
      }
    }
  }
}

TEST_F(InstallEventsTest, OptionStatesOfTheCards) {
  GConfig& g = GetGConfig();
  g.authorize_state = true;
  g.install_config.create_start_menu_link = 0;
  g.install_config.create_desktop_link = 1;
  g.install_config.auto_start_market = 0;
  // Option elements report setup from the configuration: 0 gives disable and 1 gives enable, and
  // authorize_state true gives enable for authorize_option.
  ReportInstallStartCardExposure(true, false);
  ReportCustomInstallCardExposure(true);
  std::map<std::string, std::string> setup;
  for (const auto& e : events_) {
    EXPECT_EQ(e.name, "qz_imp");
    if (e.params.count("setup")) setup[e.params.at("element_id")] = e.params.at("setup");
  }
  const std::map<std::string, std::string> expected = {{"authorize_option", "enable"},
                                                       {"start_menu_option", "disable"},
                                                       {"desktop_link_option", "enable"},
                                                       {"auto_start_option", "disable"}};
  EXPECT_EQ(setup, expected);
  events_.clear();
  // Of the installing card's begin events, the first two carry legacy 0 and the third carries no
  // legacy key.
  ReportInstallingCardExposure(true);
  EXPECT_EQ(events_[0].params.at("legacy"), "0");
  EXPECT_EQ(events_[1].params.at("legacy"), "0");
  EXPECT_FALSE(events_[2].params.count("legacy"));
}

TEST_F(InstallEventsTest, FeedbackTipQuitClickAndError) {
  GConfig& g = GetGConfig();
  // Cancelled is reported as 102, and 50,000 units of 100 ns make the 5 ms expected below.
  g.SetError(InstErrorCode::Cancelled);
  g.duration_time = 50'000;
  // The begin of the tip card lists three elements and the end of the fail card lists five. Every
  // one of them names installing_card as its source card.
  ReportFeedbackTipCardExposure(true, "install_feedback_tip_card", "installing_card");
  ReportFeedbackTipCardExposure(false, "install_fail_card", "installing_card");
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"qz_imp", "install_feedback_tip_card", "close_btn"},
      {"qz_imp", "install_feedback_tip_card", "joinhublo_btn"},
      {"qz_imp", "install_feedback_tip_card", "forum_btn"},
      {"qz_imp_end", "install_fail_card", "close_btn"},
      {"qz_imp_end", "install_fail_card", "confirm_btn"},
      {"qz_imp_end", "install_fail_card", "cancel_btn"},
      {"qz_imp_end", "install_fail_card", "feedback_label"},
      {"qz_imp_end", "install_fail_card", "feedback_icon"}};
  EXPECT_EQ(Cards(), expected);
  for (const auto& e : events_) {
    EXPECT_EQ(e.params.at("source_card_id"), "installing_card");
    EXPECT_EQ(e.params.at("error_code"), "102");
  }

  events_.clear();
  ReportParams confirm, cancel;
  ReportQuitInstallCardClick("quit_install_card", "installing_card", "confirm_btn", confirm);
  ReportQuitInstallCardClick("quit_install_card", "installing_card", "cancel_btn", cancel);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].name, "qz_clck");
  // Only the confirm click carries the duration; the cancel click keeps the source card but has no
  // duration_time.
  EXPECT_EQ(events_[0].params.at("duration_time"), "5");
  EXPECT_FALSE(events_[1].params.count("duration_time"));
  EXPECT_EQ(events_[1].params.at("source_card_id"), "installing_card");

  events_.clear();
  RunResult r;
  r.error_code = 7;
  r.detail_code_0 = 1;
  r.detail_code_1 = -1;
  r.detail_code_2 = 3;
  r.detail_code_3 = 4;
  r.error_message = "http://cdn/a.7z";
  r.error_message_1 = "ABCDEF";
  r.error_message_2 = "third";
  r.current_component = "engine";
  g.SetResult(r);
  g.install_ui = 1;
  // The caller's reason is kept beside the result fields. page_id follows install_ui 1, and
  // card_id is installing_card.
  ReportParams err = {{"reason", "md5"}};
  ReportErrorEvent(err);
  const Event& e = Only();
  EXPECT_EQ(e.name, "qz_error");
  const ReportParams want = {{"page_id", "popup_sdk_install"}, {"card_id", "installing_card"},
                             {"current_component", "engine"}, {"error_code", "7"}, {"detail_code_0", "1"},
                             {"detail_code_1", "-1"}, {"detail_code_2", "3"}, {"detail_code_3", "4"},
                             {"error_message", "http://cdn/a.7z"}, {"error_message_1", "ABCDEF"},
                             {"error_message_2", "third"}, {"duration_time", "5"}, {"reason", "md5"}};
  for (const auto& [k, v] : want) EXPECT_EQ(e.params.at(k), v) << k;
  for (const auto& k : kCommonKeys) EXPECT_TRUE(e.params.count(k)) << k;
}

// The error event reads the result as one whole while the install worker replaces it.
TEST_F(InstallEventsTest, ErrorEventsSeeWholeResults) {
  GConfig& g = GetGConfig();
  RunResult seed;
  seed.error_code = seed.detail_code_0 = 7;
  seed.error_message = std::string(64, 'y');
  g.SetResult(seed);
  std::atomic<bool> stop{false};
  // The writer alternates two consistent results: code 2 with an all-x message, and code 7 with an
  // all-y message. The seed is the code 7 form, so reads made before the first write are
  // consistent as well.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      RunResult r;
      r.error_code = i % 2 ? 2 : 7;
      r.detail_code_0 = r.error_code;
      r.error_message = std::string(64, i % 2 ? 'x' : 'y');
      g.SetResult(r);
    }
  });
  for (int i = 0; i < 300; ++i) {
    ReportParams p;
    ReportErrorEvent(p);
  }
  stop = true;
  writer.join();
  // A torn read would pair one result's error_code with another result's detail_code_0 or message.
  for (const auto& e : events_) {
    const std::string& code = e.params.at("error_code");
    EXPECT_EQ(e.params.at("detail_code_0"), code);
    EXPECT_EQ(e.params.at("error_message"), std::string(64, code == "2" ? 'x' : 'y'));
  }
}

TEST_F(InstallEventsTest, StageEvents) {
  ReportInstallerStage(0, true, 0, 0);
  EXPECT_EQ(Only().name, "installer_stage");
  // The arguments map to state, begin (true gives 1), type and duration. error_code comes from the
  // configuration's error, which is 0 before SetError.
  const ReportParams first = {{"state", "0"}, {"begin", "1"}, {"type", "0"}, {"duration", "0"}, {"error_code", "0"}};
  for (const auto& [k, v] : first) EXPECT_EQ(events_.back().params.at(k), v) << k;
  for (const auto& k : kCommonKeys) EXPECT_TRUE(events_.back().params.count(k)) << k;
  GetGConfig().SetError(InstErrorCode::ExecuteSetupFailed);
  ReportInstallerStage(3, false, 12, 98765);
  EXPECT_EQ(events_.back().params.at("begin"), "0");
  EXPECT_EQ(events_.back().params.at("type"), "12");
  EXPECT_EQ(events_.back().params.at("duration"), "98765");
  // ExecuteSetupFailed is reported as 3.
  EXPECT_EQ(events_.back().params.at("error_code"), "3");

  events_.clear();
  // Both completion events carry result 0, the current error code 3 and the duration they were
  // given.
  ReportDownloadComplete(1500);
  ReportInstallComplete(2500);
  EXPECT_EQ(events_[0].name, "installer_download_complete");
  EXPECT_EQ(events_[1].name, "installer_install_complete");
  for (const auto& e : events_) {
    EXPECT_EQ(e.params.at("result"), "0");
    EXPECT_EQ(e.params.at("error_code"), "3");
  }
  EXPECT_EQ(events_[0].params.at("duration"), "1500");
  EXPECT_EQ(events_[1].params.at("duration"), "2500");

  // Every engine state: failures and cancellations of the requesting and downloading states belong to
  // the download stage, all others to the install stage; neither carries a duration.
  const std::vector<int32_t> states = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 100, 101};
  for (int32_t state : states) {
    // States 2, 3 and 4 go to the download event, while 1, 5 through 14, 100 and 101 go to the
    // install event. A failure reports result -1 and a cancellation -2.
    const std::string want = (state >= 2 && state <= 4) ? "installer_download_complete" : "installer_install_complete";
    events_.clear();
    ReportStageFailed(state);
    ReportStageCancelled(state);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].name, want) << state;
    EXPECT_EQ(events_[1].name, want) << state;
    EXPECT_EQ(events_[0].params.at("result"), "-1");
    EXPECT_EQ(events_[1].params.at("result"), "-2");
    for (const auto& e : events_) {
      EXPECT_FALSE(e.params.count("duration")) << state;
      EXPECT_EQ(e.params.at("error_code"), "3");
    }
  }
}

TEST_F(InstallEventsTest, OtherRunEvents) {
  ReportEngineInstallFailed("extract error");
  // The booleans print as 1 or 0 in argument order: is_ssd, is_current_disk_content_sufficient,
  // is_recommended_drive_letter.
  ReportInstallToDisk("D:/", true, false, true, "com.example.game", "123456789");
  ReportLaunchStore(false, "quenlix://open?silent=1");
  ReportUpdateEnd(2);
  ReportUpdateException(3);
  const std::vector<std::pair<std::string, ReportParams>> expected = {
      {"engine_install_failed", {{"msg", "extract error"}}},
      {"install_to_disk_event",
       {{"drive_letter", "D:/"}, {"is_ssd", "1"}, {"is_current_disk_content_sufficient", "0"},
        {"is_recommended_drive_letter", "1"}, {"pkgname", "com.example.game"}, {"drive_current_storage", "123456789"}}},
      {"installer_launch_store", {{"result", "0"}, {"protocol", "quenlix://open?silent=1"}}},
      {"installer_update_end", {{"result", "2"}}},
      {"installer_update_exception", {{"type", "3"}}},
  };
  ASSERT_EQ(events_.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events_[i].name, expected[i].first);
    // Each event holds exactly its own keys plus the 17 common ones.
    EXPECT_EQ(events_[i].params.size(), expected[i].second.size() + kCommonKeys.size()) << expected[i].first;
    for (const auto& [k, v] : expected[i].second) EXPECT_EQ(events_[i].params.at(k), v) << k;
  }
}

}  // namespace

// The window changes the user's choices on its thread while the worker builds stage events on its own:
// every reader sees whole values, and the app's name and type change together.
TEST_F(InstallEventsTest, ChoicesChangedWhileStageEventsAreBuilt) {
  GConfig& g = GetGConfig();
  // SetAppDetail sets name and type in one call. The writer alternates a one-character name with
  // type 1 and a much longer name with type 2.
  g.SetAppDetail("甲", 1);
  std::mutex sink_mutex;
  std::set<std::string> setups;
  // A sink of its own that keeps only setup values, inserted under a mutex, and leaves events_
  // untouched.
  SetReportSinkForTesting([&](const std::string&, const ReportParams& params) {
    auto it = params.find("setup");
    if (it == params.end()) return;
    std::lock_guard lock(sink_mutex);
    setups.insert(it->second);
  });

  constexpr int kFlips = 400;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kFlips; ++i) {
      const bool odd = i % 2 != 0;
      g.SetAppDetail(odd ? "甲" : "乙方应用的名字足够长不会放进短字符串", odd ? 1 : 2);
      g.SetCreateDesktopLink(odd ? 1u : 0u);
      g.SetCreateStartMenuLink(odd ? 0u : 1u);
      g.SetAutoStartMarket(odd ? 1u : 0u);
      g.authorize_state = odd;
      g.link_options_chosen = !odd;
    }
    done = true;
  });
  std::atomic<int> bad{0};
  auto reader = [&](int which) {
    int rounds = 0;
    // Each reader runs at least 10 rounds and keeps going while the writer is still flipping
    // values.
    while (!done || rounds < 10) {
      ++rounds;
      if (which == 0) {
        ReportParams p;
        FillInstallCommonParams(p);
        // apptype must be one of the writer's two values. Because p[...] inserts an empty value
        // when the key is missing, a missing apptype also counts as bad.
        if (p["apptype"] != "1" && p["apptype"] != "2") ++bad;
        ReportCustomInstallCardExposure(true);
        ReportInstallStartCardExposure(false, rounds % 2 != 0);
      } else {
        // The snapshot's JSON must pair type 1 with the short name and type 2 with the long one.
        // Any other pairing means name and type were not changed together.
        const nlohmann::json j = nlohmann::json::parse(InstallConfigToJson(g.InstallConfigSnapshot()));
        const int type = j.at("app_type").get<int>();
        const std::string name = j.at("display_name").get<std::string>();
        if (!((type == 1 && name == "甲") || (type == 2 && name == "乙方应用的名字足够长不会放进短字符串"))) ++bad;
        // display_name returns an optional, and an empty one or any other text counts as bad.
        const auto shown = g.display_name();
        if (!shown || (*shown != "甲" && *shown != "乙方应用的名字足够长不会放进短字符串")) ++bad;
      }
    }
  };
  std::thread r0(reader, 0), r1(reader, 1);
  writer.join();
  r0.join();
  r1.join();
  SetReportSinkForTesting(nullptr);
  EXPECT_EQ(bad.load(), 0);
  // Every setup value seen is enable or disable, and at least one was seen, so reader 0 really
  // built option events.
  for (const auto& s : setups) EXPECT_TRUE(s == "enable" || s == "disable") << s;
  EXPECT_FALSE(setups.empty());
}
