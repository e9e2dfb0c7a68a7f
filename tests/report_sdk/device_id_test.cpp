/*
 * Tests device id generation against a machine whose adapter, disk and processor the test sets,
 * then against real child processes. The fixture swaps the fingerprint sources for lambdas that
 * read its own fields, so each test changes those fields between calls to Generate and checks both
 * the returned id and the profile file written under the temporary prefix. The process tests spawn
 * device_id_child and parse its "id=... made=..." line to check that concurrent processes agree on
 * one id made by one of them, and that a stuck shared section only delays a maker.
 */
#include "report/device_id.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "child_process.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"
#include "platform/shm/named_objects.h"
#include "report/fingerprint.h"
#include "report/utils/tallyoutils.h"

namespace fs = std::filesystem;

namespace {

// Digests with OpenSSL MD5 into 16 bytes and renders them as 32 lower-case hex digits, the form
// the expected ids and profile values are compared in.
std::string Md5Hex(const std::string& s) {
  unsigned char d[16];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_md5(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned char b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Reads exactly 16 bytes from b, so the caller must pass an id buffer at least that long.
std::string Hex(const uint8_t* b) {
  std::string out;
  char buf[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    out += buf;
  }
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A machine whose fingerprint the test sets.
class DeviceIdTest : public ::testing::Test {
 protected:
  // The lambdas capture this and read mac_, disk_ and brand_ on each call, so a test that edits a
  // field sees the change at the next Generate; the saved sources let TearDown put the real ones
  // back for later tests.
  void SetUp() override {
    saved_ = VxMacID::Sources();
    auto& s = VxMacID::Sources();
    s.adapters = [this] {
      VxMacID::AdapterInfo a;
      a.address = mac_;
      a.interface_type = 6;
      a.rank = 0;
      return std::vector<VxMacID::AdapterInfo>{a};
    };
    s.disk = [this] { return disk_; };
    s.processor_brand = [this] { return brand_; };
  }
  void TearDown() override { VxMacID::Sources() = saved_; }

  std::string Generate() {
    // Zeroed first so a failed GenerateId leaves a recognisable all-zero hex string rather than
    // stack garbage.
    uint8_t id[16] = {};
    EXPECT_TRUE(VxMacID::CSeqIDGenerator(id).GenerateId());
    return Hex(id);
  }
  fs::path ProfileFile() { return *platform::ToHostPath(VxMacID::CSeqIDGenerator::ProfilePath()); }

  fixtures::TempPrefix prefix_;
  VxMacID::FingerprintSources saved_;
  VxMacID::MacAddress mac_{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::optional<VxMacID::DiskIdentity> disk_ = VxMacID::DiskIdentity{"SER1", "MODEL", "FW1"};
  std::string brand_ = "Test CPU @ 3.00GHz";
};

TEST_F(DeviceIdTest, FirstRunMakesTheIdFromAdapterAndDiskAndWritesTheProfile) {
  std::string id = Generate();
  // The fingerprint text is the adapter address as upper-case hex followed by the disk's serial,
  // model and firmware, e.g. 00:11:22:33:44:55 with SER1/MODEL/FW1 gives
  // "001122334455SER1MODELFW1".
  EXPECT_EQ(id, Md5Hex("001122334455SER1MODELFW1"));
  EXPECT_EQ(ReadFile(ProfileFile()), "[Profile]\r\nconfig1=" + id + "\r\nconfig2=" + Md5Hex("001122334455") +
                                         "\r\nconfig3=" + Md5Hex("SER1MODELFW1") + "\r\nconfig4=" + Md5Hex(brand_) +
                                         "\r\nconfig5=1\r\n");
}

TEST_F(DeviceIdTest, ReuseWhileTheFingerprintMatches) {
  std::string first = Generate();
  struct stat before {};
  ::stat(ProfileFile().c_str(), &before);
  EXPECT_EQ(Generate(), first);  // same machine: not rewritten
  struct stat after {};
  ::stat(ProfileFile().c_str(), &after);
  // An unchanged inode shows the profile was not replaced by a new file on the matching second
  // run.
  EXPECT_EQ(before.st_ino, after.st_ino);

  mac_[5] = 0x99;  // a new adapter; disk and processor the same
  EXPECT_EQ(Generate(), first);

  brand_ = "Other CPU";  // a new processor
  std::string changed = Generate();
  EXPECT_NE(changed, first);
  EXPECT_NE(ReadFile(ProfileFile()).find("config1=" + changed), std::string::npos);
}

TEST_F(DeviceIdTest, DiskReadableNowButNotBeforeMakesANewId) {
  disk_.reset();
  std::string without_disk = Generate();
  // With no readable disk, only the adapter address is hashed.
  EXPECT_EQ(without_disk, Md5Hex("001122334455"));
  disk_ = VxMacID::DiskIdentity{"SER1", "MODEL", "FW1"};
  EXPECT_EQ(Generate(), Md5Hex("001122334455SER1MODELFW1"));
}

TEST_F(DeviceIdTest, OldProfileWithoutConfig5TakesTheBrandIntoANewId) {
  disk_.reset();
  utils::CreateFileDirectory(VxMacID::CSeqIDGenerator::ProfilePath());
  std::ofstream(ProfileFile()) << "[Profile]\r\nconfig1=" << std::string(32, 'a') << "\r\nconfig2="
                               << Md5Hex("001122334455") << "\r\nconfig3=\r\nconfig4=\r\n";
  // config3 and config4 are empty and config5 is absent, so the id comes out as the address
  // followed by the processor brand, not the disk.
  EXPECT_EQ(Generate(), Md5Hex("001122334455" + brand_));
}

TEST_F(DeviceIdTest, MalformedProfileIsReplaced) {
  utils::CreateFileDirectory(VxMacID::CSeqIDGenerator::ProfilePath());
  std::ofstream(ProfileFile()) << "garbage\r\nconfig1=short\r\n";
  std::string id = Generate();
  EXPECT_EQ(id, Md5Hex("001122334455SER1MODELFW1"));
  EXPECT_NE(ReadFile(ProfileFile()).find("config1=" + id), std::string::npos);
}

// ---- across processes ----

using testchild::Child;
using testchild::Spawn;

std::string FirstLine(Child& c) { return c.ReadLine(); }

std::string Finish(Child& c) {
  std::string out;
  int status = c.Finish(&out);
  EXPECT_TRUE(testchild::ExitedCleanly(status)) << status;
  return out;
}

const std::string kChild = std::string(QUENLIX_TEST_BIN_DIR) + "/device_id_child";

TEST(DeviceIdProcesses, ConcurrentProcessesShareOneIdMadeOnce) {
  fixtures::TempPrefix prefix;
  std::vector<Child> children;
  // Each child keeps running (and so keeps the shared section) until its standard input closes, so
  // all of them are alive together and exactly one of them makes the id.
  for (int i = 0; i < 6; ++i) children.push_back(Spawn({kChild, "hold"}));
  std::vector<std::string> lines;
  // Every first line is read before any child is finished, so all six hold the shared section at
  // once.
  for (auto& c : children) lines.push_back(FirstLine(c));
  for (auto& c : children) Finish(c);
  std::set<std::string> ids;
  int makers = 0;
  for (const auto& out : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("id=([0-9a-f]{32}) made=([01])"))) << out;
    ids.insert(m[1]);
    // Adds one per child that reported made=1; exactly one maker is expected.
    makers += m[2] == "1";
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(makers, 1);
  // A later run (no process of the executable alive) takes the id back from the profile.
  Child again = Spawn({kChild});
  std::string out = Finish(again);
  // With no child alive, the lone run still reports made=1, and its id matches the one the six
  // shared.
  EXPECT_NE(out.find("id=" + *ids.begin() + " made=1"), std::string::npos) << out;
}

TEST(DeviceIdProcesses, WaitForADeadMakerIsBounded) {
  fixtures::TempPrefix prefix;
  // A maker that died while busy: the section stays held by this process and reads "busy".
  std::string name = VxMacID::SectionObjectNameFor(fs::canonical(kChild).string());
  platform::SharedObjectFile section;
  ASSERT_EQ(section.Open(name, sizeof(VxMacID::SharedSection), platform::SharedObjectFile::Mode::kCreateOrOpen),
            platform::SharedObjectFile::Status::kOk);
  auto* state_word = static_cast<int32_t*>(section.data());
  std::atomic_ref<int32_t>(*state_word).store(VxMacID::kStateBusy);
  auto start = std::chrono::steady_clock::now();
  Child c = Spawn({kChild, "wait_ms=300"});
  std::string out = Finish(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(std::regex_search(out, std::regex("id=[0-9a-f]{32} made=1"))) << out;
  // The child, after its 300 ms bounded wait, made the id itself and left the shared state word
  // marked done.
  EXPECT_EQ(std::atomic_ref<int32_t>(*state_word).load(), VxMacID::kStateDone);
}

}  // namespace
