// The product's shortcuts as real .lnk files in the prefix's desktop and Start-menu folders, read back
// by lnkinfo (an independent reader of the format), and what happens when a name is already taken.
#include <sys/stat.h>

#include <set>

#include "common/product/store_settings.h"
#include "common/registry_util.h"
#include "engine_fixture.h"
#include "fixtures/lnkinfo.h"
#include "impl/shortcuts.h"
#include "platform/file.h"
#include "platform/shell_link.h"

namespace engine_test {
namespace {

const std::string kDefaultLink = std::string(kDefaultShortcutTitle) + ".lnk";
const std::string kSuffixedLink = std::string(kDefaultShortcutTitle) + "-手机版.lnk";

std::string Args(int from) { return "--from \"" + std::to_string(from) + "\" --launch-proc-name \"QuenlixStore.exe\" "; }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class ShortcutsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    desktop_ = prefix_.Host(platform::KnownFolderPath(platform::KnownFolder::kDesktop));
    start_menu_ = prefix_.Host(platform::KnownFolderPath(platform::KnownFolder::kCommonPrograms));
  }
  std::string LastLnk() {
    return ReadRegistryString(platform::HKEY_CURRENT_USER, MultiInst::Instance().GetEnvKey() + "\\Values", "LastLnk",
                              "(none)");
  }
  std::string Launcher() {
    return platform::JoinWindowsPath(MultiInst::Instance().GetModuleDir(kModuleApplication, false),
                                     "QuenlixLauncher.exe");
  }
  // Checks a link file through lnkinfo.
  void ExpectLink(const fs::path& file, int from) {
    SCOPED_TRACE(file.string());
    const auto info = fixtures::LnkInfo(file);
    ASSERT_TRUE(info) << "lnkinfo refused the file";
    EXPECT_EQ(info->at("Local path"), Launcher());
    EXPECT_EQ(info->count("Command line arguments") ? info->at("Command line arguments") : "", Args(from));
    EXPECT_EQ(info->count("Description"), 0u);
    EXPECT_EQ(info->count("Icon location"), 0u);
  }
  fs::path desktop_;
  fs::path start_menu_;
};

TEST_F(ShortcutsTest, DesktopAndStartMenuLinksByClientType) {
  const struct {
    std::optional<int32_t> client_type;
    const char* install_root;
    std::string title;
  } cases[] = {
      {std::nullopt, "C:\\Program Files\\Halvern\\Quenlix", kDefaultShortcutTitle},  // first: nothing set yet
      {4, "C:\\Program Files\\Halvern\\Quenlix", "Pomaro：Larkspur"},
      {7, "C:\\程序 文件\\畅玩\\Quenlix", kDefaultShortcutTitle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " " + c.install_root);
    fs::remove_all(desktop_);
    for (const auto& e : fs::directory_iterator(start_menu_)) fs::remove_all(e.path());
    DeleteRegistryValues(RegistryMark(kDesktopLinkMarkName).key_path(), {kDesktopLinkMarkName});
    if (c.client_type) {
      ASSERT_TRUE(SetClientType(*c.client_type));
    } else {
      ASSERT_EQ(GetClientType(), -1);
    }
    ASSERT_TRUE(MultiInst::Instance().SetInstallPath(c.install_root));

    // The desktop folder is made when missing; the mark follows the link.
    EXPECT_TRUE(CreateDesktopShortcutAndMark());
    EXPECT_TRUE(RegistryMark(kDesktopLinkMarkName).IsMarked());
    EXPECT_EQ(LastLnk(), c.title);
    EXPECT_EQ(Names(desktop_), std::set<std::string>{c.title + ".lnk"});
    ExpectLink(desktop_ / (c.title + ".lnk"), kFromDesktop);

    EXPECT_TRUE(CreateStoreShortcut(&CreateStartMenuShortcut, kFromStartMenu));
    EXPECT_EQ(Names(start_menu_), std::set<std::string>{kDefaultLink});
    ExpectLink(start_menu_ / kDefaultLink, kFromStartMenu);

    // Made again, each link is overwritten in place: no second file.
    EXPECT_TRUE(CreateDesktopShortcutAndMark());
    EXPECT_TRUE(CreateStoreShortcut(&CreateStartMenuShortcut, kFromStartMenu));
    EXPECT_EQ(Names(desktop_).size(), 1u);
    EXPECT_EQ(Names(start_menu_).size(), 1u);
  }
}

// What holds the link's name (and the suffixed name) before the link is made, and what must be there
// afterwards. A foreign file keeps its name and its bytes in every case.
TEST_F(ShortcutsTest, NameClashesNeverTouchForeignFiles) {
  enum class Kind { kNone, kProductLink, kForeignLink, kText, kFolder, kLinkToText, kPipe };
  const struct {
    const char* what;
    Kind at_name;
    Kind at_suffixed;
    bool created;
    const char* link_at;  // where the new link is, or nullptr
  } cases[] = {
      {"own link", Kind::kProductLink, Kind::kNone, true, "name"},
      {"foreign link", Kind::kForeignLink, Kind::kNone, true, "suffixed"},
      {"text file", Kind::kText, Kind::kNone, true, "suffixed"},
      {"folder", Kind::kFolder, Kind::kNone, true, "suffixed"},
      {"file-system link to a text file", Kind::kLinkToText, Kind::kNone, true, "suffixed"},
      {"named pipe, which must not be waited on", Kind::kPipe, Kind::kNone, true, "suffixed"},
      {"foreign, and an own link beside", Kind::kForeignLink, Kind::kProductLink, true, "suffixed"},
      {"foreign at both names", Kind::kForeignLink, Kind::kText, false, nullptr},
      {"foreign at both names, a folder beside", Kind::kText, Kind::kFolder, false, nullptr},
  };
  const fs::path outside = work_ / "notes.txt";
  std::ofstream(outside) << "the user's notes";
  auto plant = [&](Kind kind, const fs::path& at) {
    switch (kind) {
      case Kind::kNone: break;
      case Kind::kProductLink:
        ASSERT_EQ(platform::WriteHostFileAtomic(at, platform::EncodeShellLink({Launcher(), "", "--old", "", 0}),
                                                platform::FileSync::kNone),
                  0u);
        break;
      case Kind::kForeignLink:
        ASSERT_EQ(platform::WriteHostFileAtomic(
                      at, platform::EncodeShellLink({"C:\\Games\\Other\\play.exe", "mine", "", "", 0}),
                      platform::FileSync::kNone),
                  0u);
        break;
      case Kind::kText: std::ofstream(at) << "a document the user named so"; break;
      case Kind::kFolder:
        fs::create_directories(at / "inside");
        std::ofstream(at / "inside" / "f.txt") << "kept";
        break;
      case Kind::kLinkToText: fs::create_symlink(outside, at); break;
      case Kind::kPipe: ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); break;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(desktop_);
    fs::create_directories(desktop_);
    const fs::path name = desktop_ / kDefaultLink;
    const fs::path suffixed = desktop_ / kSuffixedLink;
    plant(c.at_name, name);
    plant(c.at_suffixed, suffixed);
    // What was there, by path: its bytes (a folder's: its file's), for the foreign ones.
    std::map<fs::path, std::string> foreign;
    for (const auto& [kind, path] : {std::pair{c.at_name, name}, std::pair{c.at_suffixed, suffixed}}) {
      if (kind == Kind::kNone || kind == Kind::kProductLink || kind == Kind::kPipe) continue;
      foreign[path] = kind == Kind::kFolder ? ReadAll(path / "inside" / "f.txt") : ReadAll(path);
    }
    const std::string outside_before = ReadAll(outside);

    // The client type that gives the default title, so both names are the Start menu's as well.
    ASSERT_TRUE(SetClientType(0));
    EXPECT_EQ(CreateDesktopShortcutAndMark(), c.created);
    EXPECT_EQ(RegistryMark(kDesktopLinkMarkName).IsMarked(), c.created);
    DeleteRegistryValues(RegistryMark(kDesktopLinkMarkName).key_path(), {kDesktopLinkMarkName});

    for (const auto& [path, bytes] : foreign) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
      EXPECT_EQ(fs::is_directory(fs::symlink_status(path)) ? ReadAll(path / "inside" / "f.txt") : ReadAll(path), bytes)
          << path;
    }
    EXPECT_EQ(ReadAll(outside), outside_before);
    if (c.link_at) {
      ExpectLink(std::string(c.link_at) == "name" ? name : suffixed, kFromDesktop);
    }
    // Nothing else appeared: only the two names can be used.
    for (const auto& n : Names(desktop_)) EXPECT_TRUE(n == kDefaultLink || n == kSuffixedLink) << n;
    EXPECT_EQ(fs::exists(fs::symlink_status(suffixed)), c.at_suffixed != Kind::kNone || std::string(c.link_at ? c.link_at : "") == "suffixed");
  }
}

TEST_F(ShortcutsTest, ADesktopThatCannotBeMadeLeavesNoMark) {
  ASSERT_TRUE(SetClientType(4));
  fs::remove_all(desktop_);
  std::ofstream(desktop_) << "a file where the desktop folder belongs";
  EXPECT_FALSE(CreateDesktopShortcutAndMark());
  EXPECT_FALSE(RegistryMark(kDesktopLinkMarkName).IsMarked());
  // The title is kept before the attempt, whatever its outcome.
  EXPECT_EQ(LastLnk(), "Pomaro：Larkspur");
}

}  // namespace
}  // namespace engine_test
