// The crash report: a child that crashes reports both "installer_crash" events to the report collector
// and then dies of its signal; the parameter maps for a given fault.
#include "feedback/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "collector.h"
#include "feedback/feedback_fixture.h"
#include "fixtures/piped_child.h"

namespace {

// The SDK sends parameter values percent-escaped.
std::string Unescaped(const nlohmann::json& params, const char* key) {
  // Each "%" followed by two hex digits becomes one byte, so "a%7Cb" gives "a|b"; a "%" in the
  // last two places is kept as it is.
  const std::string s = params.value(key, "");
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Each parameter pairs the mode passed to crash_child with the signal it is expected to die of.
class CrashChildTest : public FeedbackMachineTest, public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(CrashChildTest, ReportsBothEventsThenDiesOfItsSignal) {
  const auto [mode, signal_number] = GetParam();
  report_collector::CollectorOptions options;
  report_collector::Collector collector(options);
  std::string error;
  ASSERT_TRUE(collector.Start(&error)) << error;
  // The child shares the prefix, so these settings send its events to this collector.
  ASSERT_TRUE(platform::SetSetting("report.collector_host", "127.0.0.1"));
  ASSERT_TRUE(platform::SetSetting("report.collector_port", std::to_string(collector.port())));
  // The child's own handler must run, not the sanitizer's, on the stacks the program gives its threads
  // (the sanitizer's runtime would give each thread one of its own).
  ::setenv("ASAN_OPTIONS",
           "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:detect_leaks=0:"
           "use_sigaltstack=0",
           1);
  // ASAN_OPTIONS is set only while the child starts, so the child inherits it and later tests in
  // this process do not.
  fixtures::PipedChild child({std::string(QUENLIX_TEST_BIN_DIR) + "/crash_child", mode});
  ::unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(child.started());
  // "ready" comes after InstallCrashReport, so the handler is in place before the child crashes.
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(120)).value_or(""), "ready");

  // Both events must arrive while the child waits after reporting; the "go" line then lets it die.
  ASSERT_TRUE(collector.WaitForEvents(2, std::chrono::seconds(120))) << "events: " << collector.events().size();
  child.Write("go\n");
  const auto status = child.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
  EXPECT_EQ(WTERMSIG(*status), signal_number);

  std::map<std::string, nlohmann::json> by_type;
  for (const auto& e : collector.events()) {
    ASSERT_EQ(e.at("event_code"), "installer_crash");
    by_type[e.at("params").value("type", "")] = e.at("params");
  }
  ASSERT_TRUE(by_type.count("0") && by_type.count("1"));
  // abort expects one code; segv and overflow share the other.
  const std::string code = std::string(mode) == "abort" ? "3221226505" : "3221225477";
  EXPECT_EQ(by_type["0"].value("code", ""), code);
  EXPECT_FALSE(by_type["0"].contains("extra_code"));
  const nlohmann::json& full = by_type["1"];
  EXPECT_EQ(full.value("code", ""), code);
  // "module|base|address", and the first frame is the fault itself: module|address - base.
  const std::string extra = Unescaped(full, "extra_code");
  // extra_code needs two different bars: module, base and address.
  const size_t bar1 = extra.find('|'), bar2 = extra.rfind('|');
  ASSERT_NE(bar1, bar2) << extra;
  const std::string module = extra.substr(0, bar1);
  const uintptr_t base = std::stoull(extra.substr(bar1 + 1, bar2 - bar1 - 1), nullptr, 16);
  const uintptr_t address = std::stoull(extra.substr(bar2 + 1), nullptr, 16);
  // The module name is checked only for segv, whose fault is in crash_child's own function.
  if (std::string(mode) == "segv") {
    EXPECT_EQ(module, "crash_child");
  }
  // The first frame is module and offset in decimal: base 0x1000 and address 0x1010 give
  // "module|16".
  EXPECT_EQ(Unescaped(full, "detail_code_0"), module + "|" + std::to_string(address - base));
  EXPECT_TRUE(full.contains("detail_code_1"));
  EXPECT_FALSE(full.contains("detail_code_8"));
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashChildTest,
                         ::testing::Values(std::make_pair("segv", SIGSEGV), std::make_pair("abort", SIGABRT),
                                           std::make_pair("overflow", SIGSEGV)));

// 0xC0000005 is 3221225477 in decimal; addresses in no module read "Unknown" with base 0x0, so
// 0x20 gives "Unknown|32".
TEST(CrashParams, FramesAndUnknownModules) {
  platform::CrashContext crash;
  crash.exception_code = 0xC0000005;
  crash.address = 0x10;  // in no module
  crash.frame_count = 3;
  crash.frames[0] = 0x10;
  crash.frames[1] = reinterpret_cast<uintptr_t>(&feedback::CrashFullParams);
  crash.frames[2] = 0x20;
  EXPECT_EQ(feedback::CrashFirstParams(crash), (ReportParams{{"code", "3221225477"}, {"type", "0"}}));
  const ReportParams full = feedback::CrashFullParams(crash);
  EXPECT_EQ(full.at("extra_code"), "Unknown|0x0|0x10");
  EXPECT_EQ(full.at("detail_code_0"), "Unknown|16");
  // Frame 1 points into this test binary, so it gets the binary's module name instead of
  // "Unknown".
  EXPECT_EQ(full.at("detail_code_1").rfind("feedback_crash_report_test|", 0), 0u) << full.at("detail_code_1");
  EXPECT_EQ(full.at("detail_code_2"), "Unknown|32");
  // Only three frames were given, so there is no detail_code_3.
  EXPECT_FALSE(full.count("detail_code_3"));
  EXPECT_EQ(full.at("type"), "1");
}

}  // namespace
