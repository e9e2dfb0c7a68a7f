#include "ipc/shm/chunk_storage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/log/install_logger.h"
#include "ipc/shm/shm_objects.h"

namespace ipc::shm {
namespace {

struct ChunkInfoHead {
  uint8_t next[kChunkCount];
  uint8_t cursor;
  uint8_t prepared;
  uint8_t reserved[2];
  uint32_t lock;
};
static_assert(sizeof(ChunkInfoHead) == kChunkStoreHead);

// The log lines of one chunk size, shared by the mappings of its store that follow one another: each
// kind is written once per process.
struct StoreLog {
  std::atomic<bool> cut{false};
  std::atomic<bool> reopened{false};
  std::atomic<bool> given_up{false};
  std::atomic<bool> made_anew{false};
};

// A store this process has mapped, and for each chunk the bytes from its start known to be stored
// memory (no hole). Pages of a store do not turn back into holes unless someone cuts them out of the
// file on purpose: a chunk checked once for a length needs no check again for that length.
//
// The store's memory is read and written where it lies, under a guard (`Guarded`): any process of
// the product can cut the file short, or cut it and grow it back with holes (touching a hole on a
// full file system faults too), at any moment. A fault loses this process's mapping of the store
// (platform/memory_guard.h): it costs the message at hand and is logged once, the store is not used
// any more, and a later use opens the store again (at most once a second, and not after
// kMaxStoreLosses losses) and goes on with the new mapping when the file is whole again. While no
// fault was seen, nothing is asked of the kernel.
//
// Entries are shared: whoever uses a store's memory holds the entry meanwhile (a lookup, a chunk in
// hand, a queued message the process may have to linger for), so that a store closed by the map (lost,
// or let go as least recently used) keeps its mapping until the last such use ends; then its
// descriptor, its entry among the shared mappings and its memory go.
struct StoreEntry {
  SharedMemoryHandle handle{true};
  size_t chunk_size = 0;
  std::string lock_key;  // the store lock's key among stuck locks
  std::shared_ptr<StoreLog> log;
  std::array<std::atomic<size_t>, kChunkCount> backed{};
  std::atomic<uint64_t> last_use{0};
  bool loss_counted = false;  // under the map's lock

  // False once the store's mapping was lost.
  bool Usable() {
    if (!handle.lost()) return true;
    LogCut();
    return false;
  }

  void LogCut() {
    if (log->cut.exchange(true, std::memory_order_relaxed)) return;
    const size_t now = handle.file_size();
    if (now < ChunkStoreSize(chunk_size)) {
      QLOG("shm: store of {}-byte chunks was cut to {} bytes by another process; its chunks are not used", chunk_size,
           now);
    } else {
      QLOG("shm: store of {}-byte chunks lost pages to another process (cut and grown back, its file system "
           "full); the chunk in use is not read",
           chunk_size);
    }
  }

  // Runs `body` on the store's memory; false (logged once) when the store was lost before or during it.
  template <typename Body>
  bool Guarded(Body&& body) {
    if (handle.guarded(std::forward<Body>(body))) return true;
    LogCut();
    return false;
  }

  bool Backed(int32_t id, size_t offset, size_t length) {
    std::atomic<size_t>& known = backed[static_cast<size_t>(id)];
    if (known.load(std::memory_order_relaxed) >= length) return true;
    if (!handle.backed(offset, length)) return false;
    size_t cur = known.load(std::memory_order_relaxed);
    while (cur < length && !known.compare_exchange_weak(cur, length, std::memory_order_relaxed)) {
    }
    return true;
  }
};
using StorePtr = std::shared_ptr<StoreEntry>;

// How often a store lost to a cut is opened again, and how often a store whose chunks do not hold
// what a slot says is looked at for having been made anew.
constexpr auto kReopenInterval = std::chrono::seconds(1);

// A chunk taken from a mapping lost since, to be given back to the store once it is opened again.
struct PendingReturn {
  int32_t id;
  uint32_t readers;
  std::pair<dev_t, ino_t> file;
};

// What the process knows of the store of one chunk size.
struct StoreSlot {
  StorePtr current;  // the mapping in use; null when not open
  std::shared_ptr<StoreLog> log = std::make_shared<StoreLog>();
  unsigned losses = 0;  // mappings lost (or found made anew) so far
  std::chrono::steady_clock::time_point last_open{};   // the last opening after a loss
  std::chrono::steady_clock::time_point last_check{};  // the last look at the name's file
  std::vector<PendingReturn> pending;
  bool given_up() const { return losses >= kMaxStoreLosses; }
};

// The stores of this process, one per chunk size, and what it knows of those it closed: chunk sizes
// are few (a message is at most kMaxMessageSize bytes), so a slot, once made, stays. At most
// kMaxKeptStores stores are open beside those in use.
struct ChunkStorageMap {
  std::shared_mutex lock;
  std::map<size_t, StoreSlot> slots;
  std::set<size_t> open;  // chunk sizes whose slot has a current store
  std::atomic<uint64_t> clock{0};
};

ChunkStorageMap& Storages() {
  static ChunkStorageMap map;
  return map;
}

void Touch(ChunkStorageMap& map, StoreEntry& e) {
  e.last_use.store(map.clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

size_t PageRounded(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

enum class StoreUse {
  kCreate,    // a sender: makes the store when no process has it
  kExisting,  // a receiver, or a slot being overwritten: only a store some sender made
};

// Why a lookup found no usable store.
enum class NoStore {
  kNone,           // a store was found
  kMissing,        // no process has made it (or it is not a store of that chunk size)
  kFailed,         // it could not be opened (logged)
  kNoDescriptors,  // this process has no descriptor left (logged once)
  kLost,           // lost to a cut, not opened again yet (or not any more)
};

struct StoreLookup {
  StorePtr entry;
  NoStore why = NoStore::kNone;
};

// Opens the store of a chunk size; null when it cannot be opened, or is not exactly the size of a
// store of that chunk size (something else made it, and nothing must be read or written beyond its
// end, nor in pages it never had). `reopen`: after a loss, when a store of the wrong size (still cut)
// is no news.
StoreLookup OpenEntry(size_t chunk_size, StoreUse use, bool reopen, const std::shared_ptr<StoreLog>& log) {
  auto entry = std::make_shared<StoreEntry>();
  entry->chunk_size = chunk_size;
  entry->lock_key = "chunk store " + std::to_string(chunk_size);
  entry->log = log;
  SharedMemoryHandle* h = &entry->handle;
  const std::string name = "__CHUNK_INFO__" + std::to_string(chunk_size);
  const bool opened = use == StoreUse::kCreate ? h->acquire(name, ChunkStoreSize(chunk_size), true)
                                               : h->open_existing(name, true);
  if (!opened) {
    if (h->error() == EMFILE || h->error() == ENFILE) {
      static std::atomic<bool> logged{false};
      if (!logged.exchange(true)) {
        QLOG("shm: store of {}-byte chunks not opened: this process has no descriptor left (error {}); messages "
             "that need a store it has not open are lost until one is free",
             chunk_size, h->error());
      }
      return {nullptr, NoStore::kNoDescriptors};
    }
    if (use == StoreUse::kCreate) {
      QLOG("shm: store of {}-byte chunks not opened", chunk_size);
      return {nullptr, NoStore::kFailed};
    }
    return {nullptr, NoStore::kMissing};
  }
  const size_t want = PageRounded(ChunkStoreSize(chunk_size));
  if (h->mapped_size() != want) {
    if (!reopen) {
      if (h->mapped_size() < want) {
        QLOG("shm: store of {}-byte chunks is smaller than it must be; not used", chunk_size);
      } else {
        QLOG("shm: store of {}-byte chunks is {} bytes, more than such a store has; not used", chunk_size,
             h->mapped_size());
      }
    }
    return {nullptr, NoStore::kMissing};
  }
  if (reopen && !log->reopened.exchange(true)) {
    QLOG("shm: store of {}-byte chunks opened again after a cut", chunk_size);
  }
  return {std::move(entry), NoStore::kNone};
}

// Counts one more loss of the store of a chunk size (under the map's write lock).
void NoteLoss(StoreSlot& slot, size_t chunk_size) {
  if (++slot.losses == kMaxStoreLosses && !slot.log->given_up.exchange(true)) {
    QLOG("shm: store of {}-byte chunks lost {} times to other processes; not opened again (messages of that size "
         "go in fragments)",
         chunk_size, slot.losses);
  }
}

// Closes stores beyond the bound that nothing uses, least recently used first (under the write lock;
// the entries go to `let_go`, to be destroyed after it). `keep`: the store just opened.
void EvictUnused(ChunkStorageMap& map, size_t keep, std::vector<StorePtr>& let_go) {
  while (map.open.size() > kMaxKeptStores) {
    StoreSlot* oldest = nullptr;
    size_t oldest_size = 0;
    for (const size_t c : map.open) {
      StoreSlot& slot = map.slots[c];
      // Only the map holds it: no lookup, chunk or queued message of this process uses it, and none
      // can start to without the map's lock.
      if (c == keep || slot.current.use_count() != 1) continue;
      if (oldest == nullptr || slot.current->last_use.load(std::memory_order_relaxed) <
                                   oldest->current->last_use.load(std::memory_order_relaxed)) {
        oldest = &slot;
        oldest_size = c;
      }
    }
    if (oldest == nullptr) return;
    let_go.push_back(std::move(oldest->current));
    map.open.erase(oldest_size);
  }
}

void SweepSent(std::vector<StorePtr>& let_go);
void GiveBackPending(StoreEntry* e, const std::vector<PendingReturn>& pending);

// Takes the slot's mapping out of use after a loss (under the write lock): it goes to `let_go`, and so
// do the entries of chunks this process sent that need it no more; the mapping goes once nothing uses
// it any more.
void Retire(ChunkStorageMap& map, StoreSlot& slot, size_t chunk_size, std::vector<StorePtr>& let_go) {
  let_go.push_back(std::move(slot.current));
  map.open.erase(chunk_size);
  SweepSent(let_go);
}

// The store of a chunk size, opened when missing (and when `use` allows), or opened again after a
// loss when its time has come.
StoreLookup Store(size_t chunk_size, StoreUse use) {
  ChunkStorageMap& map = Storages();
  {
    std::shared_lock read(map.lock);
    auto it = map.slots.find(chunk_size);
    if (it != map.slots.end() && it->second.current && !it->second.current->handle.lost()) {
      Touch(map, *it->second.current);
      return {it->second.current, NoStore::kNone};
    }
  }
  std::vector<StorePtr> let_go;  // closed once the lock is let go
  std::vector<PendingReturn> pending;
  StoreLookup found;
  {
    std::unique_lock write(map.lock);
    StoreSlot& slot = map.slots[chunk_size];
    if (slot.current && !slot.current->handle.lost()) {
      Touch(map, *slot.current);
      return {slot.current, NoStore::kNone};
    }
    if (slot.current) {
      // Lost: counted once, and let go.
      StoreEntry& lost = *slot.current;
      if (!lost.loss_counted) {
        lost.loss_counted = true;
        lost.LogCut();
        NoteLoss(slot, chunk_size);
      }
      Retire(map, slot, chunk_size, let_go);
    }
    if (slot.given_up()) return {nullptr, NoStore::kLost};
    // After a loss, opened again at most once a second.
    const bool reopen = slot.losses > 0;
    if (reopen) {
      const auto now = std::chrono::steady_clock::now();
      if (now - slot.last_open < kReopenInterval) return {nullptr, NoStore::kLost};
      slot.last_open = now;
    }
    found = OpenEntry(chunk_size, use, reopen, slot.log);
    if (found.entry) {
      Touch(map, *found.entry);
      slot.current = found.entry;
      map.open.insert(chunk_size);
      pending.swap(slot.pending);
      SweepSent(let_go);
      EvictUnused(map, chunk_size, let_go);
    } else if (reopen) {
      found.why = NoStore::kLost;
    } else if (slot.pending.empty()) {
      map.slots.erase(chunk_size);  // nothing to remember of a store that could not be opened
    }
  }
  if (found.entry && !pending.empty()) GiveBackPending(found.entry.get(), pending);
  return found;
}

// A store whose chunk does not hold what a slot says may have been given up by the others and made
// anew under its name (its holders table written over by a peer): looked at no more than once a
// second, and when so, the old mapping is let go (it counts as a loss) and the next lookup opens the
// store of now.
void CheckMadeAnew(size_t chunk_size, const StoreEntry* seen) {
  ChunkStorageMap& map = Storages();
  std::vector<StorePtr> let_go;  // closed once the lock is let go
  {
    std::unique_lock write(map.lock);
    auto it = map.slots.find(chunk_size);
    if (it == map.slots.end() || it->second.current.get() != seen) return;
    StoreSlot& slot = it->second;
    const auto now = std::chrono::steady_clock::now();
    if (now - slot.last_check < kReopenInterval) return;
    slot.last_check = now;
    if (slot.current->handle.still_named()) return;
    if (!slot.log->made_anew.exchange(true)) {
      QLOG("shm: store of {}-byte chunks was made anew by another process; the new one is opened", chunk_size);
    }
    NoteLoss(slot, chunk_size);
    Retire(map, slot, chunk_size, let_go);
  }
}

uint8_t* StoreView(size_t chunk_size, StoreUse use) {
  StorePtr e = Store(chunk_size, use).entry;
  return e != nullptr ? static_cast<uint8_t*>(e->handle.get()) : nullptr;
}

bool ValidId(int32_t id) { return id >= 0 && id < kChunkCount; }

size_t ChunkOffset(size_t chunk_size, int32_t id) { return kChunkStoreHead + static_cast<size_t>(id) * chunk_size; }

// A store that a sender made, in which chunk `id` holds `length` message bytes written by a sender:
// every page of it is stored memory. A slot naming a store nobody made, or a chunk whose pages no
// sender wrote, is forged or stale; reading it would make this process allocate the memory.
// `lost`, when given, is set when the store was lost to a cut (nothing more is logged then).
StorePtr WrittenChunkStore(int32_t id, size_t length, const char* what, bool* lost = nullptr) {
  if (length <= kSlotDataSize || length > kMaxMessageSize) {
    QLOG("shm: chunk {} of a {}-byte message: no sender puts such a message in a chunk; not {}", id, length, what);
    return nullptr;
  }
  const size_t c = ChunkSize(length);
  StoreLookup found = Store(c, StoreUse::kExisting);
  StorePtr e = std::move(found.entry);
  if (e == nullptr) {
    if (found.why == NoStore::kLost) {
      if (lost != nullptr) *lost = true;
    } else if (found.why == NoStore::kMissing) {
      QLOG("shm: chunk {} of a {}-byte message: no sender made its store; not {}", id, length, what);
    }
    return nullptr;
  }
  if (!e->Usable()) {
    if (lost != nullptr) *lost = true;
    return nullptr;
  }
  if (!e->Backed(id, ChunkOffset(c, id), kChunkHead + length)) {
    QLOG("shm: chunk {} of a {}-byte message was never written; not {}", id, length, what);
    CheckMadeAnew(c, e.get());
    return nullptr;
  }
  return e;
}

// A store that a sender made, whose chunk `id` has its head (reader mask, tag) in stored memory, as
// every chunk a sender took has, and whose file is whole; null otherwise. Only a cut store is logged.
StorePtr TakenChunkStore(int32_t id, size_t length) {
  if (!ValidId(id) || length <= kSlotDataSize || length > kMaxMessageSize) return nullptr;
  const size_t c = ChunkSize(length);
  StorePtr e = Store(c, StoreUse::kExisting).entry;
  if (e == nullptr || !e->Usable() || !e->Backed(id, ChunkOffset(c, id), kChunkHead)) return nullptr;
  return e;
}

uint8_t* View(const StoreEntry* e) { return static_cast<uint8_t*>(e->handle.get()); }

// The head of chunk `id` (reader mask, tag), read in place: call under the store's guard.
struct ChunkHeadWords {
  uint32_t readers = 0;
  uint32_t tag = 0;
};
ChunkHeadWords ReadChunkHead(const StoreEntry* e, size_t chunk_size, int32_t id) {
  auto* words = reinterpret_cast<uint32_t*>(View(e) + ChunkOffset(chunk_size, id));
  return ChunkHeadWords{std::atomic_ref<uint32_t>(words[0]).load(std::memory_order_acquire),
                        std::atomic_ref<uint32_t>(words[1]).load(std::memory_order_acquire)};
}

uint32_t* ReaderMask(uint8_t* store, size_t chunk_size, int32_t id) {
  return reinterpret_cast<uint32_t*>(store + kChunkStoreHead + static_cast<size_t>(id) * chunk_size);
}

// How long a store's lock is waited for. It guards a few instructions; a holder keeps it longer
// only when its process ended (the lock is then taken over) or when a peer wrote into the word, a
// live process's id or a value that names none. Past the limit the step is skipped: no chunk is
// taken (the message goes in fragments), or a chunk is not put back on the free list. A store whose
// lock ran out is tried only briefly until it is seen free again, so that a lock held for good never
// holds up the receive loop for more than one such wait.
constexpr auto kStoreLockLimit = std::chrono::milliseconds(500);
constexpr auto kStuckStoreLockLimit = std::chrono::milliseconds(2);

// The store lock, bounded as above.
class StoreLock {
 public:
  StoreLock(uint8_t* store, const std::string& key)
      : lock_(&reinterpret_cast<ChunkInfoHead*>(store)->lock, key, kStoreLockLimit, kStuckStoreLockLimit) {
    if (lock_.newly_stuck()) {
      QLOG("shm: lock of a chunk store held as {:#x} for {} ms; chunk step skipped", lock_.holder(),
           kStoreLockLimit.count());
    }
  }
  bool owns() const { return lock_.owns(); }

 private:
  RememberedSpinLock lock_;
};

// The steps below touch the store's memory: they run under its guard.
void PushFree(StoreEntry* e, int32_t id) {
  uint8_t* store = View(e);
  auto* head = reinterpret_cast<ChunkInfoHead*>(store);
  StoreLock guard(store, e->lock_key);
  if (!guard.owns()) return;
  head->next[id] = head->cursor;
  head->cursor = static_cast<uint8_t>(id);
}

// Drops the reader mask of a chunk to 0 and frees it, unless it was free already.
void FreeOnce(StoreEntry* e, int32_t id) {
  if (!e->Usable()) return;
  e->Guarded([&] {
    std::atomic_ref<uint32_t> mask(*ReaderMask(View(e), e->chunk_size, id));
    if (mask.exchange(0, std::memory_order_acq_rel) != 0) PushFree(e, id);
  });
}

// Gives back a chunk this process took with `readers` and never sent: only while its reader mask
// still holds just that (nobody else freed it meanwhile, so it is never freed twice).
void GiveBack(StoreEntry* e, int32_t id, uint32_t readers) {
  if (!e->Usable()) return;
  e->Guarded([&] {
    std::atomic_ref<uint32_t> mask(*ReaderMask(View(e), e->chunk_size, id));
    uint32_t expected = readers;
    if (mask.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) PushFree(e, id);
  });
}

// Chunks taken from a mapping lost since, given back to the store opened again: only when it is the
// same file, whose head and the chunk's head are stored memory (a cut past them left them whole).
void GiveBackPending(StoreEntry* e, const std::vector<PendingReturn>& pending) {
  for (const PendingReturn& p : pending) {
    if (p.file != e->handle.file_id() || !e->handle.backed(0, kChunkStoreHead) ||
        !e->Backed(p.id, ChunkOffset(e->chunk_size, p.id), kChunkHead)) {
      continue;
    }
    GiveBack(e, p.id, p.readers);
  }
}

// Drops one receiver's claim on chunk `id`; the last claim returns the chunk to the free list.
void RecycleChunk(StoreEntry* e, const RecycleRecord& record) {
  std::atomic_ref<uint32_t> mask(*ReaderMask(View(e), e->chunk_size, record.id));
  uint32_t r = mask.load(std::memory_order_acquire);
  for (unsigned k = 0;; ++k) {
    // A mask already 0 means the chunk went back to the store (its slot was overwritten): freeing it
    // again would put it on the free list twice.
    if (r == 0) return;
    const uint32_t next = r & record.mask_at_receive & ~record.receiver_id;
    if (mask.compare_exchange_weak(r, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (next == 0) PushFree(e, record.id);
      return;
    }
    Backoff(k);
  }
}

// Chunks whose messages this process queued and that may still need its handle of their store (the
// entry keeps the store open meanwhile).
struct SentChunk {
  StorePtr store;
  int32_t id;
  uint32_t tag;
};

struct SentChunks {
  std::mutex lock;
  std::vector<SentChunk> chunks;
  std::once_flag at_exit;
};

SentChunks& Sent() {
  static auto* sent = new SentChunks();  // used by the exit handler
  return *sent;
}

// Every receiver let go of the chunk (or it went back to the store and on to another message, or
// the store was cut short and the message with it).
bool Released(const SentChunk& c) {
  StoreEntry* e = c.store.get();
  if (!e->Usable()) return true;
  ChunkHeadWords head;
  if (!e->Guarded([&] { head = ReadChunkHead(e, e->chunk_size, c.id); })) return true;
  return head.readers == 0 || head.tag != c.tag;
}

// Drops the chunks every receiver has let go of; their stores go to `let_go` (closed by the caller
// once its locks are let go, when nothing else uses them).
void SweepSent(std::vector<StorePtr>& let_go) {
  SentChunks& sent = Sent();
  std::lock_guard guard(sent.lock);
  std::erase_if(sent.chunks, [&](SentChunk& c) {
    if (!Released(c)) return false;
    let_go.push_back(std::move(c.store));
    return true;
  });
}

void LingerAtExit() {
  if (!linger_sent_storage(kSenderExitLinger)) {
    QLOG("shm: ending with messages whose chunks no receiver has opened after {} ms; they are lost",
         kSenderExitLinger.count());
  }
}

}  // namespace

void note_sent_storage(const StorageRef& chunk, uint32_t tag) {
  if (!ValidId(chunk.id) || chunk.store == nullptr) return;
  SentChunks& sent = Sent();
  std::lock_guard guard(sent.lock);
  // Keep the list short: most chunks are read within moments of being queued.
  if (sent.chunks.size() >= 64) std::erase_if(sent.chunks, Released);
  sent.chunks.push_back({std::static_pointer_cast<StoreEntry>(chunk.store), chunk.id, tag});
  std::call_once(sent.at_exit, [] { std::atexit(LingerAtExit); });
}

bool linger_sent_storage(std::chrono::milliseconds limit) {
  SentChunks& sent = Sent();
  std::lock_guard guard(sent.lock);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Another process's handle of the store is no promise: a receiver that has read what it was sent
    // lets a store go when it keeps too many (kMaxKeptStores), while another may still have to read.
    std::erase_if(sent.chunks, Released);
    if (sent.chunks.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void chunk_storages_map_init() { Storages(); }

size_t open_storage_count() {
  ChunkStorageMap& map = Storages();
  std::shared_lock read(map.lock);
  return map.open.size();
}

uint32_t ChunkTag(uint32_t conn_id, uint32_t msg_id) {
  const uint32_t t = (msg_id * 2654435761u) ^ (conn_id * 40503u + 0x9E37u);
  return t == 0 ? 1 : t;
}

uint32_t* storage_tag(void* message_bytes) {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(message_bytes) - (kChunkHead - 4));
}

void* chunk_storages(size_t chunk_size) { return StoreView(chunk_size, StoreUse::kCreate); }

StorageRef acquire_storage(size_t length, uint32_t readers) {
  if (length <= kSlotDataSize || length > kMaxMessageSize) return {};
  const size_t c = ChunkSize(length);
  StorePtr e = Store(c, StoreUse::kCreate).entry;
  if (e == nullptr || readers == 0 || !e->Usable()) return {};
  uint8_t* store = View(e.get());
  auto* head = reinterpret_cast<ChunkInfoHead*>(store);
  int32_t id = -1;
  const bool done = e->Guarded([&] {
    {
      StoreLock guard(store, e->lock_key);
      if (!guard.owns()) return;
      if (head->prepared == 0) {
        bool zero = true;
        for (size_t i = 0; i < 34; ++i) zero = zero && store[i] == 0;
        if (zero) {
          for (int i = 0; i < kChunkCount; ++i) head->next[i] = static_cast<uint8_t>(i + 1);
        }
        head->prepared = 1;
      }
      if (head->cursor < kChunkCount) {
        id = head->cursor;
        head->cursor = head->next[id];
      }
    }
    if (id >= 0) std::atomic_ref<uint32_t>(*ReaderMask(store, c, id)).store(readers, std::memory_order_release);
  });
  if (!done || id < 0) return {};
  return {id, store + ChunkOffset(c, id) + kChunkHead, readers, std::move(e)};
}

bool write_storage(const StorageRef& chunk, size_t length, const void* data, uint32_t tag) {
  if (chunk.data == nullptr || chunk.store == nullptr || !ValidId(chunk.id) || length <= kSlotDataSize ||
      length > kMaxMessageSize) {
    return false;
  }
  // Written only into the mapping the chunk was taken from: one lost since (the store may have been
  // opened again meanwhile) fails at once.
  auto* e = static_cast<StoreEntry*>(chunk.store.get());
  if (e->chunk_size != ChunkSize(length)) return false;
  return e->Guarded([&] {
    std::memcpy(chunk.data, data, length);
    std::atomic_ref<uint32_t>(*storage_tag(chunk.data)).store(tag, std::memory_order_release);
  });
}

void* find_storage(int32_t id, size_t length) {
  if (!ValidId(id)) {
    QLOG("shm: chunk {} of a {}-byte message out of range; not read", id, length);
    return nullptr;
  }
  StorePtr e = WrittenChunkStore(id, length, "read");
  if (e == nullptr) return nullptr;
  return View(e.get()) + ChunkOffset(ChunkSize(length), id) + kChunkHead;
}

ChunkCopy copy_storage(int32_t id, size_t length, uint32_t tag, const RecycleRecord& claim,
                       std::vector<uint8_t>& out) {
  if (!ValidId(id)) {
    QLOG("shm: chunk {} of a {}-byte message out of range; not read", id, length);
    return ChunkCopy::kNotFound;
  }
  bool lost = false;
  StorePtr held = WrittenChunkStore(id, length, "read", &lost);
  if (held == nullptr) return lost ? ChunkCopy::kCut : ChunkCopy::kNotFound;
  StoreEntry* e = held.get();
  const size_t c = ChunkSize(length);
  // A chunk given to another message, or not (any longer) held for this receiver, is not copied.
  auto check = [&](ChunkCopy other) {
    const ChunkHeadWords head = ReadChunkHead(e, c, id);
    if (head.tag != 0 && head.tag != tag) return ChunkCopy::kOtherMessage;
    if ((head.readers & claim.receiver_id) == 0) return other;
    return ChunkCopy::kCopied;
  };
  out.resize(length);
  // Read where it lies: a peer may cut the store short at any moment, also during the copy, and that
  // costs the message, never the process.
  ChunkCopy result = ChunkCopy::kCopied;
  const bool whole = e->Guarded([&] {
    result = check(ChunkCopy::kNotHeld);
    if (result != ChunkCopy::kCopied) return;
    std::memcpy(out.data(), View(e) + ChunkOffset(c, id) + kChunkHead, length);
    // Still ours after the copy: a forced push that overwrote the slot returns the chunk, and
    // another message may then fill it.
    result = check(ChunkCopy::kReused);
    if (result != ChunkCopy::kCopied) return;
    RecycleChunk(e, claim);
  });
  if (!whole) result = ChunkCopy::kCut;
  if (result != ChunkCopy::kCopied) out.clear();
  // A chunk that holds another message, or is not held for this receiver, may lie in a store the
  // others have made anew under its name.
  if (result == ChunkCopy::kOtherMessage || result == ChunkCopy::kNotHeld) CheckMadeAnew(c, e);
  return result;
}

void recycle_storage(const RecycleRecord& record, size_t length) {
  if (!ValidId(record.id)) {
    QLOG("shm: chunk {} of a {}-byte message out of range; not freed", record.id, length);
    return;
  }
  StorePtr e = TakenChunkStore(record.id, length);
  if (e == nullptr) return;
  e->Guarded([&] { RecycleChunk(e.get(), record); });
}

bool storage_held_by(int32_t id, size_t length, uint32_t receiver_id) {
  StorePtr e = TakenChunkStore(id, length);
  if (e == nullptr) return false;
  ChunkHeadWords head;
  if (!e->Guarded([&] { head = ReadChunkHead(e.get(), ChunkSize(length), id); })) return false;
  return (head.readers & receiver_id) != 0;
}

void return_storage(int32_t id, size_t length) {
  if (!ValidId(id) || length <= kSlotDataSize || length > kMaxMessageSize) return;
  const size_t c = ChunkSize(length);
  if (StorePtr e = Store(c, StoreUse::kExisting).entry) FreeOnce(e.get(), id);
}

void return_storage(const StorageRef& chunk, size_t length) {
  if (!ValidId(chunk.id) || chunk.store == nullptr || length <= kSlotDataSize || length > kMaxMessageSize) return;
  auto* taken = static_cast<StoreEntry*>(chunk.store.get());
  if (!taken->handle.lost()) {
    GiveBack(taken, chunk.id, chunk.readers);
    return;
  }
  // Lost since the chunk was taken: the chunk is noted for the store's next opening (a cut past the
  // chunk's head leaves it taken in the file, for every process), which may be this lookup.
  const size_t c = taken->chunk_size;
  {
    ChunkStorageMap& map = Storages();
    std::unique_lock write(map.lock);
    StoreSlot& slot = map.slots[c];
    const bool noted = std::any_of(slot.pending.begin(), slot.pending.end(),
                                   [&](const PendingReturn& p) { return p.id == chunk.id && p.file == taken->handle.file_id(); });
    if (!noted && !slot.given_up()) slot.pending.push_back({chunk.id, chunk.readers, taken->handle.file_id()});
  }
  StorePtr now = Store(c, StoreUse::kExisting).entry;
  if (now == nullptr) return;  // noted for the next opening
  std::vector<PendingReturn> pending;
  {
    ChunkStorageMap& map = Storages();
    std::unique_lock write(map.lock);
    auto it = map.slots.find(c);
    if (it != map.slots.end() && it->second.current == now) pending.swap(it->second.pending);
  }
  GiveBackPending(now.get(), pending);
}

bool clear_message(const SlotMessage& old_record) {
  if (old_record.storage == 0) return true;
  const int32_t n = 64 + old_record.remain;
  if (n <= 0) {
    QLOG("shm: overwritten slot names a message of {} bytes; no chunk freed", n);
    return true;
  }
  int32_t id;
  std::memcpy(&id, old_record.data, sizeof id);
  if (!ValidId(id)) {
    QLOG("shm: overwritten slot names chunk {} (of a {}-byte message), out of range; not freed", id, n);
    return true;
  }
  // Only a chunk a sender took: a forged slot must not make this writer open or fill a store.
  StorePtr store = TakenChunkStore(id, static_cast<size_t>(n));
  if (store == nullptr) {
    QLOG("shm: overwritten slot names chunk {} of a {}-byte message that no sender took; not freed", id, n);
    return true;
  }
  FreeOnce(store.get(), id);
  return true;
}

}  // namespace ipc::shm
