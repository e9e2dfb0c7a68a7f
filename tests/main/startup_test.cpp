// The start-up's choices and texts: front end and engine by the state of the store client, the command
// line as the log shows it, and the message a windowed second instance shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/startup/startup.h"

namespace {

using startup::EngineKind;
using startup::FrontEndKind;

TEST(StartupChoiceTest, FrontEnd) {
  struct Case {
    int32_t install_mode;
    bool partially_installed;
    FrontEndKind expected;
  };
  for (const Case c : {Case{2, false, FrontEndKind::kSilent}, Case{2, true, FrontEndKind::kWindow},
                       Case{0, false, FrontEndKind::kWindow}, Case{1, false, FrontEndKind::kWindow},
                       Case{3, true, FrontEndKind::kWindow}}) {
    SCOPED_TRACE(testing::Message() << c.install_mode << " " << c.partially_installed);
    EXPECT_EQ(startup::ChooseFrontEnd(c.install_mode, c.partially_installed), c.expected);
  }
}

TEST(StartupChoiceTest, Engine) {
  struct Case {
    bool installed;
    bool fully;
    int32_t ctrl_flags;
    EngineKind expected;
  };
  for (const Case c : {
           Case{false, false, 0, EngineKind::kInstall},
           Case{false, false, 2, EngineKind::kInstall},  // nothing installed: the flags do not matter
           Case{true, true, 0, EngineKind::kNone},
           Case{true, true, 2, EngineKind::kNone},
           Case{true, false, 2, EngineKind::kNone},  // the engine is the target
           Case{true, false, 2 | 4, EngineKind::kNone},
           Case{true, false, 0, EngineKind::kReinstall},
           Case{true, false, 4 | 8, EngineKind::kReinstall},
       }) {
    SCOPED_TRACE(testing::Message() << c.installed << c.fully << " flags " << c.ctrl_flags);
    EXPECT_EQ(startup::ChooseEngine(c.installed, c.fully, c.ctrl_flags), c.expected);
  }
}

TEST(StartupLogTest, CommandLineIsUtf8AndHidesThePseudoProtocol) {
  const std::string link = "quenlix://install?token=SECRET&rid=42";
  struct Case {
    std::vector<std::string> argv;
    std::string expected;
  };
  const Case cases[] = {
      {{"C:\\下载\\QuenlixInstaller.exe", "--app-id", "com.例子"},
       "C:\\下载\\QuenlixInstaller.exe --app-id com.例子"},
      {{"a.exe", "--pseudo-protocol", link, "--mode", "2"},
       "a.exe --pseudo-protocol \"<quenlix: 37 bytes>\" --mode 2"},
      {{"a.exe", "--pseudo-protocol=" + link}, "a.exe \"--pseudo-protocol=<quenlix: 37 bytes>\""},
      {{"a.exe", "--from", "two words", "--x", "say \"hi\""}, "a.exe --from \"two words\" --x \"say \\\"hi\\\"\""},
      // Bytes that are no UTF-8 (a Latin-1 name, a cut sequence, a lone continuation byte)
      // become U+FFFD, one for each ill-formed run, as the options themselves are read.
      {{"a.exe", "--from", "caf\xE9", "--x", "\xE4\xB8", "\x80ok"},
       "a.exe --from caf\uFFFD --x \uFFFD \uFFFDok"},
  };
  for (const Case& c : cases) {
    const std::string shown = startup::CommandLineForLog(c.argv);
    EXPECT_EQ(shown, c.expected);
    EXPECT_EQ(shown.find("SECRET"), std::string::npos);
  }
}

TEST(StartupLogTest, SecondInstanceBoxTextBySdkProduct) {
  EXPECT_EQ(startup::LockedBoxTextFor("Keelbox").title, "提示");
  EXPECT_EQ(startup::LockedBoxTextFor("Keelbox").text, "检测到Pomaro引擎已在运行中，请稍候");
  for (const char* other : {"", "keelbox", "Keelbox2", "Other"}) {
    EXPECT_EQ(startup::LockedBoxTextFor(other).title, "下载提示");
    EXPECT_EQ(startup::LockedBoxTextFor(other).text, "检测到有另一安装进程运行中。");
  }
}

}  // namespace
