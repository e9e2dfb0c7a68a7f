/*
 * Tests how a prefix maps Windows paths to host paths and back, how it reads and writes its
 * settings file, and how it names object files. Each test gets a fresh TempPrefix through the
 * fixture, so ToHostPath, GetSetting and ObjectPath all resolve against that temporary folder. The
 * path cases cover drive letters, long and device forms, UNC shares, dot segments and case-blind
 * matching. The settings cases cover JSON value types, files that cannot be used, logging once per
 * fault and clamping of millisecond values. The object cases pin folder and long-name hashing to
 * FNV-1a.
 */
#include "platform/prefix.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <utility>

#include <fstream>
#include <limits>

#include "fixtures/temp_prefix.h"
#include "layer_log_capture.h"

namespace fs = std::filesystem;

namespace {

// FNV-1a 64 with the published offset basis and prime, written out here to pin the folder names.
std::string Fnv1a64Hex(const std::string& s) {
  // Each byte is XORed in before the multiply, which is the 1a order; unsigned 64-bit
  // multiplication wraps modulo 2^64 as the algorithm needs.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[17];
  // Sixteen zero-padded lowercase hex digits plus the terminator fill the 17-byte buffer exactly.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Each TEST_F gets its own TempPrefix member, so every test's settings and objects start empty.
class PrefixTest : public ::testing::Test {
 protected:
  fixtures::TempPrefix prefix_;
};

TEST_F(PrefixTest, NewPrefixHasDrivesAndKnownFolders) {
  // A new prefix has drive_c, the c: link under dosdevices and every listed known folder, each
  // resolving to an existing host folder.
  EXPECT_TRUE(fs::is_directory(prefix_.dir() / "drive_c"));
  EXPECT_TRUE(fs::is_symlink(prefix_.dir() / "dosdevices" / "c:"));
  for (auto f : {platform::KnownFolder::kProgramFiles, platform::KnownFolder::kTemp,
                 platform::KnownFolder::kDesktop, platform::KnownFolder::kPrograms,
                 platform::KnownFolder::kCommonPrograms, platform::KnownFolder::kProgramData}) {
    auto host = platform::ToHostPath(platform::KnownFolderPath(f));
    ASSERT_TRUE(host) << platform::KnownFolderPath(f);
    EXPECT_TRUE(fs::is_directory(*host)) << *host;
  }
}

// Drive paths map through the c: link under dosdevices rather than straight to drive_c. A relative
// path, a drive without a root, an empty string and a UNC path with no share map to nothing.
TEST_F(PrefixTest, WindowsPathForms) {
  const fs::path c = prefix_.dir() / "dosdevices" / "c:";
  struct Case {
    const char* in;
    std::optional<fs::path> out;
  } cases[] = {
      {"C:\\Program Files\\Quenlix", c / "Program Files" / "Quenlix"},
      {"c:/Program Files/Quenlix/", c / "Program Files" / "Quenlix"},
      {"\\\\?\\C:\\Windows\\System32", c / "Windows" / "System32"},
      {"\\\\.\\C:\\Windows", c / "Windows"},
      {"\\Windows", c / "Windows"},
      {"C:\\", c},
      {"C:", c},
      {"C:\\a\\.\\b\\..\\c", c / "a" / "c"},
      {"C:\\..\\..\\etc\\passwd", c / "etc" / "passwd"},  // ".." stays on the drive
      {"\\\\server\\share\\x", prefix_.dir() / "dosdevices" / "unc" / "server" / "share" / "x"},
      {"\\\\?\\UNC\\server\\share\\x", prefix_.dir() / "dosdevices" / "unc" / "server" / "share" / "x"},
      {"relative\\path", std::nullopt},
      {"C:relative", std::nullopt},
      {"", std::nullopt},
      {"\\\\server", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = platform::ToHostPath(tc.in);
    EXPECT_EQ(got, tc.out) << tc.in;
  }
}

TEST_F(PrefixTest, ComponentsMatchWithoutCase) {
  auto host = platform::ToHostPath("c:\\PROGRAM FILES\\x");
  ASSERT_TRUE(host);
  // Each component keeps the spelling it has on the host, so the upper-case input still reaches
  // the existing Program Files folder.
  EXPECT_EQ(*host, prefix_.dir() / "dosdevices" / "c:" / "Program Files" / "x");
}

TEST_F(PrefixTest, FurtherDrivesAreLinks) {
  fs::path d = prefix_.dir() / "disk-d";
  fs::create_directories(d / "data");
  fs::create_directory_symlink(d, prefix_.dir() / "dosdevices" / "d:");
  auto host = platform::ToHostPath("D:\\data\\f.txt");
  ASSERT_TRUE(host);
  std::ofstream(*host) << "x";
  EXPECT_TRUE(fs::exists(d / "data" / "f.txt"));
  // ToWindowsPath picks the drive whose link covers the host path: D: for the linked folder, C:
  // for drive_c.
  EXPECT_EQ(platform::ToWindowsPath(d / "data" / "f.txt"), std::optional<std::string>("D:\\data\\f.txt"));
  EXPECT_EQ(platform::ToWindowsPath(prefix_.dir() / "drive_c" / "Windows"),
            std::optional<std::string>("C:\\Windows"));
  // A host path that no other drive covers falls back to Z: with its full host path, and a Z: path
  // maps back the same way.
  EXPECT_EQ(platform::ToWindowsPath("/"), std::optional<std::string>("Z:\\"));
  EXPECT_EQ(platform::ToWindowsPath("/usr/bin"), std::optional<std::string>("Z:\\usr\\bin"));
  EXPECT_EQ(platform::ToHostPath("Z:\\usr\\bin"), std::optional<fs::path>("/usr/bin"));
}

TEST_F(PrefixTest, Normalize) {
  // Normalizing upper-cases the drive, turns slashes into backslashes, collapses doubled
  // separators and dot segments, drops the trailing separator and strips the long-path form. A
  // bare drive becomes its root, and a relative path is left as it is.
  EXPECT_EQ(platform::NormalizeWindowsPath("c:/a//b/./c/../"), "C:\\a\\b");
  EXPECT_EQ(platform::NormalizeWindowsPath("\\\\?\\d:\\x"), "D:\\x");
  EXPECT_EQ(platform::NormalizeWindowsPath("c:"), "C:\\");
  EXPECT_EQ(platform::NormalizeWindowsPath("rel\\x"), "rel\\x");
  // Joining yields exactly one backslash between the parts, whether one side brings a backslash,
  // both do or neither does.
  EXPECT_EQ(platform::JoinWindowsPath("C:\\a\\", "\\b"), "C:\\a\\b");
  EXPECT_EQ(platform::JoinWindowsPath("C:\\a", "b"), "C:\\a\\b");
}

TEST_F(PrefixTest, Settings) {
  EXPECT_EQ(platform::GetSetting("missing"), std::nullopt);
  EXPECT_EQ(platform::GetSetting("missing", "dflt"), "dflt");
  // A setting written as text is read back as an integer through the typed getter.
  ASSERT_TRUE(platform::SetSetting("report.port", "7001"));
  EXPECT_EQ(platform::GetSettingInt("report.port", 1), 7001);
  // The file is overwritten by hand, and the next reads see its new content.
  std::ofstream(prefix_.dir() / "settings.json") << R"({"n": 5, "b": true, "s": "x", "bad": [1]})";
  EXPECT_EQ(platform::GetSettingInt("n", 0), 5);
  // A JSON true reads as the string 1. An array reads as nothing, and a string that is not a
  // number gives the integer default.
  EXPECT_EQ(platform::GetSetting("b"), std::optional<std::string>("1"));
  EXPECT_EQ(platform::GetSetting("bad"), std::nullopt);
  EXPECT_EQ(platform::GetSettingInt("s", 9), 9);
  std::ofstream(prefix_.dir() / "settings.json") << "{ not json";
  // A file that no longer parses gives no value for any key, even one it held a moment before.
  EXPECT_EQ(platform::GetSetting("n"), std::nullopt);
}

// A settings file that is not used is named in the log with the reason, once until it changes; every
// setting then takes its default, and writing a setting does not replace the file.
TEST_F(PrefixTest, ASettingsFileThatIsNotUsedIsLoggedOnceAndKept) {
  const fs::path file = prefix_.dir() / "settings.json";
  struct Case {
    const char* text;
    const char* reason;  // part of the logged line
  } cases[] = {
      {"{ \"services.host\": \"https://127.0.0.1:1\",", "parse error"},
      {"[\"services.host\", \"https://127.0.0.1:1\"]", "array"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LayerLogCapture log;
    fs::remove(file);
    std::ofstream(file) << c.text;
    // Five reads of the same broken file yield a single log line, which names the file and the
    // reason.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(platform::GetSetting("services.host", "dflt"), "dflt");
    EXPECT_EQ(log.Count({file.string(), c.reason}), 1u);
    EXPECT_EQ(log.Lines().size(), 1u);
    // Writing is refused instead of replacing a file that could not be read, and the file keeps
    // exactly the text that was planted.
    EXPECT_FALSE(platform::SetSetting("https.ca_file", "/tmp/ca.pem"));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
  }
  // What is no settings file at its name is not read (nor waited on, nor read without end): one line
  // names the file and what it is, every setting takes its default, and it is left as it is.
  int socket_fd = -1;
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  } kinds[] = {
      {"folder", [&] { fs::create_directory(file); }, "it is a folder"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, "it is a FIFO"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "it is a character device"},
      {"socket",
       [&] {
         // The socket is bound at the settings path itself, so a socket file stands at that name.
         // The path must fit sun_path with its terminator, which the size check ensures.
         socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(file.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, file.c_str());
         ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
       },
       "it is a socket"},
      {"file of 4 GiB",
       [&] {
         std::ofstream(file) << R"({"services.host": "https://127.0.0.1:1"})";
         // Resizing leaves a sparse file, so the size limit is tested without writing 4 GiB of
         // data.
         fs::resize_file(file, 4ull << 30);  // sparse
       },
       "it holds more than"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    LayerLogCapture log;
    fs::remove_all(file);
    k.plant();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::GetSetting("services.host", "dflt"), "dflt");
    EXPECT_EQ(log.Count({file.string(), k.reason}), 1u);
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_FALSE(platform::SetSetting("https.ca_file", "/tmp/ca.pem"));
    // symlink_status looks at the planted entry itself, so a link or socket counts as left in
    // place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
    // std::exchange resets the descriptor to -1, so later kinds do not close it again.
    if (socket_fd >= 0) ::close(std::exchange(socket_fd, -1));
    fs::remove_all(file);
  }
  // A link to a regular file elsewhere is read as the file (nothing is written through it).
  {
    const fs::path elsewhere = prefix_.dir() / "elsewhere.json";
    std::ofstream(elsewhere) << R"({"services.host": "https://127.0.0.1:2"})";
    fs::create_symlink(elsewhere, file);
    EXPECT_EQ(platform::GetSetting("services.host", "dflt"), "https://127.0.0.1:2");
    // The write succeeds: the link is replaced by a regular file at the settings path, and the
    // link's target keeps its old text.
    EXPECT_TRUE(platform::SetSetting("https.ca_file", "/tmp/ca.pem"));
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"services.host": "https://127.0.0.1:2"})");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << "the link was replaced by the file";
    fs::remove(file);
  }
  // Mended: read again, and nothing more is logged.
  LayerLogCapture log;
  std::ofstream(file) << R"({"services.host": "https://127.0.0.1:1"})";
  EXPECT_EQ(platform::GetSetting("services.host", "dflt"), "https://127.0.0.1:1");
  // Once a usable file is back, the capture made afterwards sees no line at all.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(PrefixTest, AValueOfTheWrongTypeIsLoggedOnceAndItsDefaultUsed) {
  std::ofstream(prefix_.dir() / "settings.json")
      << R"({"list": [1], "obj": {"a": 1}, "nul": null, "word": "x12", "n": 5})";
  LayerLogCapture log;
  // Three rounds of reads still give one line per wrongly typed key, and the valid integer n logs
  // nothing.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(platform::GetSetting("list", "d"), "d");
    EXPECT_EQ(platform::GetSetting("obj", "d"), "d");
    EXPECT_EQ(platform::GetSetting("nul", "d"), "d");
    EXPECT_EQ(platform::GetSettingInt("word", 9), 9);
    EXPECT_EQ(platform::GetSettingInt("n", 9), 5);
  }
  for (const char* key : {"setting list ", "setting obj ", "setting nul ", "setting word "}) {
    EXPECT_EQ(log.Count({key, "default"}), 1u) << key;
  }
  // Exactly four lines, one per wrongly typed key.
  EXPECT_EQ(log.Lines().size(), 4u);
}

// Time-outs: beyond the caller's range is "no end", negative or unreadable is the default (logged).
TEST_F(PrefixTest, MillisecondSettingsSaturateAndRefuseNegatives) {
  struct Case {
    const char* value;
    long long expected;
    bool logged;
  } cases[] = {
      {"1500", 1500, false},
      {"0", 0, false},
      {"9223372036854775807", 1'000'000, false},
      {"99999999999999999999", 1'000'000, false},
      {"-1", 30000, true},
      {"-9223372036854775808", 30000, true},
      {"soon", 30000, true},
  };
  // Each value is written as text and read with a default of 30000 and an upper bound of 1000000.
  // Values above the bound, even ones beyond long long, are clamped without logging. Negatives and
  // words fall back to the default and log one line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(platform::SetSetting("t.ms", c.value));
    LayerLogCapture log;
    EXPECT_EQ(platform::GetSettingMs("t.ms", 30000, 1'000'000), c.expected);
    EXPECT_EQ(log.Count({"t.ms"}), c.logged ? 1u : 0u);
  }
  ASSERT_TRUE(platform::SetSetting("t.ms", "9223372036854775807"));
  // With no bound given, the largest long long comes back unchanged and serves as the no-end
  // value.
  EXPECT_EQ(platform::GetSettingMs("t.ms", 30000), std::numeric_limits<long long>::max());
}

TEST_F(PrefixTest, ObjectNamesMapToDistinctFiles) {
  auto g = platform::ObjectPath("Global\\Quenlix_Mutex");
  auto l = platform::ObjectPath("Local\\Quenlix_Mutex");
  auto bare = platform::ObjectPath("Quenlix_Mutex");
  EXPECT_EQ(g.parent_path().filename(), "global");
  // Local names and bare names share a file, while Global names live in a global subfolder.
  EXPECT_EQ(l, bare);
  EXPECT_NE(g, l);
  // A slash name and its percent-escaped spelling map to different files. The file name made for
  // Global\.. holds no slash.
  EXPECT_NE(platform::ObjectPath("a/b"), platform::ObjectPath("a%2Fb"));
  EXPECT_NE(platform::ObjectPath("x"), platform::ObjectPath("X"));  // names keep their case
  EXPECT_EQ(platform::ObjectPath("Global\\..").filename().string().find('/'), std::string::npos);
  EXPECT_TRUE(fs::is_directory(g.parent_path()));
  // The global subfolder sits directly inside ObjectDir.
  EXPECT_EQ(g.parent_path().parent_path(), platform::ObjectDir());
}

// Object folders and long object names are named by the standard FNV-1a hash, so that any program that
// knows the prefix path finds the same folder.
TEST_F(PrefixTest, ObjectFolderIsNamedByTheStandardHashOfThePrefix) {
  // The helper is pinned to the standard vectors first, so a failure below points at ObjectDir or
  // ObjectPath, not at the helper.
  ASSERT_EQ(Fnv1a64Hex(""), "cbf29ce484222325");  // published test vectors
  ASSERT_EQ(Fnv1a64Hex("a"), "af63dc4c8601ec8c");
  ASSERT_EQ(Fnv1a64Hex("foobar"), "85944171f73967e8");
  // The object folder name is a fixed word and a dash, followed by the hash of the prefix path
  // taken as a string.
  EXPECT_EQ(platform::ObjectDir().filename().string(), "quenlix-" + Fnv1a64Hex(platform::PrefixDir().string()));
  const std::string long_name(300, 'n');
  // A 300-character name keeps its first 200 characters, then a tilde and the hash of the whole
  // name, so long names that share a start still differ.
  EXPECT_EQ(platform::ObjectPath(long_name).filename().string(), std::string(200, 'n') + "~" + Fnv1a64Hex(long_name));
}

}  // namespace
