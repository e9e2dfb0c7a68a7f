/*
 * Exercises how an app install state report is sent and kept. A report goes out as one IPC packet
 * on the global channel and then on the local one, and certain statuses are then stored in
 * InstallStateTable under a mapped name. ToStoredInstallState decides which statuses are kept and
 * as what. The fixture resets MultiInst and gives it an installer path before each case, so data
 * paths land inside the temp prefix. A failed database write shows up as a false return from
 * SendAppInstallStateReport.
 */
#include "tool/app_install_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/product/multi_inst.h"
#include "fixtures/temp_prefix.h"
#include "ipc/ipc_manager.h"
#include "ipc/ipc_packet.h"
#include "ipc/shm/channel.h"
#include "platform/prefix.h"
#include "tool/local_db.h"

namespace {

using nlohmann::json;

class AppInstallStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
  }
  fixtures::TempPrefix prefix_;
};

// Returns nullopt when Recv yields no bytes, so a missing packet fails the ASSERT instead of
// reaching the parser.
std::optional<ipc::IpcPacket> Receive(ipc::shm::IpcChannel& channel) {
  auto got = channel.Recv(10000);
  if (got.empty()) return std::nullopt;
  return ipc::ParsePacket(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()));
}

TEST_F(AppInstallStateTest, ReportIsSentGlobalThenLocalAndItsStableFormStored) {
  // The id passed here reappears as each packet's from field.
  ipc::Initialize(10008);
  ipc::shm::IpcChannel global("ZaduvIvo", true);
  ipc::shm::IpcChannel local("ZaduvIvo", false);
  ASSERT_TRUE(global.Connect(ipc::shm::IpcChannel::kReceiver));
  ASSERT_TRUE(local.Connect(ipc::shm::IpcChannel::kReceiver));

  // Progress is passed as the float 0.25, which the golden shows printed with six decimals as
  // "0.250000"; the status "active" is later stored as "paused".
  NotifyAppInstallState("active", false, "abc", "com.example.game", "rid7", 0.25f, "100", "400");
  const char* golden =
      R"({"actualPkgname":"","completedLength":"100","downloadSpeed":"","engineProgress":false,"gameType":0,)"
      R"("installing_market":true,"notify_source":2,"percent":"0.250000","pkgname":"com.example.game",)"
      R"("recommend_id":"rid7","source":"abc","status":"active","totalLength":"400"})";
  // Both channels must carry the same payload byte for byte; dump() writes object keys in
  // ascending order, so a text compare against the golden is stable.
  for (auto* channel : {&global, &local}) {
    auto packet = Receive(*channel);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->from, 10008);
    EXPECT_EQ(packet->to, 20001);
    EXPECT_EQ(packet->msg_id, 80001);
    EXPECT_EQ(packet->data.dump(), golden);
  }
  // Stored as "paused" under its package name.
  InstallStateTable table;
  const auto stored = table.Get("com.example.game");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(*stored)["status"], "paused");

  // The bus starts once per process: the other cases run here too.
  NotifyAppInstallState("INIT", true, "abc", "com.example.game", "", 0.0f, "", "");
  auto packet = Receive(global);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->data["pkgname"], "com.zaduvivo.install.abc");
  EXPECT_EQ(packet->data["percent"], "");
  EXPECT_FALSE(packet->data.contains("progress_info"));
  EXPECT_FALSE(table.Get("com.zaduvivo.install.abc"));  // "INIT" is sent, not stored
  NotifyAppInstallState("Installed", false, "", "pkg", "", 100.0f, "", "");
  packet = Receive(global);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->data["percent"], "100.000000");
  EXPECT_EQ(json::parse(*table.Get("pkg"))["status"], "Installed");

  ipc::Uninitialize(false);
}

TEST_F(AppInstallStateTest, StoredStates) {
  struct Case {
    const char* status;
    const char* stored;  // nullptr: not kept
  };
  // Launch and update errors are stored as installed; completed, failed and in-progress states are
  // stored as paused. "removed", "INIT" and lower-case "installed" are not kept, so the matching
  // is case-sensitive.
  const Case cases[] = {{"Installed", "Installed"}, {"paused", "paused"},         {"LaunchError", "Installed"},
                        {"NeedUpdate", "Installed"}, {"complete", "paused"},      {"error", "paused"},
                        {"BeginInstall", "paused"},  {"UnInstallError", "paused"}, {"removed", nullptr},
                        {"INIT", nullptr},           {"installed", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    AppInstallStateReport report;
    report.status = c.status;
    const auto stored = ToStoredInstallState(report);
    ASSERT_EQ(stored.has_value(), c.stored != nullptr);
    if (stored) {
      EXPECT_EQ(stored->status, c.stored);
    }
  }
}

TEST_F(AppInstallStateTest, SaveReportsFailureWhenTheDatabaseCannotBeWritten) {
  // A file where the db folder should be: the send still happens, the save reports false.
  const auto db_dir = *platform::ToHostPath(MultiInst::Instance().GetDataSubdir(kDataDb, true));
  std::filesystem::remove_all(db_dir);
  { std::ofstream(db_dir) << "x"; }
  AppInstallStateReport report;
  report.pkgname = "pkg";
  report.status = "active";
  EXPECT_FALSE(SendAppInstallStateReport(report));
  // A status with no stored form skips the database, so the call succeeds even though the folder
  // is unusable.
  report.status = "removed";  // nothing to keep
  EXPECT_TRUE(SendAppInstallStateReport(report));
}
}  // namespace
