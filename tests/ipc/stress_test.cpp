// Four writer processes and two reader processes on one channel: every message arrives exactly
// once, intact, in each writer's order; a writer killed mid-send does not stop the others; nothing is
// left behind once every process has ended. A sender that ends right after sending still delivers.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>

#include "fixtures/temp_prefix.h"
#include "ipc/child_util.h"
#include "ipc/shm/channel.h"
#include "ipc/shm/slot_queue.h"
#include "platform/prefix.h"

namespace {

using namespace std::chrono_literals;

size_t FilesIn(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it); ++it) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// The header stress_child writes in front of each message: {magic, writer, seq, size, checksum}.
bool Intact(const std::vector<uint8_t>& msg, uint32_t seq) {
  uint32_t h[5];
  if (msg.size() < sizeof h) return false;
  std::memcpy(h, msg.data(), sizeof h);
  uint32_t sum = 2166136261u;
  for (size_t i = sizeof h; i < msg.size(); ++i) sum = (sum ^ msg[i]) * 16777619u;
  return h[0] == 0x51A5C0DE && h[2] == seq && h[3] == msg.size() && h[4] == sum;
}

struct Procs {
  std::vector<pid_t> readers, writers;
};

class StressTest : public ::testing::Test {
 protected:
  // Starts the readers and waits until both are connected.
  void StartReaders(Procs& run, const std::string& name, int writers, int per_writer, int victim) {
    ASSERT_TRUE(queue_.acquire(ipc::shm::QueueObjectName(name), sizeof(ipc::shm::ChannelQueue), false));
    auto* q = static_cast<ipc::shm::ChannelQueue*>(queue_.get());
    for (int r = 0; r < 2; ++r) {
      run.readers.push_back(test_util::SpawnChild(
          "stress_child", {"reader", name, std::to_string(writers), std::to_string(per_writer), std::to_string(victim)}));
      ASSERT_GT(run.readers.back(), 0);
    }
    ASSERT_TRUE(test_util::WaitUntil([&] { return __builtin_popcount(ipc::shm::Connections(q)) == 2; }, 30s));
  }

  fixtures::TempPrefix prefix_;
  ipc::shm::SharedMemoryHandle queue_{false};
};

TEST_F(StressTest, FourWritersTwoReadersEveryMessageOnceIntactInOrder) {
  constexpr int kPerWriter = 1200;
  Procs run;
  StartReaders(run, "stress", 4, kPerWriter, -1);
  for (int w = 0; w < 4; ++w) {
    run.writers.push_back(test_util::SpawnChild(
        "stress_child", {"writer", "stress", std::to_string(w), std::to_string(kPerWriter), std::to_string(100 + w)}));
  }
  for (pid_t p : run.writers) EXPECT_EQ(test_util::WaitChild(p, 120s), 0);
  for (pid_t p : run.readers) EXPECT_EQ(test_util::WaitChild(p, 120s), 0);
  queue_.release();
  EXPECT_EQ(FilesIn(platform::ObjectDir()), 0u);
}

TEST_F(StressTest, WriterKilledMidSendDoesNotStopTheOthers) {
  constexpr int kPerWriter = 1500;
  Procs run;
  StartReaders(run, "killed", 4, kPerWriter, 3);
  ipc::shm::SharedMemoryHandle progress(false);
  ASSERT_TRUE(progress.acquire("killed_progress", 4096));
  for (int w = 0; w < 3; ++w) {
    run.writers.push_back(test_util::SpawnChild(
        "stress_child", {"writer", "killed", std::to_string(w), std::to_string(kPerWriter), std::to_string(200 + w)}));
  }
  const pid_t victim = test_util::SpawnChild("stress_child", {"writer", "killed", "3", "-1", "777"});
  ASSERT_GT(victim, 0);
  auto* sent = static_cast<uint32_t*>(progress.get());
  ASSERT_TRUE(test_util::WaitUntil([&] { return std::atomic_ref<uint32_t>(sent[3]).load() >= 300; }, 60s));
  ::kill(victim, SIGKILL);
  EXPECT_EQ(test_util::WaitChild(victim, 30s), 128 + SIGKILL);
  for (pid_t p : run.writers) EXPECT_EQ(test_util::WaitChild(p, 120s), 0);
  for (pid_t p : run.readers) EXPECT_EQ(test_util::WaitChild(p, 120s), 0);
  progress.release();
  queue_.release();
  EXPECT_EQ(FilesIn(platform::ObjectDir()), 0u);
}

// The chunk stores of these sizes exist only in the sender when it has sent: its queued messages
// must not go with it when it ends before the receiver has read them.
TEST_F(StressTest, MessagesOfASenderThatEndsRightAwayStillArrive) {
  ipc::shm::IpcChannel rx("parting", false);
  ASSERT_TRUE(rx.Connect(ipc::shm::IpcChannel::kReceiver));
  const std::vector<std::string> sizes = {"5000", "70000", "100", "70000"};
  const auto sent_file = prefix_.dir() / "sent";
  std::vector<std::string> args = {"send", "parting", sent_file.string()};
  args.insert(args.end(), sizes.begin(), sizes.end());
  const pid_t sender = test_util::SpawnChild("stress_child", args);
  ASSERT_GT(sender, 0);
  // Read once everything is queued, while the sender is on its way out.
  ASSERT_TRUE(test_util::WaitUntil([&] { return std::filesystem::exists(sent_file); }, 60s));
  for (uint32_t seq = 0; seq < sizes.size(); ++seq) {
    const auto msg = rx.Recv(5000);
    EXPECT_TRUE(Intact(msg, seq)) << "message " << seq << " of " << sizes[seq] << " bytes, " << msg.size()
                                  << " received";
  }
  EXPECT_EQ(rx.lost_messages(), 0u);
  EXPECT_EQ(test_util::WaitChild(sender, 60s), 0);
}

// A sender ends right after a large message to two receivers: one reads it at once and ends, the other
// reads it only after that. The sender's handle of the chunk store is the only one left for the second
// receiver (another process's handle is no promise), so the sender waits for it and the message arrives.
TEST_F(StressTest, AnEndingSenderWaitsForEveryReceiverNotJustAnyHandle) {
  ipc::shm::IpcChannel rx("handover", false);
  ASSERT_TRUE(rx.Connect(ipc::shm::IpcChannel::kReceiver));
  const auto connected = prefix_.dir() / "connected", sent_file = prefix_.dir() / "sent";
  const pid_t first = test_util::SpawnChild("stress_child", {"read", "handover", connected.string()});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(test_util::WaitUntil([&] { return std::filesystem::exists(connected); }, 60s));
  const pid_t sender = test_util::SpawnChild("stress_child", {"send", "handover", sent_file.string(), "70000"});
  ASSERT_GT(sender, 0);
  EXPECT_EQ(test_util::WaitChild(first, 60s), 0);
  const auto msg = rx.Recv(5000);
  EXPECT_TRUE(Intact(msg, 0)) << msg.size() << " bytes received";
  EXPECT_EQ(test_util::WaitChild(sender, 60s), 0);
}

// A receiver that never reads does not keep an ending sender forever.
TEST_F(StressTest, AnEndingSenderGivesUpOnAReceiverThatNeverReads) {
  ipc::shm::IpcChannel rx("deaf", false);
  ASSERT_TRUE(rx.Connect(ipc::shm::IpcChannel::kReceiver));
  const auto sent_file = prefix_.dir() / "sent";
  const pid_t sender = test_util::SpawnChild("stress_child", {"send", "deaf", sent_file.string(), "70000"});
  ASSERT_GT(sender, 0);
  EXPECT_EQ(test_util::WaitChild(sender, 60s), 0);
}

}  // namespace
