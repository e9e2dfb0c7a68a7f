// The broadcast queue, its chunk store and the channel ends, in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <numeric>
#include <random>
#include <thread>

#include "common/log/install_logger.h"
#include "fixtures/install_log.h"
#include "fixtures/temp_prefix.h"
#include "ipc/child_util.h"
#include "ipc/shm/channel.h"
#include "ipc/shm/chunk_storage.h"
#include "ipc/shm/shm_objects.h"
#include "ipc/shm/slot_queue.h"
#include "platform/prefix.h"

namespace {

using namespace ipc::shm;
using namespace std::chrono_literals;

// Both msg_id and the first four data bytes hold n. A negative remain marks a last fragment
// holding 64 + remain bytes, so -60 leaves the 4 bytes of n. The channel tests show the same rule:
// a 65-byte message ends with remain -63 for its single last byte.
SlotMessage Record(uint32_t n) {
  SlotMessage r{};
  r.msg_id = n;
  r.remain = -60;
  std::memcpy(r.data, &n, sizeof n);
  return r;
}

// Every test gets a fresh temporary prefix, so named objects are files under it that ObjectPath
// can find. It also gets its own installer log, truncated in SetUp.
class ShmTest : public ::testing::Test {
 protected:
  // What the channel logged since the last call: the installer's log of this test's prefix, closed,
  // read and opened again.
  std::string TakeLog() { return fixtures::TakeInstallLog("shm_test"); }

  void SetUp() override { InstallLogger::Instance().Open("shm_test", std::ios::trunc); }
  void TearDown() override { InstallLogger::Instance().Close(); }

  fixtures::TempPrefix prefix_;
};

// --- named objects of the channel ---------------------------------------------------------------

TEST_F(ShmTest, SharedMemoryHandleNamesAndSizes) {
  SharedMemoryHandle h;
  // Drains earlier log lines so that the find below sees only what acquire logged.
  TakeLog();
  EXPECT_FALSE(h.acquire("", 4));
  EXPECT_NE(TakeLog().find("]: shm: shared memory without a name not opened\n"), std::string::npos);
  // Asking for 4 bytes still maps one whole page. With true as the third argument, the object is
  // placed under the Global namespace, as the path check below shows.
  ASSERT_TRUE(h.acquire("four", 4, true));
  EXPECT_EQ(h.mapped_size(), static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_TRUE(std::filesystem::exists(platform::ObjectPath("Global\\__IPC_SHM__four")));
}

TEST_F(ShmTest, ConditionWaitTimesOutAndBroadcastWakesOnlyCountedWaiters) {
  NamedCondition cond;
  NamedMutex outer;
  ASSERT_TRUE(cond.open("c", false));
  ASSERT_TRUE(outer.create("outer"));
  // broadcast reports whether it woke anyone, so with no waiter it returns false and adds nothing
  // to the semaphore count.
  EXPECT_FALSE(cond.broadcast());  // nobody waits
  EXPECT_EQ(cond.semaphore_count(), 0u);

  ASSERT_TRUE(outer.lock());
  const auto t0 = std::chrono::steady_clock::now();
  // A wait that times out returns false after about 300 ms and takes itself off the waiter count
  // again; the 290 ms bound leaves room for timer granularity.
  EXPECT_FALSE(cond.wait(outer, 300));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
  EXPECT_EQ(cond.waiting(), 0);
  outer.unlock();

  std::atomic<bool> woke{false};
  // The thread opens its own mutex and condition under the same names, as another process would,
  // and waits with the mutex held.
  std::thread t([&] {
    NamedMutex m;
    NamedCondition c;
    ASSERT_TRUE(m.create("outer"));
    ASSERT_TRUE(c.open("c", false));
    ASSERT_TRUE(m.lock());
    woke = c.wait(m, 20000);
    m.unlock();
  });
  // Polls for up to about four seconds until the thread is counted as waiting, so the broadcast
  // below has a waiter to wake.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 4000 && cond.waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
    return cond.waiting() == 1;
  }());
  EXPECT_TRUE(cond.broadcast());
  t.join();
  EXPECT_TRUE(woke);
  // The woken waiter consumed what the broadcast posted, so nothing is left over for a later wait.
  EXPECT_EQ(cond.semaphore_count(), 0u);
}

// --- queue ----------------------------------------------------------------------------------------

class QueueTest : public ShmTest {
 protected:
  // Maps a ChannelQueue named "q" in the Local namespace and sets up its head before each queue
  // test.
  void SetUp() override {
    ASSERT_TRUE(mem_.acquire(QueueObjectName("q"), sizeof(ChannelQueue), false));
    q_ = static_cast<ChannelQueue*>(mem_.get());
    InitializeHead(q_, "test queue");
  }
  SharedMemoryHandle mem_;
  ChannelQueue* q_ = nullptr;
};

// Reads fixed offsets from the file: connection mask at 0, constructed flag at 8, commit index at
// 64, epoch at 128, then 96-byte slots from offset 192. Within a slot, conn_id is at +0, remain at
// +4, msg_id at +8, a byte at +12, data at +16, the read word at +80 and the commit word at +88.
TEST_F(QueueTest, ByteLayoutOfTheMappedFile) {
  const uint32_t r = ConnectReceiver(q_);
  // The first receiver gets the lowest mask bit, 1.
  ASSERT_EQ(r, 1u);
  SlotMessage rec = Record(0x11223344);
  rec.conn_id = 7;
  rec.remain = -3;
  ASSERT_EQ(Push(q_, rec), PushResult::kOk);
  ASSERT_EQ(Push(q_, rec), PushResult::kOk);
  // Read the file itself, as another process of the product would.
  FILE* f = std::fopen(platform::ObjectPath("Local\\__IPC_SHM____QU_CONN__64__8__q").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The read must return all 24832 bytes, so the file is at least that long.
  std::vector<uint8_t> b(24832);
  ASSERT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
  std::fclose(f);
  auto u32 = [&](size_t off) { uint32_t v; std::memcpy(&v, &b[off], 4); return v; };
  auto u64 = [&](size_t off) { uint64_t v; std::memcpy(&v, &b[off], 8); return v; };
  EXPECT_EQ(u32(0), 1u);        // connection mask
  EXPECT_EQ(b[8], 1);           // constructed
  EXPECT_EQ(u32(64), 2u);       // commit index
  EXPECT_EQ(u64(128), 0u);      // epoch word
  // Slot 1 starts at 192 + 1 × 96 = 288.
  const size_t slot1 = 192 + 96;
  EXPECT_EQ(u32(slot1 + 0), 7u);
  EXPECT_EQ(static_cast<int32_t>(u32(slot1 + 4)), -3);
  EXPECT_EQ(u32(slot1 + 8), 0x11223344u);
  EXPECT_EQ(b[slot1 + 12], 0);
  EXPECT_EQ(u32(slot1 + 16), 0x11223344u);
  EXPECT_EQ(u64(slot1 + 80) & 0xFFFFFFFFu, 1u);              // still to be read by receiver 1
  EXPECT_EQ((u64(slot1 + 80) >> 32) & 0xFFFFFFu, 1u);        // changed once
  EXPECT_EQ(u64(slot1 + 88), ~uint64_t{1});                  // index 1 committed
  // Slot 2 was never pushed, so its commit word is still zero.
  EXPECT_EQ(u64(192 + 2 * 96 + 88), 0u);                     // never written
  uint32_t cursor = 0;
  SlotMessage out;
  ASSERT_EQ(Pop(q_, r, cursor, out), PopResult::kOk);
  // After its only receiver reads it, slot 0's commit word becomes 0 + 256, which is no longer the
  // inverted index of a committed message.
  EXPECT_EQ(q_->slots[0].commit_word, 256u);  // released: index + 256
}

TEST_F(QueueTest, SilentReaderFillsTheQueueAndForcedPushesEvictIt) {
  const uint32_t slow = ConnectReceiver(q_);
  // 256 pushes fill every slot while the receiver reads nothing, so the 257th plain push returns
  // kFull.
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(Push(q_, Record(i)), PushResult::kOk) << i;
  EXPECT_EQ(Push(q_, Record(256)), PushResult::kFull);
  // With only the slow receiver, forcing drops it and then finds nobody to write for.
  EXPECT_EQ(ForcedPush(q_, Record(256)), PushResult::kNoReader);
  // The forced push removed the slow receiver's bit from the connection mask.
  EXPECT_EQ(Connections(q_) & slow, 0u);

  // A second receiver that keeps up: the forced push drops only the slow one.
  const uint32_t slow2 = ConnectReceiver(q_);
  const uint32_t fast = ConnectReceiver(q_);
  // The fast receiver starts its cursor at the commit index, so it reads only what is pushed from
  // now on.
  uint32_t fast_cursor = CommitIndex(q_);
  for (uint32_t i = 0; i < 256; ++i) {
    ASSERT_EQ(Push(q_, Record(i)), PushResult::kOk);
    SlotMessage out;
    ASSERT_EQ(Pop(q_, fast, fast_cursor, out), PopResult::kOk);
  }
  // Epoch is a uint8_t, so the expected value is cast as well and wraps like it when epoch is 255.
  const uint8_t epoch = Epoch(q_);
  std::vector<uint32_t> evicted;
  // The callback receives the mask of receivers that still had to read the overwritten slot;
  // slow2's bit must be in it.
  EXPECT_EQ(ForcedPush(q_, Record(999), [&](unsigned, uint32_t, uint32_t rem) { evicted.push_back(rem); }),
            PushResult::kOk);
  EXPECT_EQ(Epoch(q_), static_cast<uint8_t>(epoch + 1));
  EXPECT_EQ(Connections(q_), fast);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0] & slow2, slow2);
  SlotMessage out;
  ASSERT_EQ(Pop(q_, fast, fast_cursor, out), PopResult::kOk);
  // The fast receiver had read all 256 earlier messages, so its next one is the forced message
  // 999.
  EXPECT_EQ(out.msg_id, 999u);
}

TEST_F(QueueTest, SlotIsFreedOnlyAfterEveryReceiverReadIt) {
  const uint32_t a = ConnectReceiver(q_), b = ConnectReceiver(q_);
  uint32_t ca = 0, cb = 0;
  ASSERT_EQ(Push(q_, Record(5)), PushResult::kOk);
  SlotMessage out;
  ASSERT_EQ(Pop(q_, a, ca, out), PopResult::kOk);
  // After a has read, slot 0 still holds its committed word, ~0 for index 0, because b has not
  // read it yet.
  EXPECT_EQ(q_->slots[0].commit_word, ~uint64_t{0});
  EXPECT_EQ(Pop(q_, a, ca, out), PopResult::kEmpty);
  ASSERT_EQ(Pop(q_, b, cb, out), PopResult::kOk);
  // Once the last receiver reads, the slot is released as index 0 + 256.
  EXPECT_EQ(q_->slots[0].commit_word, 256u);
}

TEST_F(QueueTest, LateReceiverStartsAtTheCommitIndex) {
  const uint32_t a = ConnectReceiver(q_);
  uint32_t ca = 0;
  // 1000 messages go through the 256 slots, so the commit index runs past one full turn of the
  // slots.
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(Push(q_, Record(i)), PushResult::kOk);
    SlotMessage out;
    ASSERT_EQ(Pop(q_, a, ca, out), PopResult::kOk);
  }
  const uint32_t late = ConnectReceiver(q_);
  // A newly connected receiver starts at the commit index, 1000, and so sees nothing that was
  // written before it connected.
  uint32_t cl = CommitIndex(q_);
  EXPECT_EQ(cl, 1000u);
  SlotMessage out;
  EXPECT_EQ(Pop(q_, late, cl, out), PopResult::kEmpty);
  ASSERT_EQ(Push(q_, Record(1000)), PushResult::kOk);
  ASSERT_EQ(Pop(q_, late, cl, out), PopResult::kOk);
  EXPECT_EQ(out.msg_id, 1000u);
}

TEST_F(QueueTest, WriterWaitsForAClaimInProgressInsteadOfEvictingReaders) {
  const uint32_t r = ConnectReceiver(q_);
  // Another writer has claimed index 0 (read word set) but not yet moved the commit index.
  QueueSlot& s = q_->slots[0];
  // Change count 1 in the upper half and receiver r in the lower half: the slot looks claimed by
  // another writer.
  s.read_word = (uint64_t{1} << 32) | r;
  std::atomic<int> result{-1};
  std::thread pusher([&] { result = static_cast<int>(ForcedPush(q_, Record(2))); });
  std::this_thread::sleep_for(100ms);
  // After 100 ms the forced push has neither returned nor dropped r.
  EXPECT_EQ(result.load(), -1);  // still waiting, nobody evicted
  EXPECT_EQ(Connections(q_), r);
  // The other writer commits.
  std::atomic_ref<uint32_t>(q_->commit_index).store(1);
  // Acting as the other writer: after the commit index, the slot receives its message and then the
  // committed word ~0 for index 0.
  SlotMessage first = Record(1);
  std::memcpy(&s.msg, &first, sizeof first);
  std::atomic_ref<uint64_t>(s.commit_word).store(~uint64_t{0});
  pusher.join();
  EXPECT_EQ(result.load(), static_cast<int>(PushResult::kOk));
  EXPECT_EQ(Connections(q_), r);
  uint32_t c = 0;
  SlotMessage out;
  ASSERT_EQ(Pop(q_, r, c, out), PopResult::kOk);
  EXPECT_EQ(out.msg_id, 1u);
  ASSERT_EQ(Pop(q_, r, c, out), PopResult::kOk);
  // The waiting push then wrote index 1, so r reads 1 and then 2 in order.
  EXPECT_EQ(out.msg_id, 2u);
}

TEST_F(QueueTest, ClaimOfADeadWriterIsTakenOverAfterTheStallTimeOut) {
  const uint32_t r = ConnectReceiver(q_);
  // Looks like a claim whose writer died before committing: the read word is set and the commit
  // word never is.
  q_->slots[0].read_word = (uint64_t{1} << 32) | r;  // claimed, never committed
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Push(q_, Record(3)), PushResult::kOk);
  // Push waits at least kClaimStallTimeout and then takes the slot over, and its message is
  // delivered.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kClaimStallTimeout);
  uint32_t c = 0;
  SlotMessage out;
  ASSERT_EQ(Pop(q_, r, c, out), PopResult::kOk);
  EXPECT_EQ(out.msg_id, 3u);
}

// --- chunk store ---------------------------------------------------------------------------------

TEST_F(ShmTest, ChunkSizesAndStoreNames) {
  // A chunk holds the message plus 8 bytes, rounded up to a multiple of 1024: 1016 + 8 = 1024 fits
  // one KiB, 1017 + 8 needs 2048, and 5000 + 8 rounds to 5120.
  EXPECT_EQ(ChunkSize(1016), 1024u);
  EXPECT_EQ(ChunkSize(1017), 2048u);
  EXPECT_EQ(ChunkSize(65), 1024u);
  EXPECT_EQ(ChunkSize(5000), 5120u);
  ASSERT_NE(chunk_storages(1024), nullptr);
  EXPECT_TRUE(std::filesystem::exists(platform::ObjectPath("Global\\__IPC_SHM____CHUNK_INFO__1024")));
  // 32808 is more than 32 × 1024 = 32768, room for 32 chunks of 1024 bytes plus the free-list
  // bytes that FreeChunks reads.
  EXPECT_GE(std::filesystem::file_size(platform::ObjectPath("Global\\__IPC_SHM____CHUNK_INFO__1024")), 32808u);
}

TEST_F(ShmTest, ChunkClearedWhileAReaderHoldsItIsFreedOnce) {
  // 0b11 is the mask of the two readers that must release the chunk.
  StorageRef ref = acquire_storage(200, 0b11);
  ASSERT_NE(ref.data, nullptr);
  SlotMessage old{};
  old.storage = 1;
  // storage 1 with remain 200 - 64 and the chunk id in data describes a slot whose message lives
  // in this chunk.
  old.remain = 200 - 64;
  std::memcpy(old.data, &ref.id, 4);
  EXPECT_TRUE(clear_message(old));           // a forced push overwrote the slot
  // These releases come after clear_message has already freed the chunk and must not put it on the
  // free list again.
  recycle_storage({ref.id, 0b11, 0b01}, 200);  // readers still let go afterwards
  recycle_storage({ref.id, 0b11, 0b10}, 200);
  std::set<int32_t> ids;
  std::vector<StorageRef> taken;
  for (;;) {
    StorageRef r = acquire_storage(200, 1);
    if (r.data == nullptr) break;
    EXPECT_TRUE(ids.insert(r.id).second) << "chunk " << r.id << " handed out twice";
    taken.push_back(r);
  }
  // Taking chunks until none is left yields 32 distinct ids, so the chunk was not listed twice.
  EXPECT_EQ(ids.size(), 32u);
  for (auto& r : taken) return_storage(r.id, 200);
}

TEST_F(ShmTest, ChunkReturnsOnlyAfterBothReceiversReleaseIt) {
  StorageRef ref = acquire_storage(3000, 0b11);
  ASSERT_NE(ref.data, nullptr);
  recycle_storage({ref.id, 0b11, 0b01}, 3000);
  // Reader 0b01 released it, but reader 0b10 still holds it.
  EXPECT_TRUE(storage_held_by(ref.id, 3000, 0b10));
  // The receiver that left before reading (not in the mask at receive) does not keep it.
  recycle_storage({ref.id, 0b10, 0b10}, 3000);
  EXPECT_FALSE(storage_held_by(ref.id, 3000, 0b10));
  int count = 0;
  std::vector<int32_t> ids;
  for (StorageRef r; (r = acquire_storage(3000, 1)).data != nullptr;) {
    ids.push_back(r.id);
    ++count;
  }
  // All 32 chunks of the store can be taken, so the released chunk returned exactly once.
  EXPECT_EQ(count, 32);
  for (int32_t id : ids) return_storage(id, 3000);
}

TEST_F(ShmTest, UndersizedStoreOrQueueFailsCleanly) {
  // Objects squatting on the names with too few bytes.
  platform::SharedObjectFile squat_store, squat_queue;
  // Both objects take the names first with only 4096 bytes, less than the store and the queue
  // need.
  ASSERT_EQ(squat_store.Open("Global\\__IPC_SHM____CHUNK_INFO__2048", 4096, platform::SharedObjectFile::Mode::kCreateOrOpen),
            platform::SharedObjectFile::Status::kOk);
  ASSERT_EQ(squat_queue.Open("Local\\__IPC_SHM____QU_CONN__64__8__small", 4096, platform::SharedObjectFile::Mode::kCreateOrOpen),
            platform::SharedObjectFile::Status::kOk);
  // 1500 + 8 needs a 2048-byte chunk, and that store is too small, so no chunk is given out.
  EXPECT_EQ(acquire_storage(1500, 1).data, nullptr);
  IpcChannel ch("small", false);
  // A queue smaller than ChannelQueue is not used, so connecting and sending both fail, and the
  // log names both objects.
  EXPECT_FALSE(ch.has_queue());
  EXPECT_FALSE(ch.Connect(IpcChannel::kReceiver));
  const char msg[] = "x";
  EXPECT_FALSE(ch.Send(0, msg, 1));
  const std::string log = TakeLog();
  EXPECT_NE(log.find("shm: store of 2048-byte chunks is smaller than it must be; not used"), std::string::npos)
      << log;
  EXPECT_NE(log.find("shm: queue of channel small is 4096 bytes, below the"), std::string::npos) << log;
}

// --- channel -------------------------------------------------------------------------------------

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  // Deterministic bytes from the seed let the reader thread rebuild the expected message without
  // sharing the sender's buffer.
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST_F(ShmTest, MessagesOfEverySizeArriveByteExactWithAndWithoutChunks) {
  // The sizes straddle the 64-byte slot (63, 64, 65) and the chunk classes. 70000 bytes would need
  // about 1094 slots, more than the 256 a queue has, so the reader must run at the same time as
  // the sender.
  const size_t sizes[] = {1, 63, 64, 65, 200, 1017, 5000, 70000};
  for (bool chunks_taken : {false, true}) {
    SCOPED_TRACE(chunks_taken ? "all chunks taken" : "chunks free");
    IpcChannel rx("sizes", false), tx("sizes", false);
    ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
    ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
    std::vector<std::pair<size_t, int32_t>> held;
    if (chunks_taken) {
      for (size_t n : sizes) {
        // Takes every free chunk of each size's class, so Send has to fall back to slots only.
        for (StorageRef r; (r = acquire_storage(n, 1)).data != nullptr;) held.emplace_back(n, r.id);
      }
    }
    std::thread reader([&] {
      for (size_t n : sizes) {
        auto got = rx.Recv(20000);
        EXPECT_EQ(got, Pattern(n, static_cast<uint32_t>(n))) << n;
      }
    });
    for (size_t n : sizes) {
      auto msg = Pattern(n, static_cast<uint32_t>(n));
      ASSERT_TRUE(tx.Send(20000, msg.data(), msg.size())) << n;
    }
    reader.join();
    for (auto [n, id] : held) return_storage(id, n);
  }
}

TEST_F(ShmTest, SlotAccountingOfFragmentsAndChunks) {
  IpcChannel rx("acct", false), tx("acct", false);
  ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
  ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
  ChannelQueue* q = rx.queue();
  auto m64 = Pattern(64, 1);
  ASSERT_TRUE(tx.Send(0, m64.data(), 64));
  // 64 bytes fit one slot exactly, with remain 0.
  EXPECT_EQ(CommitIndex(q), 1u);
  EXPECT_EQ(q->slots[0].msg.remain, 0);
  EXPECT_EQ(rx.Recv(1000), m64);

  auto m200 = Pattern(200, 2);
  ASSERT_TRUE(tx.Send(0, m200.data(), 200));
  EXPECT_EQ(CommitIndex(q), 2u);
  // 200 bytes go into a chunk: one slot with storage 1 and remain 200 - 64 = 136.
  EXPECT_EQ(q->slots[1].msg.remain, 136);
  EXPECT_EQ(q->slots[1].msg.storage, 1);
  EXPECT_EQ(rx.Recv(1000), m200);

  std::vector<std::pair<size_t, int32_t>> held;
  // ChunkSize(65) is 1024, so taking these leaves no chunk for 65 bytes.
  for (StorageRef r; (r = acquire_storage(65, 1)).data != nullptr;) held.emplace_back(65, r.id);
  auto m65 = Pattern(65, 3);
  ASSERT_TRUE(tx.Send(0, m65.data(), 65));
  // Without a chunk, 65 bytes take two slots: remain 1 (one byte beyond the first slot), then -63
  // (64 - 63 = 1 byte in the last). The commit index goes from 2 to 4.
  EXPECT_EQ(CommitIndex(q), 4u);
  EXPECT_EQ(q->slots[2].msg.remain, 1);
  EXPECT_EQ(q->slots[3].msg.remain, -63);
  EXPECT_EQ(rx.Recv(1000), m65);
  for (auto [n, id] : held) return_storage(id, n);
}

TEST_F(ShmTest, ChannelEdgeCases) {
  IpcChannel tx("edge", false);
  ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
  const char hello[] = "hello";
  TakeLog();
  // With no receiver connected the send fails, and the log says why.
  EXPECT_FALSE(tx.Send(0, hello, 5));
  EXPECT_NE(TakeLog().find("]: shm: message not sent: channel edge has no receiver\n"), std::string::npos);

  // A receiver that connects after a message was written does not see it.
  IpcChannel early("edge", false);
  ASSERT_TRUE(early.Connect(IpcChannel::kReceiver));
  ASSERT_TRUE(tx.Send(0, hello, 5));
  IpcChannel late("edge", false);
  ASSERT_TRUE(late.Connect(IpcChannel::kReceiver));
  // Recv(0) returns at once, with nothing for the late receiver.
  EXPECT_EQ(late.Recv(0).size(), 0u);
  EXPECT_EQ(early.Recv(0).size(), 5u);

  // Own messages are skipped.
  ASSERT_TRUE(late.Send(0, hello, 5));
  EXPECT_TRUE(late.Recv(0).empty());
  EXPECT_EQ(early.Recv(0).size(), 5u);

  // Every channel object has its own connection id, from one counter for both namespaces.
  IpcChannel g("ids", true), l("ids", false);
  EXPECT_NE(g.connection_id(), l.connection_id());

  // 32 receivers at most.
  std::vector<std::unique_ptr<IpcChannel>> many;
  // early and late are already connected, so 30 more make 32 and the 33rd is refused.
  int connected = 2;
  while (connected < 32) {
    many.push_back(std::make_unique<IpcChannel>("edge", false));
    ASSERT_TRUE(many.back()->Connect(IpcChannel::kReceiver));
    ++connected;
  }
  IpcChannel extra("edge", false);
  EXPECT_FALSE(extra.Connect(IpcChannel::kReceiver));

  // An empty receive with a time-out returns after it.
  const auto t0 = std::chrono::steady_clock::now();
  // The wait lasts at least the timeout even though nothing arrives.
  EXPECT_TRUE(early.Recv(300).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
}

TEST_F(ShmTest, AnnouncedSizeAboveTheLimitIsRefused) {
  IpcChannel rx("big", false);
  ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
  SlotMessage rec{};
  // A conn_id that belongs to no channel here, so the message is not skipped as the receiver's
  // own.
  rec.conn_id = 0xFFFFFFFF;
  // 0x7FFFFFF0 + 64 = 2147483696 bytes, the figure the log reports, which is above the limit.
  rec.remain = 0x7FFFFFF0;  // claims a 2 GiB message
  rec.msg_id = 1;
  ASSERT_EQ(Push(rx.queue(), rec), PushResult::kOk);
  SlotMessage tail = rec;
  tail.remain = -10;
  tail.msg_id = 2;
  ASSERT_EQ(Push(rx.queue(), tail), PushResult::kOk);
  TakeLog();
  auto got = rx.Recv(0);
  const std::string err = TakeLog();
  // The tail's remain of -10 carries 64 - 10 = 54 bytes and arrives as a message of its own.
  EXPECT_EQ(got.size(), 54u);  // the huge one is dropped, the next one arrives
  EXPECT_NE(err.find("announces a message of 2147483696 bytes; dropped"), std::string::npos) << err;
  IpcChannel tx("big", false);
  ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
  std::vector<uint8_t> too_big(kMaxMessageSize + 1);
  // One byte over kMaxMessageSize is refused by the sender.
  EXPECT_FALSE(tx.Send(0, too_big.data(), too_big.size()));
}

TEST_F(ShmTest, SlotNamingAChunkThatNowHoldsAnotherMessageIsDropped) {
  IpcChannel rx("stale", false);
  ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
  // The chunk was given to message 2 of connection 9; the slot still names it for message 1 of 8.
  StorageRef chunk = acquire_storage(300, rx.receiver_id());
  ASSERT_NE(chunk.data, nullptr);
  std::memset(chunk.data, 'n', 300);
  *storage_tag(chunk.data) = ChunkTag(9, 2);
  SlotMessage rec{};
  rec.conn_id = 8;
  rec.msg_id = 1;
  rec.storage = 1;
  rec.remain = 300 - 64;
  std::memcpy(rec.data, &chunk.id, 4);
  ASSERT_EQ(Push(rx.queue(), rec), PushResult::kOk);
  rec.conn_id = 9;
  rec.msg_id = 2;
  ASSERT_EQ(Push(rx.queue(), rec), PushResult::kOk);
  TakeLog();
  // The first slot's mismatch counts one lost message. The second slot matches the tag and
  // delivers the 300 bytes.
  auto got = rx.Recv(0);
  EXPECT_NE(TakeLog().find("of channel stale holds another message; message lost"), std::string::npos);
  EXPECT_EQ(got, std::vector<uint8_t>(300, 'n'));  // the chunk's own message still arrives, once
  EXPECT_EQ(rx.lost_messages(), 1u);
  // The chunk is not delivered a second time.
  EXPECT_TRUE(rx.Recv(0).empty());
}

TEST_F(ShmTest, PartlyReceivedMessagesAreBoundedPerThread) {
  IpcChannel rx("cache", false);
  ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
  // First fragments of 40 messages that each claim 8 MiB and never go on.
  std::thread reader([&] {
    for (uint32_t id = 0; id < 40; ++id) {
      SlotMessage rec{};
      rec.conn_id = 0xFFFFFFFF;
      rec.msg_id = id;
      // Each first fragment announces 8 MiB, 320 MiB across the 40, yet the cache stays within
      // kMaxRecvCacheBytes.
      rec.remain = (8 << 20) - 64;
      ASSERT_EQ(Push(rx.queue(), rec), PushResult::kOk);
      EXPECT_TRUE(rx.Recv(0).empty());
      EXPECT_LE(ThreadRecvCacheBytes(), kMaxRecvCacheBytes);
    }
    // Something was cached, so the bound comes from limiting the cache, not from caching nothing.
    EXPECT_GT(ThreadRecvCacheBytes(), 0u);
  });
  reader.join();
}

TEST_F(ShmTest, ConnectionIdsComeFromTheOneGlobalCounter) {
  IpcChannel local("ids_first", false);
  // Elevated or not, every process counts on the Global counter, so no two channel objects share an id.
  EXPECT_TRUE(std::filesystem::exists(platform::ObjectPath("Global\\__IPC_SHM____CA_CONN__")));
  EXPECT_FALSE(std::filesystem::exists(platform::ObjectPath("Local\\__IPC_SHM____CA_CONN__")));
  IpcChannel global("ids_first", true);
  // The Global channel takes the next number after the Local one, from the same counter.
  EXPECT_EQ(global.connection_id(), local.connection_id() + 1);
}

TEST_F(ShmTest, AbandonedChannelMutexIsReportedAndTakenOver) {
  NamedMutex m;
  ASSERT_TRUE(m.create("Local\\_cond_lock_abandoned"));
  SharedMemoryHandle flags(false);
  ASSERT_TRUE(flags.acquire("flags", 4096));
  // The child gets the flags memory and the mutex name, and ends while still holding the mutex, as
  // the log line checked below reports.
  const pid_t child = test_util::SpawnChild(
      "../platform/named_objects_child", {"mutex", "Local\\__IPC_SHM__flags", "Local\\_cond_lock_abandoned"});
  ASSERT_GT(child, 0);
  ASSERT_EQ(test_util::WaitChild(child, 20s), 0);
  TakeLog();
  // Locking still succeeds: the abandoned mutex is taken over and the abandonment is logged.
  EXPECT_TRUE(m.lock());
  EXPECT_NE(TakeLog().find("mutex Local\\_cond_lock_abandoned abandoned by a process that ended holding it"),
            std::string::npos);
  EXPECT_TRUE(m.unlock());
}

TEST_F(ShmTest, EvictedReceiverReconnectsAndLogsTheLoss) {
  IpcChannel slow("evict", false), fast("evict", false), tx("evict", false);
  ASSERT_TRUE(slow.Connect(IpcChannel::kReceiver));
  ASSERT_TRUE(fast.Connect(IpcChannel::kReceiver));
  ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
  TakeLog();
  // slow never reads, so once its 256 unread slots are full a forced push drops it and the log
  // records the loss.
  for (uint32_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(tx.Send(0, &i, sizeof i));
    auto got = fast.Recv(0);
    ASSERT_EQ(got.size(), 4u);
  }
  const std::string pushed = TakeLog();
  EXPECT_NE(pushed.find("shm: queue of channel evict full; message "), std::string::npos) << pushed;
  EXPECT_NE(pushed.find("of channel evict dropped: they had not read the overwritten slot"), std::string::npos);
  EXPECT_EQ(Connections(slow.queue()) & slow.receiver_id(), 0u);
  // slow's next receive finds it has been dropped, reconnects, counts the lost messages and
  // returns nothing.
  EXPECT_TRUE(slow.Recv(0).empty());  // what it missed is gone
  EXPECT_NE(TakeLog().find("shm: receiver dropped from channel evict, reconnected"), std::string::npos);
  EXPECT_EQ(slow.reconnects(), 1u);
  EXPECT_GT(slow.lost_messages(), 0u);
  // It hears new messages again.
  const uint32_t v = 12345;
  ASSERT_TRUE(tx.Send(0, &v, sizeof v));
  auto got = slow.Recv(1000);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::memcmp(got.data(), &v, 4), 0);
}

// Length of the free list of a store, read without taking anything from it.
int FreeChunks(size_t length) {
  // The byte at offset 32 is the first free id, and store[id] is the next one. The walk ends at an
  // id of kChunkCount or more, and the n bound stops it if the list loops.
  auto* store = static_cast<uint8_t*>(chunk_storages(ChunkSize(length)));
  int n = 0;
  for (uint8_t id = store[32]; id < kChunkCount && n <= kChunkCount; id = store[id]) ++n;
  return n;
}

TEST_F(ShmTest, SenderWaitingForRoomFailsWhenTheChannelQuitsAndReturnsItsChunk) {
  IpcChannel rx("quit", false), tx("quit", false);
  ASSERT_TRUE(rx.Connect(IpcChannel::kReceiver));
  ASSERT_TRUE(tx.Connect(IpcChannel::kSender));
  // rx never reads, so these 256 sends fill every slot.
  for (uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(tx.Send(0, &i, sizeof i));
  return_storage(acquire_storage(200, 1).id, 200);  // the store's free list is prepared
  ASSERT_EQ(FreeChunks(200), 32);
  std::atomic<int> result{-1};
  std::thread t([&] {
    const auto msg = Pattern(200, 9);  // goes into a chunk, then waits for a free slot
    result = tx.Send(60000, msg.data(), msg.size()) ? 1 : 0;
  });
  ASSERT_TRUE([&] {
    // The sender has taken a chunk, 32 free becomes 31, and is now waiting for a free slot.
    for (int i = 0; i < 5000 && FreeChunks(200) == 32; ++i) std::this_thread::sleep_for(1ms);
    return FreeChunks(200) == 31;
  }());
  EXPECT_EQ(result.load(), -1);
  tx.Disconnect();  // sets the quit flags and wakes the sender
  t.join();
  // Disconnect wakes the waiting sender. The send fails and its chunk goes back to the store.
  EXPECT_EQ(result.load(), 0);  // a quit is a failed send
  EXPECT_EQ(FreeChunks(200), 32);  // and its chunk is back in the store
}

}  // namespace
