// The bus manager, receiver, handlers and queries, with another process on the bus where it matters.
// Every test runs in a process of its own (the bus joins once per process).
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "fixtures/temp_prefix.h"
#include "ipc/child_util.h"
#include "ipc/ipc_manager.h"
#include "ipc/shm/channel.h"
#include "platform/prefix.h"
#include "platform/named_mutex.h"

namespace {

using namespace std::chrono_literals;
using ipc::json;

bool Exists(const std::string& mutex_name) { return platform::NamedMutex::Open(mutex_name).mutex != nullptr; }

class BusTest : public ::testing::Test {
 protected:
  BusTest() { ::setenv("QUENLIX_ELEVATED", "1", 1); }
  ~BusTest() override {
    if (responder_ > 0) {
      std::ofstream(stop_file_).put('x');
      EXPECT_EQ(test_util::WaitChild(responder_, 30s), 0);
    }
  }

  void StartResponder() {
    stop_file_ = (prefix_.dir() / "stop").string();
    responder_ = test_util::SpawnChild("bus_child", {"respond", stop_file_});
    ASSERT_GT(responder_, 0);
    ASSERT_TRUE(test_util::WaitUntil(
        [] { return Exists("Global\\quenlix_ipc_inited_InstallerDownloader"); }, 30s));
  }

  fixtures::TempPrefix prefix_;
  pid_t responder_ = -1;
  std::string stop_file_;
};

TEST_F(BusTest, InitializeRegistersTheClientOnceWithItsLivenessMutex) {
  ipc::Initialize(10008);
  ipc::Initialize(10011);  // a second call changes nothing
  EXPECT_EQ(ipc::IpcManager::Instance().client_type(), 10008);
  EXPECT_TRUE(Exists("Global\\quenlix_ipc_inited_Installer"));
  EXPECT_FALSE(Exists("Global\\quenlix_ipc_inited_InstallerDownloader"));
  EXPECT_TRUE(std::filesystem::exists(platform::ObjectPath("Global\\__IPC_SHM____QU_CONN__64__8__Installer")));
  ipc::Uninitialize(true);
  EXPECT_FALSE(Exists("Global\\quenlix_ipc_inited_Installer"));
}

TEST_F(BusTest, DownloadOnlyInstallerRegistersAs10011) {
  ::setenv("QUENLIX_ELEVATED", "0", 1);
  ipc::Initialize(10011);
  EXPECT_TRUE(Exists("quenlix_ipc_inited_InstallerDownloader"));
  EXPECT_FALSE(Exists("Global\\quenlix_ipc_inited_InstallerDownloader"));
  EXPECT_TRUE(std::filesystem::exists(platform::ObjectPath("Local\\__IPC_SHM____QU_CONN__64__8__InstallerDownloader")));
  ipc::Uninitialize(false);
}

TEST_F(BusTest, NamespaceFollowsTheTargetsPresenceMutexes) {
  ipc::Initialize(10008);
  const auto local_queue = platform::ObjectPath("Local\\__IPC_SHM____QU_CONN__64__8__AppStore");
  const auto global_queue = platform::ObjectPath("Global\\__IPC_SHM____QU_CONN__64__8__AppStore");
  // No AppStore on the bus: refused without opening a channel, and not counted.
  auto p = std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(10001, 3, json{{"k", 1}}, false));
  EXPECT_FALSE(ipc::Send(p));
  EXPECT_FALSE(std::filesystem::exists(local_queue));
  EXPECT_FALSE(std::filesystem::exists(global_queue));
  EXPECT_TRUE(ipc::IpcManager::Instance().monitor()->send_statistics().empty());

  // A non-elevated AppStore: its mutex in the Local namespace; the packet goes to its Local channel.
  auto presence = platform::NamedMutex::Create("quenlix_ipc_inited_AppStore", false);
  ASSERT_TRUE(presence.mutex);
  ipc::shm::IpcChannel store("AppStore", false);
  ASSERT_TRUE(store.Connect(ipc::shm::IpcChannel::kReceiver));
  const uint64_t before = ipc::NowMicrosSinceEpoch();
  ASSERT_TRUE(ipc::Send(p));
  auto got = store.Recv(5000);
  ASSERT_FALSE(got.empty());
  auto packet = ipc::ParsePacket(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()));
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->data, (json{{"k", 1}}));
  EXPECT_GE(*packet->send_time_us, before);  // stamped at sending, not at making
  EXPECT_EQ(got.back(), '\0');
  EXPECT_FALSE(std::filesystem::exists(global_queue));
  auto stats = ipc::IpcManager::Instance().monitor()->send_statistics();
  EXPECT_EQ(stats.at({10008, 10001, 3}).total, 1u);
  EXPECT_EQ(stats.at({10008, 10001, 3}).success, 1u);

  // A client type without presence test always goes Global.
  ipc::shm::IpcChannel sdk("ZaduvIvo", true);
  ASSERT_TRUE(sdk.Connect(ipc::shm::IpcChannel::kReceiver));
  EXPECT_TRUE(ipc::Send(std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(20001, 4, nullptr, false))));
  EXPECT_FALSE(sdk.Recv(5000).empty());

  // Unlisted client types and a stopping bus refuse at once.
  EXPECT_FALSE(ipc::Send(std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(10012, 4, nullptr, false))));
  EXPECT_EQ(stats.count({10008, 10012, 4}), 0u);
  ipc::Uninitialize(false);
  EXPECT_FALSE(ipc::Send(std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(20001, 4, nullptr, false))));
}

TEST_F(BusTest, ReceiverFiltersCountsAndDispatches) {
  ipc::Initialize(10008);
  auto& m = ipc::IpcManager::Instance();
  std::atomic<int> first{0}, second{0};
  ASSERT_TRUE(m.handler()->Register({42, [&](ipc::IpcPacketPtr) { return ++first > 0; }}));
  EXPECT_FALSE(m.handler()->Register({42, [&](ipc::IpcPacketPtr) { return ++second > 0; }}));

  auto send = [](int to, uint64_t to_pid, bool self) {
    auto p = std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(to, 42, json::object(), self));
    p->to = 10008;
    p->to_process_id = to_pid;
    return ipc::Send(p, true);
  };
  ASSERT_TRUE(send(10008, 0, true));                                    // own packet, handled
  ASSERT_TRUE(test_util::WaitUntil([&] { return first == 1; }, 10s));
  ASSERT_TRUE(send(10008, static_cast<uint64_t>(::getpid()), true));    // addressed to this process
  ASSERT_TRUE(test_util::WaitUntil([&] { return first == 2; }, 10s));
  ASSERT_TRUE(send(10008, 1, true));                                    // another process
  ASSERT_TRUE(send(10008, 0, false));                                   // own packet, not handled
  ASSERT_TRUE(test_util::WaitUntil(
      [&] { return m.monitor()->recv_statistics().count({10008, 10008, 42}) &&
                   m.monitor()->recv_statistics().at({10008, 10008, 42}).total == 4; },
      10s));
  ipc::Uninitialize(false);
  EXPECT_EQ(first.load(), 2);
  EXPECT_EQ(second.load(), 0);
}

TEST_F(BusTest, UninitializeWaitsForRunningHandlers) {
  ipc::Initialize(10008);
  std::atomic<bool> started{false}, finished{false};
  ipc::IpcManager::Instance().handler()->Register({43, [&](ipc::IpcPacketPtr) {
    started = true;
    // Still busy when the bus begins to leave.
    while (!ipc::IpcManager::Instance().stopping()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    finished = true;
    return true;
  }});
  ASSERT_TRUE(ipc::Send(std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(10008, 43, nullptr, true)), true));
  ASSERT_TRUE(test_util::WaitUntil([&] { return started.load(); }, 10s));
  ipc::Uninitialize(false);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(ipc::IpcManager::Instance().workers().active(), 0u);
}

TEST_F(BusTest, HandlerThatThrowsOnAnotherProcesssJsonDoesNotEndTheProcess) {
  ipc::Initialize(10008);
  StartResponder();
  std::atomic<int> replies{0};
  ipc::IpcManager::Instance().handler()->Register({51, [&](ipc::IpcPacketPtr p) {
    if (p->data == json{{"ok", 5}}) ++replies;
    return true;
  }});
  // The child's handler throws on this payload, then answers the next one.
  EXPECT_TRUE(ipc::Send(std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(10011, 50, json::array({1}), false)), true));
  EXPECT_TRUE(ipc::Send(std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(10011, 50, json{{"value", 5}}, false)), true));
  EXPECT_TRUE(test_util::WaitUntil([&] { return replies == 1; }, 20s));
  ipc::Uninitialize(false);
}

TEST_F(BusTest, QueriesAnswerTimeOutOrFailAtOnce) {
  ipc::Initialize(10008);
  StartResponder();
  // An answer arrives, with the payload inside the query object.
  auto answer = ipc::IpcQuerier::Query(10011, ipc::QueryId{7}, json{{"x", 1}}, 5000).get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"state", 1}, {"echo", {{"x", 1}}}}));
  auto stop = ipc::IpcQuerier::Query(10011, ipc::QueryId{7}, ipc::QueryStopDownload{}, 5000).get();
  ASSERT_TRUE(stop);
  EXPECT_TRUE((*stop)["echo"].is_null());
  auto stop_ch = ipc::IpcQuerier::Query(10011, ipc::QueryId{7}, ipc::QueryStopDownload{2001}, 5000).get();
  ASSERT_TRUE(stop_ch);
  EXPECT_EQ((*stop_ch)["echo"], (json{{"channel_id", 2001}}));

  // No responder, or one that throws: empty after the time-out, and the answering process lives on.
  for (int id : {8, 9}) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ipc::IpcQuerier::Query(10011, ipc::QueryId{id}, nullptr, 1000).get());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 5000ms);
  }
  EXPECT_TRUE(ipc::IpcQuerier::Query(10011, ipc::QueryId{7}, 1, 5000).get());

  // A liveness-tested client that is absent: empty at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ipc::IpcQuerier::DoQuery(10001, ipc::QueryId{7}, nullptr, 10000).status, ipc::QueryStatus::kSendFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);

  ipc::Uninitialize(false);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ipc::IpcQuerier::DoQuery(10011, ipc::QueryId{7}, nullptr, 10000).status, ipc::QueryStatus::kStopping);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

// A peer's query id that is no integer or does not fit one is refused, never cut down to the id of
// another responder.
TEST_F(BusTest, QueryIdsThatDoNotFitAreRefused) {
  ipc::Initialize(10008);
  std::mutex lock;
  std::vector<json> asked;
  ASSERT_TRUE(ipc::IpcManager::Instance().responder()->Register({1, [&](const json& q) {
    std::lock_guard guard(lock);
    asked.push_back(q);
    return json{{"state", 1}};
  }}));
  const json ids[] = {
      json(4294967297LL),             // 2^32 + 1
      json(-4294967295LL),            // -(2^32) + 1
      json(18446744069414584321ULL),  // 2^64 - 2^32 + 1
      json(1.0),
      json("1"),
      json(1),  // the one real query, last
  };
  for (const json& id : ids) {
    auto packet = std::make_shared<ipc::IpcPacket>();
    packet->data = json{{"query_id", id}, {"data", {{"id", id}}}};
    packet->response_channel = "quenlix_test_no_such_reply";
    ipc::IpcManager::Instance().responder()->Respond(packet);
  }
  ASSERT_TRUE(test_util::WaitUntil([&] {
    std::lock_guard guard(lock);
    return !asked.empty();
  }, 20s));
  ipc::Uninitialize(false);  // waits for every responder that was started
  std::lock_guard guard(lock);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (json{{"id", 1}}));
}

TEST_F(BusTest, PacketFromAnotherProcessArrivesAndIsHandled) {
  ipc::Initialize(10008);
  std::atomic<int> got{0};
  ipc::IpcManager::Instance().handler()->Register({60, [&](ipc::IpcPacketPtr p) {
    if (p->from == 10011 && p->data == json{{"big", std::string(70000, 'z')}}) ++got;
    return true;
  }});
  const pid_t child = test_util::SpawnChild("bus_child", {"send", "60", json{{"big", std::string(70000, 'z')}}.dump()});
  ASSERT_GT(child, 0);
  EXPECT_EQ(test_util::WaitChild(child, 30s), 0);
  EXPECT_TRUE(test_util::WaitUntil([&] { return got == 1; }, 20s));
  ipc::Uninitialize(false);
}

// A peer forges records on the installer's channel while it runs, then sends a valid packet: the
// installer survives, makes no store for what the records name, and handles the packet before the
// peer's exit takes the packet's chunk with it.
TEST_F(BusTest, ValidPacketAfterAForgingPeersRecordsIsHandled) {
  ipc::Initialize(10008);
  std::atomic<int> stops{0}, others{0};
  ipc::IpcManager::Instance().handler()->Register({71, [&](ipc::IpcPacketPtr p) {
    (p->data == json{{"stop", 1}} ? stops : others)++;
    return true;
  }});
  const std::string read_marker = (std::filesystem::temp_directory_path() /
                                   ("quenlix-forge-read-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(read_marker);
  const pid_t peer = test_util::SpawnChild("bus_child", {"forge", "71", read_marker});
  ASSERT_GT(peer, 0);
  EXPECT_TRUE(test_util::WaitUntil([&] { return stops == 1; }, 120s));
  { std::ofstream(read_marker) << "read"; }
  EXPECT_EQ(test_util::WaitChild(peer, 120s), 0);
  std::filesystem::remove(read_marker);
  EXPECT_EQ(others.load(), 0);  // the long ones were never parsed
  for (size_t chunk_size : {size_t{16 << 20} + 1024, size_t{97 * 1024 + 1024}, size_t{150 * 97 * 1024 + 1024}}) {
    EXPECT_FALSE(std::filesystem::exists(
        platform::ObjectPath("Global\\__IPC_SHM____CHUNK_INFO__" + std::to_string(chunk_size))))
        << chunk_size;
  }
  ipc::Uninitialize(false);
}

TEST_F(BusTest, ProcessesThatLeaveTheBusCleanlyLeaveNoObjectBehind) {
  // This process stays off the bus: only the two children make objects, of every kind the bus has
  // (liveness mutexes, queues, counters, waiters, reply channels, chunk stores).
  StartResponder();
  for (const char* bytes : {"20", "5000"}) {
    const pid_t asker = test_util::SpawnChild("bus_child", {"ask", bytes});
    ASSERT_GT(asker, 0);
    EXPECT_EQ(test_util::WaitChild(asker, 60s), 0) << bytes;
  }
  std::ofstream(stop_file_).put('x');
  EXPECT_EQ(test_util::WaitChild(responder_, 30s), 0);
  responder_ = -1;
  std::vector<std::string> left;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(platform::ObjectDir(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    left.push_back(it->path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>());
}

}  // namespace
