// A peer on a channel that writes records no sender of the product writes: the receiver drops each
// one at the cost of its slot (no store made, no memory of a store touched, no buffer of an announced
// size) and the real message that follows arrives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "common/log/install_logger.h"
#include "fixtures/temp_prefix.h"
#include "ipc/shm/channel.h"
#include "ipc/shm/chunk_storage.h"
#include "ipc/shm/shm_objects.h"
#include "ipc/shm/slot_queue.h"
#include "platform/prefix.h"

namespace {

using namespace ipc::shm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kForgerConn = 0xFFFFFF00u;

// Bytes of memory the objects of the prefix hold (what a small /dev/shm runs out of).
uint64_t ObjectMemory() {
  uint64_t total = 0;
  const fs::path global = platform::ObjectPath("Global\\x").parent_path();
  const fs::path local = platform::ObjectPath("Local\\x").parent_path();
  for (const fs::path& dir : {global, local}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

bool StoreExists(size_t chunk_size) {
  return fs::exists(platform::ObjectPath("Global\\__IPC_SHM____CHUNK_INFO__" + std::to_string(chunk_size)));
}

SlotMessage Forged(uint32_t msg_id, int64_t size, bool storage, int32_t chunk_id = 0) {
  SlotMessage r{};
  r.conn_id = kForgerConn;
  r.msg_id = msg_id;
  r.remain = static_cast<int32_t>(size - 64);
  r.storage = storage ? 1 : 0;
  if (storage) {
    std::memcpy(r.data, &chunk_id, sizeof chunk_id);
  } else {
    std::memset(r.data, 'f', sizeof r.data);
  }
  return r;
}

class ForgedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallLogger::Instance().Open("forged_test", std::ios::trunc); }
  void TearDown() override { InstallLogger::Instance().Close(); }

  std::string TakeLog() {
    InstallLogger& log = InstallLogger::Instance();
    const std::string path = log.host_path();
    log.Close();
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    log.Open("forged_test", std::ios::trunc);
    return text.str();
  }

  fixtures::TempPrefix prefix_;
};

struct ForgedCase {
  const char* name;
  // Makes what the forger needs besides its records (stores of its own); may be empty.
  std::function<void(std::vector<platform::SharedObjectFile>&)> setup;
  std::vector<SlotMessage> records;
  const char* logged;  // a line the receiver writes for the first record
};

// A store made by the forger itself with the exact size of a real one, but nothing in it.
auto ForgerStore(size_t chunk_size) {
  return [chunk_size](std::vector<platform::SharedObjectFile>& keep) {
    keep.emplace_back();
    ASSERT_EQ(keep.back().Open("Global\\__IPC_SHM____CHUNK_INFO__" + std::to_string(chunk_size),
                               ChunkStoreSize(chunk_size), platform::SharedObjectFile::Mode::kCreateOrOpen),
              platform::SharedObjectFile::Status::kOk);
  };
}

TEST_F(ForgedPeerTest, EachForgedRecordCostsItsSlotAndTheNextRealMessageArrives) {
  constexpr int64_t k16M = 16 << 20;
  std::vector<SlotMessage> many_first_fragments;
  for (uint32_t i = 0; i < 200; ++i) many_first_fragments.push_back(Forged(1000 + i, k16M, false));
  std::vector<SlotMessage> many_store_sizes;
  for (uint32_t i = 0; i < 150; ++i) many_store_sizes.push_back(Forged(2000 + i, 65 + 1024 * (i + 1) * 97, true, 31));

  const std::vector<ForgedCase> cases = {
      {"chunk of 16 MiB in a store nobody made", {}, {Forged(1, k16M, true, 31)}, "no sender made its store"},
      {"chunks of 150 sizes in stores nobody made", {}, many_store_sizes, "no sender made its store"},
      {"chunk above the largest message", {}, {Forged(2, k16M + 1, true, 0)}, "announces a message of 16777217"},
      {"chunk of a message that fits a slot", {}, {Forged(3, 40, true, 0)}, "no sender puts such a message"},
      {"chunk id past the store", {}, {Forged(4, 300, true, 32)}, "out of range"},
      {"negative chunk id", {}, {Forged(5, 300, true, -7)}, "out of range"},
      {"unwritten chunk of a store the forger made", ForgerStore(ChunkSize(8 << 20)),
       {Forged(6, 8 << 20, true, 5)}, "was never written"},
      {"store the forger made larger than such a store", [](auto& keep) {
         keep.emplace_back();
         ASSERT_EQ(keep.back().Open("Global\\__IPC_SHM____CHUNK_INFO__3072", 64u << 20,
                                    platform::SharedObjectFile::Mode::kCreateOrOpen),
                   platform::SharedObjectFile::Status::kOk);
       },
       {Forged(7, 3000, true, 1)}, "more than such a store has"},
      {"first fragments announcing 16 MiB", {}, many_first_fragments, ""},
      {"fragment with a negative size", {}, {Forged(8, -5, false)}, "announces a message of -5"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::SharedObjectFile> forger_objects;
    if (c.setup) c.setup(forger_objects);
    IpcChannel rx("forged", false), tx("forged", false);
    ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
    ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
    const std::string real(300, 'r');  // travels in a chunk of 1024 bytes

    std::thread receiver([&] {
      const uint64_t memory_before = ObjectMemory();
      TakeLog();
      for (const SlotMessage& r : c.records) {
        ASSERT_EQ(Push(rx.queue(), r), PushResult::kOk);
        rx.Recv(0);  // nothing to hand out
        EXPECT_LE(ThreadRecvCacheBytes(), 64u * 1024 * 1024);
      }
      EXPECT_NE(TakeLog().find(c.logged), std::string::npos);
      // Nothing kept for a message that never comes beyond the bytes that came.
      EXPECT_LE(ThreadRecvCacheBytes(), c.records.size() * 1024);
      EXPECT_LE(ObjectMemory(), memory_before + 64 * 1024);

      ASSERT_TRUE(tx.Send(0, real.data(), real.size()));
      auto got = rx.Recv(5000);
      EXPECT_EQ(std::string(got.begin(), got.end()), real);
      // No store was made for what a record names, unless the forger made it.
      if (!c.setup) {
        for (const auto& r : c.records) {
          const int64_t n = 64 + static_cast<int64_t>(r.remain);
          if (r.storage != 0 && n > 64 && ChunkSize(static_cast<size_t>(n)) != ChunkSize(real.size())) {
            EXPECT_FALSE(StoreExists(ChunkSize(static_cast<size_t>(n)))) << n;
          }
        }
      }
    });
    receiver.join();
  }
}

// The fragments of a real message with a forged record of the same message id in between: the
// forged one does not follow the fragments received (another sender, or a remain out of sequence),
// so it is dropped and the message arrives as sent.
TEST_F(ForgedPeerTest, ForeignFragmentsDoNotEnterAMessageBeingReassembled) {
  IpcChannel rx("reassemble", false);
  ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
  const uint32_t real_conn = 77, id = 9;
  std::string text(150, 'm');  // fragments with remain 86, 22, -42
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  auto fragment = [&](size_t j, uint32_t conn, int32_t remain, char fill) {
    SlotMessage r{};
    r.conn_id = conn;
    r.msg_id = id;
    r.remain = remain;
    if (fill == 0) {
      std::memcpy(r.data, text.data() + 64 * j, std::min<size_t>(64, text.size() - 64 * j));
    } else {
      std::memset(r.data, fill, sizeof r.data);
    }
    return r;
  };
  const std::vector<SlotMessage> records = {
      fragment(0, real_conn, 86, 0),
      fragment(1, kForgerConn, 22, 'X'),  // another sender
      fragment(1, real_conn, 86, 'Y'),    // remain out of sequence
      fragment(1, real_conn, -42, 'Z'),   // skips ahead to a last fragment
      fragment(1, real_conn, 22, 0),
      fragment(2, real_conn, -42, 0),
  };
  for (const auto& r : records) ASSERT_EQ(Push(rx.queue(), r), PushResult::kOk);
  TakeLog();
  auto got = rx.Recv(1000);
  EXPECT_EQ(std::string(got.begin(), got.end()), text);
  EXPECT_NE(TakeLog().find("does not follow the 64 bytes received; dropped"), std::string::npos);
  EXPECT_TRUE(rx.Recv(0).empty());
}

// A real message in fragments given up half-way (a peer's first fragments crowded it out): what still
// comes of it is dropped, not handed out as a message of its own, and the next message arrives.
TEST_F(ForgedPeerTest, TailOfAMessageGivenUpIsNotHandedOut) {
  IpcChannel rx("tail", false);
  ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
  std::thread receiver([&] {
    auto push = [&](const SlotMessage& r) {
      ASSERT_EQ(Push(rx.queue(), r), PushResult::kOk);
      EXPECT_TRUE(rx.Recv(0).empty());
    };
    SlotMessage real = Forged(9, 150, false);  // fragments with remain 86, 22, -42
    real.conn_id = 77;
    push(real);
    // More partly received messages than a thread looks after, all far from message 9.
    for (uint32_t i = 0; i < 1100; ++i) push(Forged(100000 + i, 1 << 20, false));
    real.remain = 22;
    push(real);
    real.remain = -42;
    push(real);
    const char next[] = "next";
    SlotMessage small{};
    small.conn_id = 77;
    small.msg_id = 10;
    small.remain = static_cast<int32_t>(sizeof next) - 64;
    std::memcpy(small.data, next, sizeof next);
    ASSERT_EQ(Push(rx.queue(), small), PushResult::kOk);
    auto got = rx.Recv(1000);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(next, sizeof next));
  });
  receiver.join();
}

// Runs `step` on a thread of its own and waits for it; a step that hangs fails the test and ends the
// process (its thread cannot be joined).
void Within(std::chrono::seconds limit, const char* what, std::function<void()> step) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, step = std::move(step)] {
    step();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not end within " << limit.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// Lock words a peer holds for good (a value that names no process): the receiver and the sender wait
// for them a bounded time, once, and go on; nothing hangs.
TEST_F(ForgedPeerTest, LocksAPeerHoldsForGoodAreWaitedForABoundedTime) {
  IpcChannel rx("locked", false), tx("locked", false);
  ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
  ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
  auto* store = static_cast<uint8_t*>(chunk_storages(1024));
  ASSERT_NE(store, nullptr);
  std::atomic_ref<uint32_t> store_lock(*reinterpret_cast<uint32_t*>(store + 36));
  TakeLog();
  for (int i = 0; i < 3; ++i) {
    const std::string text(300, static_cast<char>('a' + i));
    Within(30s, "a send and a receive over a locked store", [&] {
      ASSERT_TRUE(tx.Send(0, text.data(), text.size()));
      store_lock.store(1);  // taken after the chunk: its return to the free list must wait
      auto got = rx.Recv(5000);
      EXPECT_EQ(std::string(got.begin(), got.end()), text);
    });
  }
  const std::string log = TakeLog();
  const std::string line = "lock of a chunk store held as 0x1 for 500 ms; chunk step skipped";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));
  store_lock.store(0);

  // A queue whose head was never set up and whose head lock is held: a new end does not hang.
  rx.queue()->constructed = 0;
  std::atomic_ref<uint32_t>(rx.queue()->head_lock).store(1);
  Within(30s, "a channel end over a held head lock", [] { IpcChannel another("locked", false); });
  std::atomic_ref<uint32_t>(rx.queue()->head_lock).store(0);
}

// A condition's waiting counter written by a peer: a broadcast wakes no more threads than can wait,
// so the semaphore is not left signalled for every later wait.
TEST_F(ForgedPeerTest, ForgedWaitingCounterWakesABoundedNumber) {
  NamedCondition cond;
  ASSERT_TRUE(cond.open("counted", false));
  SharedMemoryHandle counter;
  ASSERT_TRUE(counter.acquire("_cond_shm_counted", sizeof(int32_t), false));
  std::atomic_ref<int32_t>(*static_cast<int32_t*>(counter.get())).store(INT32_MAX);
  cond.broadcast();
  EXPECT_LE(cond.semaphore_count(), 1024u);
  EXPECT_GT(cond.semaphore_count(), 0u);
  EXPECT_EQ(cond.waiting(), 0);
}

}  // namespace
