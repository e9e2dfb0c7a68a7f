// Four writer processes and two reader processes on one channel: every message arrives exactly
// once, intact, in each writer's order; a writer killed mid-send does not stop the others; nothing is
// left behind once every process has ended.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
