/*
 * Checks the packets processes exchange and the statistics kept about them. Packets are built,
 * written as compact JSON text ending in one NUL, and parsed back with defaults for absent
 * optional keys and strict type checks. Client type ids map to names, with UNKNOWN for any id not
 * listed. The StatsTest fixture installs an in-memory store globally in SetUp and clears it in
 * TearDown, so each IpcQualityMonitor's save merges its counts with what the store already holds.
 * One test uses the registry store under a temporary prefix instead, and LatencyUs is checked to
 * clamp rather than wrap.
 */
#include <gtest/gtest.h>

#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"
#include "ipc/ipc_packet.h"
#include "ipc/quality_monitor.h"

namespace {

using ipc::json;

// The built packet has exactly ten keys: response_channel is left out, to_process_id starts at 0
// and from_process_id is this process's pid. The wire text equals j.dump() plus a final NUL, with
// no spaces and keys sorted, so "data" comes first and its "a" comes before "b".
TEST(PacketTest, ConstructedPacketCarriesTenKeysAsCompactSortedTextWithNul) {
  fixtures::TempPrefix prefix;  // the packet asks the machine whether this process is elevated
  ipc::IpcPacket p(10008, 10001, 5, json{{"b", 1}, {"a", "x"}}, false);
  const json j = ipc::to_json_IpcPacket(p);
  EXPECT_EQ(j.size(), 10u);
  EXPECT_FALSE(j.contains("response_channel"));
  EXPECT_EQ(j["to_process_id"], 0);
  EXPECT_EQ(j["from_process_id"], static_cast<uint64_t>(::getpid()));
  // Only the length of unique_id is checked, not its characters.
  EXPECT_EQ(j["unique_id"].get<std::string>().size(), 36u);
  const std::string wire = ipc::PacketWireText(p);
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.back(), '\0');
  const std::string text = wire.substr(0, wire.size() - 1);
  EXPECT_EQ(text, j.dump());
  EXPECT_EQ(text.find(' '), std::string::npos);
  // rfind with start position 0 can only match at the beginning, so this is a prefix test; it
  // fixes key order and the value 10008 of "from".
  EXPECT_EQ(text.rfind("{\"data\":{\"a\":\"x\",\"b\":1},\"from\":10008,\"from_process_id\":", 0), 0u);
}

// Text that is not UTF-8 (command-line bytes, a peer's names) still makes a packet: each ill-formed
// byte goes out as U+FFFD, and nothing is thrown at the sender.
TEST(PacketTest, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  fixtures::TempPrefix prefix;
  // A lone 0xFF is never valid UTF-8, and 0xC3 is a lead byte with no continuation byte, so each
  // must be replaced.
  ipc::IpcPacket p(10008, 20001, 80001, json{{"pkgname", "com.\xFF"}, {"recommend_id", "\xC3"}}, false);
  std::string wire;
  ASSERT_NO_THROW(wire = ipc::PacketWireText(p));
  ASSERT_FALSE(wire.empty());
  const json back = json::parse(wire.substr(0, wire.size() - 1));
  // EF BF BD is the UTF-8 encoding of U+FFFD; the valid "com." before it is kept.
  EXPECT_EQ(back["data"]["pkgname"], "com.\xEF\xBF\xBD");
  EXPECT_EQ(back["data"]["recommend_id"], "\xEF\xBF\xBD");
}

TEST(PacketTest, MissingOptionalKeysTakeTheirDefaults) {
  // Passing an explicit length keeps the embedded NUL and the bytes after it in the string, so
  // ParsePacket must stop at the first NUL rather than reject the trailing bytes.
  auto p = ipc::ParsePacket(std::string("{\"data\":null,\"from\":1,\"msg_id\":2,\"to\":10008}\0trailing", 54));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->from, 1);
  EXPECT_EQ(p->msg_id, 2);
  EXPECT_EQ(p->to, 10008);
  EXPECT_TRUE(p->data.is_null());
  // Absent optional keys come back set to defaults: uac true, handle_self_ipc false, both process
  // ids 0.
  EXPECT_EQ(p->uac, std::optional<bool>(true));
  EXPECT_EQ(p->handle_self_ipc, std::optional<bool>(false));
  EXPECT_EQ(p->from_process_id, std::optional<uint64_t>(0));
  EXPECT_EQ(p->to_process_id, std::optional<uint64_t>(0));
  // send_time_us, unique_id and response_channel have no default and stay empty optionals.
  EXPECT_FALSE(p->send_time_us);
  EXPECT_FALSE(p->unique_id);
  EXPECT_FALSE(p->response_channel);
}

// Each entry fails for one reason: a required key (data, from, msg_id, to) missing, a key of the
// wrong type, a negative send_time_us, a top level that is not an object, or truncated text.
TEST(PacketTest, MissingRequiredKeysAndWrongTypesDoNotParse) {
  const char* bad[] = {
      R"({"from":1,"msg_id":2,"to":3})",                          // no data
      R"({"data":1,"msg_id":2,"to":3})",                          // no from
      R"({"data":1,"from":"1","msg_id":2,"to":3})",               // from as text
      R"({"data":1,"from":1,"msg_id":2.5,"to":3})",               // msg_id not an integer
      R"({"data":1,"from":1,"msg_id":2,"to":3,"uac":1})",         // uac not a bool
      R"({"data":1,"from":1,"msg_id":2,"to":3,"send_time_us":-1})",
      R"({"data":1,"from":1,"msg_id":2,"to":3,"unique_id":7})",
      R"([1,2,3])",
      R"({"data":)",
  };
  // Streaming the text into the failure message shows which entry parsed when it should not have.
  for (const char* text : bad) EXPECT_FALSE(ipc::ParsePacket(text)) << text;
  // Nesting deep enough to exhaust a recursive parser's stack is refused before parsing.
  std::string deep = "{\"data\":" + std::string(100000, '[') + std::string(100000, ']') +
                     ",\"from\":1,\"msg_id\":2,\"to\":3}";
  // The brackets are balanced, so only the depth of 100000 can make this text fail.
  EXPECT_FALSE(ipc::ParsePacket(deep));
}

TEST(PacketTest, ClientTypeNames) {
  // Ids without a name map to UNKNOWN, including 0, -1 and ids that lie between named ones.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "UNKNOWN"},        {10007, "UNKNOWN"},  {10012, "UNKNOWN"},      {-1, "UNKNOWN"},
      {10001, "AppStore"},   {10008, "Installer"}, {10011, "InstallerDownloader"},
      {10019, "QuenlixSetup"}, {20001, "ZaduvIvo"}, {80001, "AppletSdkAdapter"},
  };
  for (auto [id, name] : cases) EXPECT_EQ(ipc::ClientTypeName(id), name) << id;
}

// --- statistics ----------------------------------------------------------------------------------

class MemoryStore : public ipc::StatisticsStore {
 public:
  // Keeps stored values in a map inside this process; a name never written reads as std::nullopt,
  // which the monitor must treat as no earlier data.
  std::optional<std::string> Read(const std::string& n) override {
    auto it = values.find(n);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // Always reports success, so every save in these tests lands in values.
  bool Write(const std::string& n, const std::string& t) override {
    values[n] = t;
    return true;
  }
  void Delete(const std::string& n) override { values.erase(n); }
  // Public so tests can seed stored text before a monitor loads it and read the merged text after
  // a save.
  std::map<std::string, std::string> values;
};

class StatsTest : public ::testing::Test {
 protected:
  // The monitor reads and writes through the globally set store; resetting it to nullptr in
  // TearDown keeps later tests from reaching this fixture's map.
  void SetUp() override { ipc::SetStatisticsStore(store_); }
  void TearDown() override { ipc::SetStatisticsStore(nullptr); }
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
};

TEST_F(StatsTest, TwoRunsAddUpTheirSends) {
  // Each run is a new monitor that counts three successful sends and saves. The second save adds
  // to the first, so success and total both reach 3 + 3 = 6.
  for (int run = 0; run < 2; ++run) {
    ipc::IpcQualityMonitor m;
    for (int i = 0; i < 3; ++i) m.CountSend({10008, 10001, 7}, true);
    m.SaveSendStatistics();
  }
  // The stored text is a compact JSON list of [key, counters] pairs with keys sorted.
  EXPECT_EQ(store_->values["ipc_send_analysis"], R"([[{"from":10008,"msg_id":7,"to":10001},{"success":6,"total":6}]])");
}

TEST_F(StatsTest, ReceiveAveragesMergeWeightedByCount) {
  // Seeds two earlier receives of the same kind averaging 100.
  store_->values["ipc_recv_analysis"] = R"([[{"from":1,"msg_id":3,"to":2},{"avg_cost":100,"total":2}]])";
  ipc::IpcQualityMonitor m;
  m.CountRecv({1, 2, 3}, 150);
  m.CountRecv({1, 2, 3}, 250);
  // The live average covers only this run: (150 + 250) / 2 = 200.
  EXPECT_EQ(m.recv_statistics().at({1, 2, 3}).avg_cost, 200u);
  m.SaveRecvStatistics();
  // Saving weights each average by its count: (100 × 2 + 200 × 2) / 4 = 150 over a total of 4.
  EXPECT_EQ(store_->values["ipc_recv_analysis"], R"([[{"from":1,"msg_id":3,"to":2},{"avg_cost":150,"total":4}]])");
}

TEST_F(StatsTest, UnreadableStoredValuesCountAsEmpty) {
  // Each value is unreadable in its own way: not JSON, an empty list, a key missing fields with
  // empty counters, truncated text, or a pair with no counters. Each is read as nothing stored, so
  // the save writes only this run's one failed send.
  for (const char* stored : {"DEFAULT_VALUE", "[]", "[[{\"from\":1},{}]]", "{", "[[{\"from\":1,\"msg_id\":1,\"to\":1}]]"}) {
    store_->values["ipc_send_analysis"] = stored;
    ipc::IpcQualityMonitor m;
    m.CountSend({1, 1, 1}, false);
    m.SaveSendStatistics();
    EXPECT_EQ(store_->values["ipc_send_analysis"], R"([[{"from":1,"msg_id":1,"to":1},{"success":0,"total":1}]])")
        << stored;
  }
}

// A peer that sends packets of ever new (from, msg_id) kinds: the live maps and the saved values stay
// within their bound, the kinds counted first keep counting, and stored kinds merge while there is room.
TEST_F(StatsTest, KindsOfMessageAreBoundedLiveAndSaved) {
  // Seeds 300 stored receive kinds from sender 5, msg_id 0 to 299, each with one receive averaging
  // 10.
  std::string stored = "[";
  for (int i = 0; i < 300; ++i) {
    stored += (i ? "," : "") + std::string(R"([{"from":5,"msg_id":)") + std::to_string(i) +
              R"(,"to":10008},{"avg_cost":10,"total":1}])";
  }
  store_->values["ipc_recv_analysis"] = stored + "]";
  ipc::IpcQualityMonitor m;
  // These kinds are counted before the flood, so they must keep their entries once the maps are
  // full.
  m.CountRecv({10001, 10008, 1}, 100);
  m.CountSend({10008, 10001, 1}, true);
  // Adds 60000 new kinds to each map, far more than kMaxStatisticsKeys, so both maps reach their
  // bound.
  for (int i = 0; i < 60000; ++i) {
    m.CountRecv({i, 10008, i * 7}, 0);
    m.CountSend({10008, 10001, 1000 + i}, false);
  }
  // Counting an existing kind still works after the maps are full: receive total 2 with average
  // (100 + 300) / 2 = 200, and send success 2.
  m.CountRecv({10001, 10008, 1}, 300);
  m.CountSend({10008, 10001, 1}, true);
  EXPECT_EQ(m.recv_statistics().size(), ipc::kMaxStatisticsKeys);
  EXPECT_EQ(m.send_statistics().size(), ipc::kMaxStatisticsKeys);
  EXPECT_EQ(m.recv_statistics().at({10001, 10008, 1}).total, 2u);
  EXPECT_EQ(m.recv_statistics().at({10001, 10008, 1}).avg_cost, 200u);
  EXPECT_EQ(m.send_statistics().at({10008, 10001, 1}).success, 2u);
  m.SaveRecvStatistics();
  m.SaveSendStatistics();
  // The saved text, live and stored kinds together, is parsed back and must hold exactly
  // kMaxStatisticsKeys kinds, with the first kind's total of 2 kept.
  const auto saved = ipc::IpcQualityMonitor::ParseRecv(store_->values["ipc_recv_analysis"]);
  EXPECT_EQ(saved.size(), ipc::kMaxStatisticsKeys);
  EXPECT_EQ(saved.at({10001, 10008, 1}).total, 2u);
  // Bounds the saved text to under 100 bytes per kind on average.
  EXPECT_LT(store_->values["ipc_recv_analysis"].size(), 100u * ipc::kMaxStatisticsKeys);
  EXPECT_EQ(ipc::IpcQualityMonitor::ParseSend(store_->values["ipc_send_analysis"]).size(), ipc::kMaxStatisticsKeys);

  // A run with few kinds of its own takes stored kinds in while there is room.
  store_->values["ipc_recv_analysis"] = R"([[{"from":5,"msg_id":1,"to":10008},{"avg_cost":10,"total":1}]])";
  ipc::IpcQualityMonitor next;
  next.CountRecv({10001, 10008, 1}, 100);
  next.SaveRecvStatistics();
  // One live kind plus the one stored kind gives 2, since there is room for both.
  EXPECT_EQ(ipc::IpcQualityMonitor::ParseRecv(store_->values["ipc_recv_analysis"]).size(), 2u);
}

// Two runs, each counting one send and one receive, add up in the registry under
// HKEY_CURRENT_USER: success and total 2 for sends, and total 2 with average 40 for receives.
TEST(RegistryStatsTest, SavedTotalsLandInTheUsersProductKey) {
  fixtures::TempPrefix prefix;
  ipc::SetStatisticsStore(std::make_shared<ipc::RegistryStatisticsStore>());
  for (int run = 0; run < 2; ++run) {
    ipc::IpcQualityMonitor m;
    m.CountSend({10008, 10001, 7}, true);
    m.CountRecv({10001, 10008, 8}, 40);
    m.SaveSendStatistics();
    m.SaveRecvStatistics();
  }
  EXPECT_EQ(ReadRegistryString(platform::HKEY_CURRENT_USER, "SOFTWARE\\Halvern\\Quenlix", "ipc_send_analysis", ""),
            R"([[{"from":10008,"msg_id":7,"to":10001},{"success":2,"total":2}]])");
  EXPECT_EQ(ReadRegistryString(platform::HKEY_CURRENT_USER, "SOFTWARE\\Halvern\\Quenlix", "ipc_recv_analysis", ""),
            R"([[{"from":10001,"msg_id":8,"to":10008},{"avg_cost":40,"total":2}]])");
  // This test has no fixture TearDown, so it clears the global store itself.
  ipc::SetStatisticsStore(nullptr);
}

TEST(LatencyTest, ClockStepsNeverWrapTheStatistics) {
  // The difference of the two times: 1000 - 400 = 600. A send time later than the first argument,
  // or a send time of 0, gives 0 instead of a wrapped unsigned value.
  EXPECT_EQ(ipc::LatencyUs(1000, 400), 600u);
  EXPECT_EQ(ipc::LatencyUs(1000, 5000), 0u);  // sender's clock ahead, or ours stepped back
  EXPECT_EQ(ipc::LatencyUs(1000, 0), 0u);     // no send time
  // A difference near 2^62 is capped at kMaxLatencyUs.
  EXPECT_EQ(ipc::LatencyUs(uint64_t{1} << 62, 1), ipc::kMaxLatencyUs);
  ipc::IpcQualityMonitor m;
  // After 100000 receives, each at the cap, the average is still exactly the cap, so accumulating
  // maximal samples does not wrap.
  for (int i = 0; i < 100000; ++i) m.CountRecv({1, 1, 1}, ipc::kMaxLatencyUs);
  EXPECT_EQ(m.recv_statistics().at({1, 1, 1}).avg_cost, ipc::kMaxLatencyUs);
}

}  // namespace
