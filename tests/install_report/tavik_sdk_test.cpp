/*
 * Tests the loader for an optional shared library placed in an executable folder, through
 * TavikSdk::Init, LoadTavikSdk, GetTavikId and param::GetT36Param. Fake libraries log each call as
 * a line in the file named by FAKE_TAVIK_LOG: "a1 …" for initialisation and "b …" for the
 * identifier query. Other FAKE_TAVIK_ variables make the fake refuse flags, fail the query or
 * answer a different identifier. Failures are not remembered and the next ask retries, while a
 * successful initialisation and a returned identifier are kept. That is why the fixture resets the
 * Tavik state and the volatile caches around every case.
 */
#include "install_report/tavik_sdk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include "fixtures/temp_prefix.h"
#include "install_report/default_channel_config.h"
#include "install_report/report_system.h"
#include "install_report/volatile_params.h"
#include "report/tallyo_client.h"

namespace fs = std::filesystem;

namespace {

// A stand-in executable folder (0755, owned by the test's user) where the library may be put.
class TavikTest : public ::testing::Test {
 public:
  void SetUp() override {
    folder_ = prefix_.dir() / "exe";
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms(0755));
    log_ = prefix_.dir() / "tavik.log";
    ::setenv("FAKE_TAVIK_LOG", log_.c_str(), 1);
    ::unsetenv("FAKE_TAVIK_REFUSE_FLAGS");
    ::unsetenv("FAKE_TAVIK_B_FAIL");
    ::unsetenv("FAKE_TAVIK_ID");
    // Reset before pointing at the fresh folder, so nothing loaded or cached by an earlier case
    // carries over.
    ResetTavikForTesting();
    param::ResetVolatileCachesForTesting();
    SetTavikExecutableFolderForTesting(folder_);
  }
  void TearDown() override {
    ResetTavikForTesting();
    param::ResetVolatileCachesForTesting();
    // An empty path takes the folder override away again.
    SetTavikExecutableFolderForTesting({});
    SetChannelInterfaceForTesting(nullptr);
    ::unsetenv("FAKE_TAVIK_LOG");
    ::unsetenv("FAKE_TAVIK_REFUSE_FLAGS");
    ::unsetenv("FAKE_TAVIK_B_FAIL");
    ::unsetenv("FAKE_TAVIK_ID");
  }
  fs::path Library() const { return folder_ / kTavikFileName; }
  void InstallLibrary() {
    // Copied with 0755 because the loader refuses files that the group or others can write; see
    // ALibraryOthersCanWriteIsNotLoaded.
    fs::copy_file(FAKE_TAVIK_LIBRARY, Library(), fs::copy_options::overwrite_existing);
    fs::permissions(Library(), fs::perms(0755));
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t CountCalls(const std::string& prefix) const {
    size_t n = 0;
    // rfind(prefix, 0) == 0 is a starts-with test, so an empty prefix counts every logged line.
    for (const auto& line : Calls()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

 protected:
  fixtures::TempPrefix prefix_;

 public:
  fs::path folder_;
  fs::path log_;
};

TEST_F(TavikTest, WithoutTheLibraryEveryAskTriesAgainAndGetsNothing) {
  // With the test folder set but no library in it, the result is kTavikFileMissing. Passing
  // std::nullopt instead yields kTavikNoFolder.
  EXPECT_EQ(TavikSdk::Instance().Init({}, 1, std::string()), kTavikFileMissing);
  EXPECT_EQ(TavikSdk::Instance().Init({}, 1, std::nullopt), kTavikNoFolder);
  EXPECT_EQ(GetTavikId(), "");
  EXPECT_EQ(param::GetT36Param(), "");
  EXPECT_FALSE(TavikSdk::Instance().initialized());

  // Nothing was remembered: once the library is there, the next ask loads it.
  InstallLibrary();
  // GetT36Param loads the library on demand, which logs exactly one initialisation.
  EXPECT_EQ(param::GetT36Param(), "tavik-0123456789");
  EXPECT_EQ(CountCalls("a1 "), 1u);
}

TEST_F(TavikTest, InitRefusedWithTheModuleFlagIsRetriedWithTheOtherFlag) {
  InstallLibrary();
  ::setenv("FAKE_TAVIK_REFUSE_FLAGS", "1", 1);
  // Flag 1 is refused and the loader retries with flag 0. The log pins the argument order: flag,
  // app key, a zero, two empty fields, then the device id as GUID in JSON.
  EXPECT_TRUE(LoadTavikSdk());
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string json = "json={\"GUID\":\"" + TallyoClient::TallyoDeviceId() + "\"}";
  const std::string key = "key=" + GetReportAppKey();
  EXPECT_EQ(calls[0], "a1 flag=1 " + key + " zero=0 e1= e2= " + json);
  EXPECT_EQ(calls[1], "a1 flag=0 " + key + " zero=0 e1= e2= " + json);
  // Remembered: no further initialisation.
  EXPECT_TRUE(LoadTavikSdk());
  EXPECT_EQ(CountCalls("a1 "), 2u);
  // Init on an already loaded library reports kTavikOk.
  EXPECT_EQ(TavikSdk::Instance().Init({}, 1, std::string()), kTavikOk);
}

TEST_F(TavikTest, ALibraryWithoutTheInitialisationExportIsNotUsed) {
  fs::copy_file(FAKE_TAVIK_WITHOUT_INIT_LIBRARY, Library());
  fs::permissions(Library(), fs::perms(0755));
  // The library file exists but lacks the initialisation export, so it is rejected and no
  // identifier query is ever made.
  EXPECT_EQ(TavikSdk::Instance().Init({}, 1, std::string()), kTavikNoInitExport);
  EXPECT_FALSE(LoadTavikSdk());
  EXPECT_EQ(GetTavikId(), "");
  EXPECT_EQ(CountCalls("b "), 0u);
}

TEST_F(TavikTest, InitRefusedWithBothFlagsIsNotRemembered) {
  InstallLibrary();
  ::setenv("FAKE_TAVIK_REFUSE_FLAGS", "01", 1);
  // "01" makes the fake refuse both flags, so Init returns kTavikInitRefused. Since nothing is
  // cached, GetTavikId loads afresh once the refusal is lifted.
  EXPECT_EQ(TavikSdk::Instance().Init({{"GUID", "x"}}, 0, std::string()), kTavikInitRefused);
  EXPECT_FALSE(LoadTavikSdk());
  EXPECT_EQ(GetTavikId(), "");
  EXPECT_EQ(CountCalls("b "), 0u);
  ::unsetenv("FAKE_TAVIK_REFUSE_FLAGS");
  EXPECT_EQ(GetTavikId(), "tavik-0123456789");
}

TEST_F(TavikTest, AFailedQueryIsNotKeptAndAnAnswerIsKeptForGood) {
  InstallLibrary();
  ::setenv("FAKE_TAVIK_B_FAIL", "1", 1);
  EXPECT_EQ(param::GetT36Param(), "");
  EXPECT_EQ(param::GetT36Param(), "");
  EXPECT_EQ(CountCalls("b "), 2u);  // asked again at every event
  ::unsetenv("FAKE_TAVIK_B_FAIL");
  EXPECT_EQ(param::GetT36Param(), "tavik-0123456789");
  // Three queries in all, each passing the report app key and a buffer size of 70.
  EXPECT_EQ(CountCalls("b key=" + GetReportAppKey() + " size=70"), 3u);
  ::setenv("FAKE_TAVIK_ID", "another", 1);
  EXPECT_EQ(param::GetT36Param(), "tavik-0123456789");
  EXPECT_EQ(GetTavikId(), "tavik-0123456789");
  EXPECT_EQ(CountCalls("b "), 3u);
}

TEST_F(TavikTest, AnIdentifierFillingTheWholeBufferIsCutAtItsSize) {
  InstallLibrary();
  ::setenv("FAKE_TAVIK_ID", std::string(100, 'z').c_str(), 1);
  // A 100-character answer with size 70 gives back 69 characters, one fewer than the size passed.
  EXPECT_EQ(GetTavikId(), std::string(69, 'z'));
}

// A library that another user could have replaced is never loaded: the "not available" path.
TEST_F(TavikTest, ALibraryOthersCanWriteIsNotLoaded) {
  struct Case {
    const char* name;
    std::function<void(TavikTest&)> spoil;
  };
  // Each case reinstalls a sound library in a fresh 0755 folder, then spoils exactly one
  // condition. Init must then return kTavikLoadFailed.
  const std::vector<Case> cases = {
      {"file writable by group", [](TavikTest& t) { fs::permissions(t.Library(), fs::perms(0775)); }},
      {"file writable by others", [](TavikTest& t) { fs::permissions(t.Library(), fs::perms(0757)); }},
      {"folder writable by others", [](TavikTest& t) { fs::permissions(t.folder_, fs::perms(0777)); }},
      {"file of another user", [](TavikTest& t) { ASSERT_EQ(::chown(t.Library().c_str(), 4321, 4321), 0); }},
      {"folder of another user", [](TavikTest& t) { ASSERT_EQ(::chown(t.folder_.c_str(), 4321, 4321), 0); }},
      {"symbolic link", [](TavikTest& t) {
         fs::rename(t.Library(), t.folder_ / "real.so");
         fs::create_symlink(t.folder_ / "real.so", t.Library());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTavikForTesting();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms(0755));
    // The log is removed so the count below sees only this case's calls.
    fs::remove(log_);
    InstallLibrary();
    c.spoil(*this);
    EXPECT_EQ(TavikSdk::Instance().Init({}, 0, std::string()), kTavikLoadFailed);
    EXPECT_FALSE(LoadTavikSdk());
    EXPECT_EQ(GetTavikId(), "");
    // An empty prefix counts every line, so zero means not even the initialisation entry ran.
    EXPECT_EQ(CountCalls(""), 0u) << "the library ran";
  }
}

TEST_F(TavikTest, TheChannelDecidesWhetherIdentifiersAreGivenOut) {
  InstallLibrary();
  // The default channel, "Halvern" with type 1, is not Zuno, so both the device id and the Tavik
  // id are handed out.
  EXPECT_EQ(GetChannelInterface()->GetChannelName(), "Halvern");
  EXPECT_EQ(GetChannelInterface()->GetChannelInfo().type, 1);
  EXPECT_FALSE(tavik_zuno::TavikZuno::isZuno());
  EXPECT_EQ(GetDeviceIdIfNotZuno(), TallyoClient::TallyoDeviceId());
  EXPECT_EQ(GetTavikIdIfNotZuno(), "tavik-0123456789");

  // Switching to the "Orvel" interface makes isZuno true, and both guarded getters then return
  // empty strings.
  SetChannelInterfaceForTesting(sdk_channel::ZunoChannelInterface::createInterfaceFromId("Orvel"));
  EXPECT_TRUE(tavik_zuno::TavikZuno::isZuno());
  EXPECT_EQ(GetDeviceIdIfNotZuno(), "");
  EXPECT_EQ(GetTavikIdIfNotZuno(), "");

  // An unknown channel id yields no interface at all.
  EXPECT_EQ(sdk_channel::ZunoChannelInterface::createInterfaceFromId("Nobody"), nullptr);
  auto orvel = sdk_channel::ZunoChannelInterface::createInterfaceFromId("Orvel");
  EXPECT_EQ(orvel->GetChannelName(), "Orvel");
  EXPECT_EQ(orvel->GetChannelInfo().type, 0);
  // Orvel's channel id is read from the default channel config at each call: a set value comes
  // back, and a reset optional gives an empty id.
  GetDefaultChannelConfig().channel = "partner-7";
  EXPECT_EQ(orvel->GetChannelInfo().id, "partner-7");
  GetDefaultChannelConfig().channel.reset();
  EXPECT_EQ(orvel->GetChannelInfo().id, "");
  // Left holding an empty string rather than reset.
  GetDefaultChannelConfig().channel = std::string();
}

TEST(TavikJson, EscapingAndTheParameterObject) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text é", "plain text é"},
      {std::string("a\tb\x01", 4), "a\\tb\\u0001"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\b\f\n\r\x1f", "\\b\\f\\n\\r\\u001F"},
      {std::string("cut\"\0after", 10), "cut\\\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeJsonString(in), out) << in;
  // An empty map gives an empty string, not "{}".
  EXPECT_EQ(MapToJsonObject({}), "");
  EXPECT_EQ(MapToJsonObject({{"GUID", "0123456789abcdef0123456789abcdef"}}),
            "{\"GUID\":\"0123456789abcdef0123456789abcdef\"}");
  // Keys come out sorted, a before b, whatever order they were listed in, and values are escaped.
  EXPECT_EQ(MapToJsonObject({{"b", "x\"y"}, {"a", "1"}}), "{\"a\":\"1\",\"b\":\"x\\\"y\"}");
}

}  // namespace
