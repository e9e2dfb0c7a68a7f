// The diagnosis package: what it holds and under which names, the size limit on extra files, and
// links planted among the collected files.
#include "feedback/diagnosis.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "common/product/multi_inst.h"
#include "feedback/feedback_fixture.h"
#include "platform/archive.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;
using feedback::CollectDiagnosis;
using feedback::CpuUsagePercent;

namespace {

class DiagnosisTest : public FeedbackMachineTest {
 protected:
  std::string Package() const { return "C:\\pkg\\QuenlixDiagnosis-1.7z"; }

  std::set<std::string> Collect(const std::vector<std::string>& extra = {}) {
    EXPECT_TRUE(CollectDiagnosis(Package(), extra));
    std::vector<platform::ArchiveEntry> entries;
    EXPECT_TRUE(platform::ListArchive(Package(), entries).ok());
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.name);
    return names;
  }

  // Each call extracts the whole package again into C:\pkg\out and reads back one entry; an entry
  // that is missing reads as an empty string, because the failed stream yields no characters.
  std::string Extracted(const std::string& name) {
    const std::string out = "C:\\pkg\\out";
    EXPECT_TRUE(platform::ExtractArchive(Package(), out).ok());
    // Binary mode keeps the \r\n line ends that the diagnosis.log checks below look for.
    std::ifstream in(prefix_.Host(out + "\\" + name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The product's folders.
  std::string AppDir() { return MultiInst::Instance().GetModuleDir(kModuleApplication, true); }
  std::string DataDir() { return MultiInst::Instance().GetDataPath(); }
  std::string TempDir() { return GetTempSubdir(kTempRoot); }
};

// Only files whose names pass IsCandidateLogName and that sit in a four-part version folder (or a
// fixed app-data or temp location) are kept: app.LOG, notes.txt and old.log under 3.0.2 must all
// be left out.
TEST_F(DiagnosisTest, PackageHoldsTaggedLogsFlatAndNothingElse) {
  Touch(DataDir() + "\\Component\\Engine\\logs\\setup.log", "setup");
  Touch(AppDir() + "\\3.0.2.6\\logs\\store.log", "first");
  Touch(AppDir() + "\\3.0.2.6\\logs\\deep\\er\\store.log", "second of the same name");
  Touch(AppDir() + "\\3.0.2.6\\logs\\deep\\crash.xlog");
  Touch(AppDir() + "\\3.0.2.6\\logs\\tombstone_03");
  Touch(AppDir() + "\\3.0.2.6\\logs\\app.LOG");      // case counts
  Touch(AppDir() + "\\3.0.2.6\\logs\\notes.txt");
  Touch(AppDir() + "\\3.0.2\\logs\\old.log");        // no version folder
  Touch(AppDir() + "\\3.0.2.6\\render\\gl.log");
  Touch(AppDir() + "\\3.0.2.6\\ostrel_main.log");
  Touch(MultiInst::Instance().GetAppDataDir() + "\\logcatd.1");
  Touch(TempDir() + "\\quenlix_install.log", "the installer's own log");
  Touch(TempDir() + "\\CEF_Quenlix.log");

  // No extra files, so only the walked folders and the generated log make up the package.
  const std::set<std::string> names = Collect();
  const std::set<std::string> expected = {
      "diagnosis.log", "[setup-Engine]setup.log", "[quenlix-3.0.2.6]store.log", "[quenlix-3.0.2.6]crash.xlog",
      "[quenlix-3.0.2.6]tombstone_03", "[ostrel-3.0.2.6]gl.log", "[ostrel-3.0.2.6]ostrel_main.log",
      "[ostrel_android]logcatd.1", "[temp-install]quenlix_install.log", "[temp-cef]CEF_Quenlix.log"};
  // Every expected name must be present, while the two .evtx event exports are allowed but not
  // required, so the check passes whether or not the machine can produce them.
  for (const auto& name : expected) EXPECT_TRUE(names.count(name)) << name;
  for (const auto& name : names) {
    EXPECT_EQ(name.find('/'), std::string::npos) << "stored flat: " << name;
    EXPECT_TRUE(expected.count(name) || name == "Application.evtx" || name == "System.evtx") << "unexpected " << name;
  }
  // Two files of the same tagged name: the one the walk met first stays whole.
  const std::string kept = Extracted("[quenlix-3.0.2.6]store.log");
  // Either content is accepted because the order of the directory walk is not fixed; what matters
  // is that one copy is kept whole rather than mixed.
  EXPECT_TRUE(kept == "first" || kept == "second of the same name") << kept;

  const std::string log = Extracted("diagnosis.log");
  // rfind with position 0 is a prefix test: the log must begin with the CPU line.
  EXPECT_EQ(log.rfind("CPU: ", 0), 0u);
  // Each fragment is framed by \r\n, so it must start its own line. GPU and env detect desc are
  // expected empty, and the process line shows cpu -1 and memory 0, the values GetProcessCpuUsage
  // and GetPrivateMemoryKb return for pid 0.
  for (const char* line : {"\r\nwindows version: ", "\r\nGPU: \r\n", "\r\nGUID: ", "\r\nChannelId: 2000\r\n",
                           "\r\nenv detect desc: \r\n", "\r\n内存: ", "\r\nQuenlix.exe cpu:-1 private memory:0\r\n",
                           "\r\nsystem cpu usage:"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // The staging folder is gone; only the package is left beside it.
  for (const auto& e : fs::directory_iterator(prefix_.Host("C:\\pkg"))) {
    EXPECT_TRUE(e.path().filename() == "QuenlixDiagnosis-1.7z" || e.path().filename() == "out") << e.path();
  }
}

// The limit is strict: a file one byte under kMaxExtraFileBytes is kept, one of exactly that size
// is dropped. A path that does not exist is skipped without making CollectDiagnosis fail.
TEST_F(DiagnosisTest, ExtraFilesBelowTheLimitAreKeptUnderTheirOwnNames) {
  const auto small = Touch("C:\\extra\\below.bin");
  // resize_file pads with zeros, so the size is exact without writing the bytes.
  fs::resize_file(small, feedback::kMaxExtraFileBytes - 1);
  const auto large = Touch("C:\\extra\\at_limit.bin");
  fs::resize_file(large, feedback::kMaxExtraFileBytes);
  const std::set<std::string> names = Collect({"C:\\extra\\below.bin", "C:\\extra\\at_limit.bin", "C:\\extra\\gone.bin"});
  EXPECT_TRUE(names.count("below.bin"));
  EXPECT_FALSE(names.count("at_limit.bin"));
  EXPECT_FALSE(names.count("gone.bin"));
}

// Four kinds of link point into C:\secret. None of their names may show up, yet diagnosis.log must
// still be there, so a link is skipped without ending the collection.
TEST_F(DiagnosisTest, PlantedLinksAreNotFollowed) {
  const auto secret = Touch("C:\\secret\\shadow.log", "SECRET");
  Touch("C:\\secret\\inner\\x.log", "SECRET");
  const auto logs = prefix_.Host(AppDir() + "\\3.0.2.6\\logs");
  fs::create_directories(logs);
  fs::create_symlink(secret, logs / "planted.log");             // a file link
  fs::create_directory_symlink(secret.parent_path() / "inner", logs / "linked");  // a folder link
  // A whole "logs" folder that is a link, and an extra file that is one.
  fs::create_directories(prefix_.Host(MultiInst::Instance().GetModuleDir(kModuleImage, true)));
  // Here the image module's whole logs folder is a link to C:\secret, so following it would bring
  // shadow.log in under that module's tag.
  fs::create_directory_symlink(secret.parent_path(), prefix_.Host(MultiInst::Instance().GetModuleDir(kModuleImage, true) + "\\logs"));
  fs::create_symlink(secret, prefix_.Host("C:\\extra.log"));

  const std::set<std::string> names = Collect({"C:\\extra.log"});
  for (const auto& name : names) {
    EXPECT_EQ(name.find("planted"), std::string::npos) << name;
    EXPECT_EQ(name.find("x.log"), std::string::npos) << name;
    EXPECT_EQ(name.find("shadow"), std::string::npos) << name;
    // C:\extra.log is a link to shadow.log, and it is refused even though it was named explicitly
    // as an extra file.
    EXPECT_NE(name, "extra.log");
  }
  EXPECT_TRUE(names.count("diagnosis.log"));
}

// A log without a size limit goes into the package only by its end, and a sparse one without its holes;
// a FIFO with a log's name is passed over at once.
TEST_F(DiagnosisTest, LogsAreCopiedByTheirEndWithoutHoles) {
  const auto log = Touch(TempDir() + "\\quenlix_install.log", "the first run");
  // Writing only past the end with seekp leaves the file sparse, so the test does not need a
  // gigabyte of disk.
  const uint64_t size = 1ull << 30;  // 1 GiB, sparse: nothing but a few blocks on disk
  {
    std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
    // "middle" sits kMaxStagedLogBytes/2 before the end, inside the tail that gets staged, while
    // "the first run" at offset 0 lies outside it.
    f.seekp(static_cast<std::streamoff>(size - feedback::kMaxStagedLogBytes / 2));
    f << "middle";
    // The seven bytes of "the end" finish exactly at size, and the ASSERT that follows confirms
    // the file did not grow.
    f.seekp(static_cast<std::streamoff>(size - 7));
    f << "the end";
  }
  ASSERT_EQ(fs::file_size(log), size);
  const auto fifo = prefix_.Host(TempDir() + "\\CEF_Quenlix.log");
  // A FIFO with no writer would block a plain open for reading, so the collector has to skip it by
  // its file type; otherwise this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  const std::set<std::string> names = Collect();
  EXPECT_FALSE(names.count("[temp-cef]CEF_Quenlix.log"));
  const std::string copy = Extracted("[temp-install]quenlix_install.log");
  // A tail made of holes copied as zeros would be far larger than the few written bytes.
  EXPECT_LT(copy.size(), 1024u * 1024u) << "the holes were copied as data";
  EXPECT_EQ(copy.find("the first run"), std::string::npos) << "only the end of the log";
  const size_t middle = copy.find("middle");
  EXPECT_NE(middle, std::string::npos);
  EXPECT_TRUE(copy.ends_with("the end"));
}

TEST_F(DiagnosisTest, WithoutSevenZipNoPackageIsLeft) {
  // Pointing the archive program at a path that does not exist makes packing fail, and neither the
  // package nor any staging may remain in C:\pkg.
  ASSERT_TRUE(platform::SetSetting("archive.program", "/nonexistent/7zz"));
  EXPECT_FALSE(CollectDiagnosis(Package(), {}));
  EXPECT_FALSE(fs::exists(prefix_.Host(Package())));
  for (const auto& e : fs::directory_iterator(prefix_.Host("C:\\pkg"))) ADD_FAILURE() << "left behind: " << e.path();
}

// The cases show the name match is case-sensitive (app.LOG is rejected) and anchored at the start
// (mylogcatd is rejected). A version folder needs exactly four dot-separated all-digit parts, and
// a part may have several digits.
TEST(DiagnosisNames, CandidatesAndVersionFolders) {
  const std::pair<const char*, bool> candidates[] = {
      {"app.log", true},     {"crash.xlog", true}, {"tombstone_03", true}, {"logcatd.1", true},
      {"context_menu_x", true}, {"app.LOG", false}, {"log.txt", false},     {"mylogcatd", false}};
  for (const auto& [name, want] : candidates) EXPECT_EQ(feedback::IsCandidateLogName(name), want) << name;
  const std::pair<const char*, bool> versions[] = {
      {"3.0.2.6", true}, {"10.0.22631.1", true}, {"3.0.2", false}, {"3.0.2.6a", false}, {"3.0.2.6.7", false}};
  for (const auto& [name, want] : versions) EXPECT_EQ(feedback::IsVersionFolderName(name), want) << name;
}

// The cases fit the formula busy = (Δkernel + Δuser − Δidle) × 100 / (Δkernel + Δuser), truncated.
// For example, {10,20,0} to {40,60,20} gives (40+20−30)×100/60 = 50, and a zero total gives 100.
TEST(DiagnosisCpu, BusyShareBetweenTwoReadings) {
  struct Case {
    platform::SystemTimes before, now;
    int32_t percent;
  };
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}, 100},          // no time between the readings
      {{50, 100, 20}, {50, 100, 20}, 100},  // the same reading twice
      {{0, 0, 0}, {50, 80, 20}, 50},        // the first reading covers the time since start-up
      {{10, 20, 0}, {40, 60, 20}, 50},
      {{0, 0, 0}, {2, 3, 0}, 33},           // truncated toward zero
      {{0, 0, 0}, {10, 10, 0}, 0},          // all idle
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CpuUsagePercent(c.before, c.now), c.percent)
        << c.now.idle - c.before.idle << " idle of " << c.now.kernel - c.before.kernel << "+" << c.now.user - c.before.user;
  }
}

}  // namespace
