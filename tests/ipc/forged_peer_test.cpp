// A peer on a channel that writes records no sender of the product writes: the receiver drops each
// one at the cost of its slot (no store made, no memory of a store touched, no buffer of an announced
// size) and the real message that follows arrives.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <atomic>

#include "common/log/install_logger.h"
#include "fixtures/holders_table.h"
#include "fixtures/install_log.h"
#include "fixtures/temp_prefix.h"
#include "ipc/shm/channel.h"
#include "ipc/shm/chunk_storage.h"
#include "ipc/shm/shm_objects.h"
#include "ipc/shm/slot_queue.h"
#include "child_util.h"
#include "platform/memory_guard.h"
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

  std::string TakeLog() { return fixtures::TakeInstallLog("forged_test"); }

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

  // A queue whose head was never set up and whose head lock a live process holds: a new end does not
  // hang, and only the first one waits the full limit (one line); the others wait briefly.
  rx.queue()->constructed = 0;
  std::atomic_ref<uint32_t>(rx.queue()->head_lock).store(static_cast<uint32_t>(::getppid()));
  Within(30s, "channel ends over a held head lock", [] {
    for (int i = 0; i < 5; ++i) IpcChannel another("locked", false);
  });
  const std::string head_line = "head lock of Local\\__QU_CONN__64__8__locked held as";
  std::string head_log = TakeLog();
  EXPECT_NE(head_log.find(head_line), std::string::npos) << head_log;
  EXPECT_EQ(head_log.find(head_line), head_log.rfind(head_line)) << head_log;
  std::atomic_ref<uint32_t>(rx.queue()->head_lock).store(0);

  // A peer claims the slot the writers must take next and never writes it, again each time a writer
  // took it over: each message still arrives, the claims are given up on after the stall time-out the
  // first time only (one line), and briefly after that.
  auto claim_next = [&] {
    const uint32_t i = CommitIndex(rx.queue());
    QueueSlot& s = rx.queue()->slots[i % kSlotCount];
    const uint64_t counter = ((std::atomic_ref<uint64_t>(s.read_word).load() >> 32) + 1) & 0xFFFFFFu;
    const uint64_t epoch = std::atomic_ref<uint64_t>(rx.queue()->epoch).load() & 0xFF00000000000000ull;
    std::atomic_ref<uint64_t>(s.read_word).store(rx.receiver_id() | (counter << 32) | epoch);
  };
  for (int i = 0; i < 4; ++i) {
    claim_next();
    const std::string text = "claimed " + std::to_string(i);
    Within(30s, "a send over a claimed slot", [&] {
      ASSERT_TRUE(tx.Send(0, text.data(), text.size()));
      auto got = rx.Recv(5000);
      EXPECT_EQ(std::string(got.begin(), got.end()), text);
    });
  }
  const std::string claim_log = TakeLog();
  const std::string claim_line = "__QU_CONN__64__8__locked claimed and not written for 500 ms";
  EXPECT_NE(claim_log.find(claim_line), std::string::npos) << claim_log;
  EXPECT_EQ(claim_log.find(claim_line), claim_log.rfind(claim_line)) << claim_log;
}

// A peer sends a real large message and, before the receiver reads it, cuts the chunk store (which
// the receiver has mapped since an earlier message) short, to a page or to nothing: touching the cut
// pages would kill the receiver with SIGBUS. The message is dropped with a line, and the next one goes
// without that store and arrives.
TEST_F(ForgedPeerTest, StoreCutShortUnderTheReceiverCostsTheMessageOnly) {
  struct Case {
    off_t cut_to;
    size_t length;  // its chunk's message bytes run past the store's first page
  };
  for (const Case c : {Case{4096, 5000}, Case{0, 7000}}) {
    SCOPED_TRACE(c.cut_to);
    const std::string channel = "cut" + std::to_string(c.cut_to);
    IpcChannel rx(channel, false), tx(channel, false);
    ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
    ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
    const std::string first(c.length, 'a'), second(c.length, 'b'), next(c.length, 'c');
    ASSERT_TRUE(tx.Send(0, first.data(), first.size()));
    auto got = rx.Recv(5000);
    ASSERT_EQ(std::string(got.begin(), got.end()), first);

    ASSERT_TRUE(tx.Send(0, second.data(), second.size()));
    const fs::path store =
        platform::ObjectPath("Global\\__IPC_SHM____CHUNK_INFO__" + std::to_string(ChunkSize(c.length)));
    ASSERT_EQ(::truncate(store.c_str(), c.cut_to), 0);
    TakeLog();
    EXPECT_TRUE(rx.Recv(0).empty());
    const std::string log = TakeLog();
    EXPECT_NE(log.find("was cut to " + std::to_string(c.cut_to) + " bytes by another process"), std::string::npos)
        << log;

    ASSERT_TRUE(tx.Send(0, next.data(), next.size()));
    got = rx.Recv(5000);
    EXPECT_EQ(std::string(got.begin(), got.end()), next);
  }
}

// A peer cuts a channel's own objects to nothing under its ends: the queue, the message counter, the
// read waiter's waiting counter. What touches them fails (and says so once) instead of killing the
// process with SIGBUS; what does not need them goes on, and another channel is not affected.
TEST_F(ForgedPeerTest, ChannelObjectsCutShortUnderItsEndsFailTheirStepsOnly) {
  struct Case {
    const char* object;  // the object's name before the channel's
    bool send_ok;        // whether a send still succeeds (and the message arrives)
    const char* logged;
  };
  for (const Case c : {Case{"__IPC_SHM____QU_CONN__64__8__", false, "cut short by another process"},
                       Case{"__IPC_SHM____AC_CONN__", false, "message counter of channel"},
                       Case{"__IPC_SHM___cond_shm__waiter_cond___RD_CONN__", true, ""}}) {
    SCOPED_TRACE(c.object);
    const std::string channel = std::string("cutobj") + std::to_string(c.send_ok) + std::to_string(std::strlen(c.object));
    IpcChannel rx(channel, false), tx(channel, false);
    ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
    ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
    ASSERT_TRUE(tx.Send(0, "one", 3));
    ASSERT_EQ(rx.Recv(5000).size(), 3u);

    const fs::path file = platform::ObjectPath(std::string("Local\\") + c.object + channel);
    ASSERT_TRUE(fs::exists(file)) << file;
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    TakeLog();
    EXPECT_EQ(tx.Send(0, "two", 3), c.send_ok);
    const auto got = rx.Recv(c.send_ok ? 5000 : 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.send_ok ? "two" : "");
    const std::string log = TakeLog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;

    IpcChannel other_rx(channel + "x", false), other_tx(channel + "x", false);
    ASSERT_TRUE(other_rx.Connect(IpcChannel::kReceiver));
    ASSERT_TRUE(other_tx.Connect(IpcChannel::kSender));
    ASSERT_TRUE(other_tx.Send(0, "three", 5));
    EXPECT_EQ(other_rx.Recv(5000).size(), 5u);
  }
}

// A peer cuts the file of a mutex that a thread of this process holds. The C library links the
// mutexes a thread holds through their memory: the thread's next lock of another mutex writes into
// the cut page. In either order of that lock and the cut one's unlock, the process goes on, the cut
// mutex is refused from then on (one line), and the thread can end.
TEST_F(ForgedPeerTest, AMutexCutWhileHeldCostsThatMutexOnly) {
  for (const bool unlock_first : {true, false}) {
    SCOPED_TRACE(unlock_first ? "unlock the cut one, then lock another" : "lock another, then unlock the cut one");
    const std::string a_name = std::string("cut_held_a") + (unlock_first ? "1" : "2");
    NamedMutex a, b;
    ASSERT_TRUE(a.create(a_name));
    ASSERT_TRUE(b.create(a_name + "_other"));
    TakeLog();
    std::thread holder([&] {
      ASSERT_TRUE(a.lock());
      ASSERT_EQ(::truncate(platform::ObjectPath(a_name).c_str(), 0), 0);
      if (unlock_first) {
        EXPECT_FALSE(a.unlock());
      }
      EXPECT_TRUE(b.lock());
      EXPECT_TRUE(b.unlock());
      if (!unlock_first) {
        EXPECT_FALSE(a.unlock());
      }
      EXPECT_FALSE(a.lock());
      EXPECT_TRUE(a.lost());
    });
    holder.join();
    EXPECT_TRUE(b.lock());
    EXPECT_TRUE(b.unlock());
    const std::string log = TakeLog();
    EXPECT_NE(log.find("mutex " + a_name + " cut short by another process"), std::string::npos) << log;
    EXPECT_EQ(log.find("not locked"), std::string::npos) << log;
  }
}

// A waiter's lock cut while a waiting thread tests its predicate under it (the predicate takes a
// while): the thread goes on waiting by polling and sees its predicate come true; the process goes on.
TEST_F(ForgedPeerTest, AWaiterLockCutUnderAWaitEndsInPolling) {
  Waiter w;
  ASSERT_TRUE(w.open("cut_under_wait"));
  std::atomic<int> tests{0};
  std::atomic<bool> ready{false};
  std::atomic<int> result{-2};
  std::thread waiting([&] {
    result = w.wait_for(
        [&] {
          if (tests++ == 0) std::this_thread::sleep_for(300ms);  // holds the waiter's lock meanwhile
          return ready.load();
        },
        10000);
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::truncate(platform::ObjectPath("_waiter_lock_cut_under_wait").c_str(), 0), 0);
  std::this_thread::sleep_for(400ms);
  ready = true;
  waiting.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(w.lost());
  w.broadcast();  // nothing to wake, nothing to fault on
}

// One object of a channel's waiters cut short under a receiving thread, as the installer's receive
// loop runs it: the loss is logged once, the thread does not spin (it waits by polling), and the
// messages sent after the cut arrive.
TEST_F(ForgedPeerTest, AWaiterObjectCutUnderTheReceiverCostsNoSpinAndNoFlood) {
  const char* objects[] = {
      "_waiter_lock___RD_CONN__",         "_cond_lock__waiter_cond___RD_CONN__",
      "_cond_sem__waiter_cond___RD_CONN__", "__IPC_SHM___cond_shm__waiter_cond___RD_CONN__",
      "_waiter_lock___WT_CONN__",         "_cond_sem__waiter_cond___WT_CONN__",
      "_waiter_lock___CC_CONN__",         "_cond_lock__waiter_cond___CC_CONN__",
  };
  int n = 0;
  for (const char* object : objects) {
    SCOPED_TRACE(object);
    const std::string channel = "cutwaiter" + std::to_string(n++);
    IpcChannel rx(channel, false), tx(channel, false);
    ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
    ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
    std::atomic<bool> stop{false}, measuring{false};
    std::atomic<int> received{0};
    std::atomic<int64_t> cpu_ns{0};
    auto thread_cpu = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    std::thread receiving([&] {
      int64_t since = -1;
      while (!stop.load()) {
        if (measuring.load() && since < 0) since = thread_cpu();
        if (!rx.Recv(2000).empty()) ++received;
      }
      if (since >= 0) cpu_ns = thread_cpu() - since;
    });
    ASSERT_TRUE(tx.Send(0, "before", 6));
    for (int i = 0; i < 5000 && received.load() < 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(received.load(), 1);

    const fs::path file = platform::ObjectPath(std::string("Local\\") + object + channel);
    ASSERT_TRUE(fs::exists(file)) << file;
    TakeLog();
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    measuring = true;
    const auto cut_at = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(tx.Send(0, "after", 5));
      std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < 5000 && received.load() < 11; ++i) std::this_thread::sleep_for(1ms);
    const auto watched = std::chrono::steady_clock::now() - cut_at;
    stop = true;
    rx.InterruptRecv();
    receiving.join();
    EXPECT_EQ(received.load(), 11);
    // A spinning thread burns the whole time watched; a polling one a small part of it.
    EXPECT_LT(std::chrono::nanoseconds(cpu_ns.load()), watched / 3);
    const std::string log = TakeLog();
    size_t lines = 0;
    for (size_t at = log.find("shm:"); at != std::string::npos; at = log.find("shm:", at + 1)) ++lines;
    EXPECT_LE(lines, 2u) << log;
  }
}

// A peer cuts the chunk store of the installer's queue to nothing and grows it back (every page a
// hole), writes chunk 1's head again alone, fills /dev/shm (a small tmpfs of the child's own mount
// namespace, where touching a hole faults) and sends a slot record naming chunk 1. The receiver, which
// knows chunk 1 as written from an earlier message, loses that message with a line and receives the
// messages after it; it does not die of SIGBUS.
TEST_F(ForgedPeerTest, StoreCutToHolesOnAFullFileSystemCostsTheMessageOnly) {
  const pid_t child = test_util::SpawnChild("store_hole_child", {std::to_string(16 << 20)});
  ASSERT_GT(child, 0);
  const int code = test_util::WaitChild(child, 60s);
  if (code == 77) GTEST_SKIP() << "no mount namespace of its own for the child here";
  EXPECT_EQ(code, 0) << "the receiver ended with " << code << " (135: SIGBUS; 1: a fault under the address sanitizer)";
}

// A peer takes the holders of an object from its file while the receiver of channel "Installer" maps
// it: it cuts the file to nothing and grows it back at once (touching nothing meanwhile, so nothing
// faults), which leaves its table of holders zeroed, or writes a holder that has died in as its only
// one. The senders are processes of their own, one per message, as the installer's peers are (a
// sender in the receiver's process would ride on the receiver's own entry and never read the table).
// A zeroed table keeps its object: the receiver has it still, within one receive slice of its own it
// takes its place in a zeroed queue again, and the messages sent after that arrive. A table of dead
// holders makes the next sender replace the object: within one slice the receiver moves to the queue
// at the name, or at the message it loses to the old store opens the store at the name, and the
// messages sent after that arrive.
TEST_F(ForgedPeerTest, HoldersTakenFromTheReceiversObjectsLoseNoMessageSentAfterItsNextSlice) {
  struct Case {
    const char* what;
    std::string object;
    size_t length;     // of each message
    bool dead_holder;  // the table names a dead holder, instead of the file being cut and grown back
  };
  const std::string queue = "Global\\__IPC_SHM__" + QueueObjectName("Installer");
  const Case cases[] = {
      {"the chunk store of a 100 kB message, cut and grown back",
       "Global\\__IPC_SHM____CHUNK_INFO__" + std::to_string(ChunkSize(100000)), 100000, false},
      {"the queue, cut and grown back", queue, 40, false},
      {"the queue, a dead holder written in", queue, 40, true},
      {"the chunk store of a 100 kB message, a dead holder written in",
       "Global\\__IPC_SHM____CHUNK_INFO__" + std::to_string(ChunkSize(100000)), 100000, true},
  };
  constexpr uint64_t kSliceMs = 1000;  // the installer's is 2000
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IpcChannel rx("Installer", true);
    ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
    std::mutex lock;
    std::vector<std::string> got;
    std::atomic<int> slices{0};
    std::atomic<bool> stop{false};
    std::thread receiving([&] {
      while (!stop.load()) {
        const auto m = rx.Recv(kSliceMs);
        if (!m.empty()) {
          std::lock_guard guard(lock);
          got.emplace_back(m.begin(), m.end());
        }
        ++slices;
      }
    });
    auto post = [&](char fill) {
      const pid_t pid = test_util::SpawnChild("bus_child", {"post", "Installer", std::to_string(c.length), {fill}});
      return pid > 0 ? test_util::WaitChild(pid, 60s) : -1;
    };
    auto arrived = [&](size_t n) {
      return test_util::WaitUntil(
          [&] {
            std::lock_guard guard(lock);
            return got.size() >= n;
          },
          30s);
    };
    auto finish = [&] {
      stop = true;
      rx.InterruptRecv();
      receiving.join();
    };

    EXPECT_EQ(post('a'), 0);
    EXPECT_TRUE(arrived(1));
    const fs::path file = platform::ObjectPath(c.object);
    struct stat before {};
    if (::stat(file.c_str(), &before) != 0) {
      finish();
      FAIL() << file << " missing";
    }
    TakeLog();
    if (c.dead_holder) {
      const pid_t dead = ::fork();
      if (dead == 0) ::_exit(0);
      EXPECT_EQ(::waitpid(dead, nullptr, 0), dead);
      EXPECT_TRUE(fixtures::WriteOnlyHolder(c.object, dead));
      // Takes the object for gone and makes its own: a queue where nobody receives yet, a store
      // whose chunk the receiver looks for in the one it has.
      post('x');
      struct stat now {};
      EXPECT_TRUE(::stat(file.c_str(), &now) != 0 || now.st_ino != before.st_ino) << "the object was not replaced";
    } else {
      EXPECT_EQ(::truncate(file.c_str(), 0), 0);
      EXPECT_EQ(::truncate(file.c_str(), before.st_size), 0);
    }
    // One whole receive slice of the receiver's after that.
    const int seen = slices.load();
    EXPECT_TRUE(test_util::WaitUntil([&] { return slices.load() >= seen + 2; }, 30s));
    EXPECT_EQ(post('b'), 0);
    EXPECT_EQ(post('c'), 0);
    const bool both = arrived(3);
    finish();
    EXPECT_TRUE(both);
    const std::string log = TakeLog();
    std::lock_guard guard(lock);
    EXPECT_EQ(got.size(), 3u) << log;
    for (size_t i = 0; i < got.size() && i < 3; ++i) EXPECT_EQ(got[i], std::string(c.length, "abc"[i])) << i;
    if (c.dead_holder && c.object == queue) {
      EXPECT_NE(log.find("the receiver moved to the queue at its name"), std::string::npos) << log;
    } else if (c.dead_holder) {
      EXPECT_NE(log.find("was made anew by another process"), std::string::npos) << log;
    } else if (c.object == queue) {
      EXPECT_NE(log.find("receiver dropped from channel Installer, reconnected"), std::string::npos) << log;
    }
  }
}

// A condition's waiting counter written by a peer: a broadcast wakes no more threads than can wait,
// wakes the thread that really waits, and takes back what nobody took, so that a later wait is not
// woken for nothing (left, the spare wakes would circle between the waits and the counter for good).
TEST_F(ForgedPeerTest, ForgedWaitingCounterWakesTheRealWaiterAndNoMore) {
  NamedCondition cond;
  ASSERT_TRUE(cond.open("counted", false));
  NamedMutex outer;
  ASSERT_TRUE(outer.create("counted_outer"));
  std::atomic<int> woken{-1};
  std::thread waiter([&] {
    outer.lock();
    woken = cond.wait(outer, 60000) ? 1 : 0;
    outer.unlock();
  });
  for (int i = 0; i < 60000 && cond.waiting() != 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(cond.waiting(), 1);
  SharedMemoryHandle counter;
  ASSERT_TRUE(counter.acquire("_cond_shm_counted", sizeof(int32_t), false));
  std::atomic_ref<int32_t>(*static_cast<int32_t*>(counter.get())).store(INT32_MAX);
  cond.broadcast();
  waiter.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(cond.semaphore_count(), 0u);
  EXPECT_EQ(cond.waiting(), 0);
  outer.lock();
  EXPECT_FALSE(cond.wait(outer, 200));
  outer.unlock();
  EXPECT_EQ(cond.waiting(), 0);
}

// Descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Descriptors this process has open on chunk stores.
size_t StoreDescriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec).string().find("__CHUNK_INFO__") != std::string::npos) ++n;
  }
  return n;
}

fs::path StorePath(size_t chunk_size) {
  return platform::ObjectPath("Global\\__IPC_SHM____CHUNK_INFO__" + std::to_string(chunk_size));
}

// A peer holds far more chunk stores than a process keeps open and names each in a forged slot, under
// a descriptor limit as low as the common default allows for this test's own needs; then it cuts the
// last store named to nothing and names it again. The receiver looks at each store and keeps no more
// than its bound open (its descriptors stay within it), survives the cut, and a real message of
// 100 kB and a small one arrive after it.
TEST_F(ForgedPeerTest, APeerNamingManyStoresCannotUseUpTheReceiversDescriptors) {
  constexpr int kStores = 200;
  constexpr size_t kFirst = 2048;
  const fs::path ready = prefix_.dir() / "stores.ready";
  const pid_t keeper =
      test_util::SpawnChild("store_keeper_child", {std::to_string(kStores), std::to_string(kFirst), ready.string()});
  ASSERT_GT(keeper, 0);
  struct EndKeeper {
    pid_t pid;
    ~EndKeeper() {
      ::kill(pid, SIGKILL);
      test_util::WaitChild(pid, 10s);
    }
  } end_keeper{keeper};
  ASSERT_TRUE(test_util::WaitUntil([&] { return fs::exists(ready); }, 60s));

  IpcChannel rx("manystores", false), tx("manystores", false);
  ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
  ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
  // The channel's own objects are open once a message went through.
  ASSERT_TRUE(tx.Send(0, "first", 5));
  ASSERT_EQ(rx.Recv(5000).size(), 5u);
  const size_t descriptors_before = OpenDescriptors();
  // Room for this process's own work and the bound, not for a descriptor per store named.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  const rlimit low{descriptors_before + kMaxKeptStores + 40, old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct RestoreLimit {
    rlimit limit;
    ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old_limit};

  std::thread receiver([&] {
    TakeLog();
    uint32_t msg_id = 50000;
    size_t most = 0;
    for (int i = 0; i < kStores; ++i) {
      const size_t chunk_size = kFirst + 1024 * static_cast<size_t>(i);
      ASSERT_EQ(Push(rx.queue(), Forged(msg_id++, static_cast<int64_t>(chunk_size) - 100, true, 0)), PushResult::kOk);
      EXPECT_TRUE(rx.Recv(0).empty());
      most = std::max(most, OpenDescriptors());
    }
    EXPECT_LE(most, descriptors_before + kMaxKeptStores + 2);
    EXPECT_LE(open_storage_count(), kMaxKeptStores);
    const std::string names_log = TakeLog();
    EXPECT_NE(names_log.find("was never written"), std::string::npos) << names_log;
    EXPECT_EQ(names_log.find("error 24"), std::string::npos) << names_log;

    // The last store named is cut to nothing under the receiver, and named again.
    const size_t last = kFirst + 1024 * (kStores - 1);
    ASSERT_EQ(::truncate(StorePath(last).c_str(), 0), 0);
    ASSERT_EQ(Push(rx.queue(), Forged(msg_id++, static_cast<int64_t>(last) - 100, true, 0)), PushResult::kOk);
    EXPECT_TRUE(rx.Recv(0).empty());

    const std::string large(100 * 1000, 'L'), small = "resume";
    for (const std::string* text : {&large, &small}) {
      ASSERT_TRUE(tx.Send(0, text->data(), text->size()));
      const auto got = rx.Recv(5000);
      EXPECT_EQ(std::string(got.begin(), got.end()), *text);
    }
    EXPECT_LE(OpenDescriptors(), descriptors_before + kMaxKeptStores + 2);
  });
  receiver.join();
}

// A peer cuts a store short again and again, each time growing it back, while this process sends and
// receives large messages through it: each round of "cut, use, grow back, use" costs at most the
// messages at hand. The store is opened again at most once a second and not after a few losses (the
// messages then go in fragments); what a loss kept (descriptors, entries of the table of shared
// mappings, memory written into the lost pages, address space) is given back; and the loss is logged
// once, not once per round.
TEST_F(ForgedPeerTest, RepeatedCutsOfAStoreCostABoundedAmount) {
  struct Pattern {
    const char* what;
    off_t cut_to;
    size_t length;  // a chunk size of each pattern's own
  };
  for (const Pattern p : {Pattern{"cut to nothing", 0, 16 << 10}, Pattern{"cut past the head page", 4096, 17 << 10}}) {
    SCOPED_TRACE(p.what);
    const std::string channel = std::string("recut") + std::to_string(p.cut_to);
    IpcChannel rx(channel, false), tx(channel, false);
    ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
    ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
    std::atomic<int> arrived{0};
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
      while (!stop.load()) {
        if (rx.Recv(200).size() == p.length) ++arrived;
      }
    });
    struct Join {
      std::atomic<bool>& stop;
      IpcChannel& rx;
      std::thread& thread;
      ~Join() {
        stop = true;
        rx.InterruptRecv();
        thread.join();
      }
    } join{stop, rx, receiver};
    const std::string text(p.length, 'x');
    const fs::path store = StorePath(ChunkSize(p.length));
    ASSERT_TRUE(tx.Send(5000, text.data(), text.size()));
    ASSERT_TRUE(test_util::WaitUntil([&] { return arrived.load() == 1; }, 10s));
    const off_t full = static_cast<off_t>(fs::file_size(store));

    const uint64_t faults = platform::GuardedFaultCount();
    auto statm = [] {
      std::ifstream in("/proc/self/statm");
      uint64_t mapped = 0;
      in >> mapped;
      return mapped * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    };
    const uint64_t mapped_before = statm();
    TakeLog();
    constexpr int kRounds = 300;
    int sent = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (const off_t size : {p.cut_to, full}) {
        // The store is gone while nobody holds it (its last mapping lost and let go).
        if (::truncate(store.c_str(), size) != 0) {
          EXPECT_EQ(errno, ENOENT);
        }
        if (tx.Send(5000, text.data(), text.size())) ++sent;
      }
    }
    const uint64_t lost = platform::GuardedFaultCount() - faults;
    // Every message arrives but those whose chunk was lost on the way.
    const int expected = 1 + 2 * kRounds - static_cast<int>(lost);
    EXPECT_TRUE(test_util::WaitUntil([&] { return arrived.load() >= expected; }, 30s)) << sent << " sent";
    EXPECT_LE(lost, kMaxStoreLosses);
    EXPECT_LE(StoreDescriptors(), 1u);
    // The address space of the lost mappings, and with it the memory written into their pages, is
    // given back (kept, these rounds would keep over 150 MiB of it); what the allocator holds is not measured.
    const uint64_t mapped_after = statm();
    EXPECT_LT(mapped_after - std::min(mapped_after, mapped_before), 32u << 20);
    const std::string log = TakeLog();
    auto count = [&](const std::string& what) {
      size_t n = 0;
      for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_LE(count("chunks was cut to"), 1u) << log;
    EXPECT_LE(count("lost pages to another process"), 1u) << log;
    EXPECT_LE(count("opened again after a cut"), 1u) << log;
    EXPECT_LE(count("not opened again"), 1u) << log;
  }
}

// A sender takes a chunk, and before it writes it a peer cuts the store past its head page (the free
// list and the chunk's head stay whole in the file) and grows it back: the write fails, and the chunk
// given back goes back to the store, also when the store can be opened again only a second later.
// Every chunk of the store is free again, and none twice.
TEST_F(ForgedPeerTest, AChunkTakenBeforeACutGoesBackToTheStore) {
  for (const int cuts : {1, 2}) {
    SCOPED_TRACE(cuts);
    const size_t kLength = cuts == 1 ? 5000 : 6100;  // a store of each case's own
    const fs::path store = StorePath(ChunkSize(kLength));
    ASSERT_NE(chunk_storages(ChunkSize(kLength)), nullptr);
    const off_t full = static_cast<off_t>(fs::file_size(store));
    for (int i = 0; i < cuts; ++i) {
      StorageRef chunk = acquire_storage(kLength, 1);
      ASSERT_NE(chunk.data, nullptr);
      ASSERT_EQ(::truncate(store.c_str(), 4096), 0);
      const std::string text(kLength, 'w');
      EXPECT_FALSE(write_storage(chunk, kLength, text.data(), 1));
      ASSERT_EQ(::truncate(store.c_str(), full), 0);
      return_storage(chunk, kLength);
    }
    if (cuts > 1) std::this_thread::sleep_for(1100ms);  // the next opening of the store
    std::vector<StorageRef> taken;
    for (StorageRef r; (r = acquire_storage(kLength, 1)).data != nullptr;) taken.push_back(r);
    EXPECT_EQ(taken.size(), static_cast<size_t>(kChunkCount));
    for (const StorageRef& r : taken) return_storage(r, kLength);
  }
}

}  // namespace
