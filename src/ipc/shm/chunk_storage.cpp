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

// A store this process has mapped, and for each chunk the bytes from its start known to be stored
// memory (no hole). Pages of a store do not turn back into holes unless someone cuts them out of the
// file on purpose: a chunk checked once for a length needs no check again for that length.
//
// The store's memory is read and written where it lies, under a guard (`Guarded`): any process of
// the product can cut the file short, or cut it and grow it back with holes (touching a hole on a
// full file system faults too), at any moment. A fault loses this process's mapping of the store
// (platform/memory_guard.h): it costs the message at hand and is logged once, the store is not used
// any more, and the next use opens the store again (at most once a second) and goes on with the new
// mapping when the file is whole again. While no fault was seen, nothing is asked of the kernel.
struct StoreEntry {
  SharedMemoryHandle handle{true};
  size_t chunk_size = 0;
  std::string lock_key;  // the store lock's key among stuck locks
  std::array<std::atomic<size_t>, kChunkCount> backed{};
  std::atomic<bool> cut_logged{false};
  std::chrono::steady_clock::time_point reopen_tried{};  // under the map's lock

  // False once the store's mapping was lost.
  bool Usable() {
    if (!handle.lost()) return true;
    LogCut();
    return false;
  }

  void LogCut() {
    if (cut_logged.exchange(true, std::memory_order_relaxed)) return;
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

// The stores this process has mapped, one per chunk size, kept until the process ends. A store lost
// to a cut is replaced by a new mapping of the same store; the lost one stays among `lost`, since
// other threads may still be using it.
struct ChunkStorageMap {
  std::shared_mutex lock;
  std::map<size_t, std::unique_ptr<StoreEntry>> stores;
  std::vector<std::unique_ptr<StoreEntry>> lost;
};

ChunkStorageMap& Storages() {
  static ChunkStorageMap map;
  return map;
}

size_t PageRounded(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

enum class StoreUse {
  kCreate,    // a sender: makes the store when no process has it
  kExisting,  // a receiver, or a slot being overwritten: only a store some sender made
  kReopen,    // a store this process lost to a cut, opened again quietly when some process has it
};

// How often a store lost to a cut is tried again.
constexpr auto kReopenInterval = std::chrono::seconds(1);

// Opens the store of a chunk size; null when it cannot be opened, or is not exactly the size of a
// store of that chunk size (something else made it, and nothing must be read or written beyond its
// end, nor in pages it never had).
std::unique_ptr<StoreEntry> OpenEntry(size_t chunk_size, StoreUse use) {
  auto entry = std::make_unique<StoreEntry>();
  entry->chunk_size = chunk_size;
  entry->lock_key = "chunk store " + std::to_string(chunk_size);
  SharedMemoryHandle* h = &entry->handle;
  const std::string name = "__CHUNK_INFO__" + std::to_string(chunk_size);
  if (use == StoreUse::kCreate) {
    if (!h->acquire(name, ChunkStoreSize(chunk_size), true)) {
      QLOG("shm: store of {}-byte chunks not opened", chunk_size);
      return nullptr;
    }
  } else if (!h->open_existing(name, true)) {
    return nullptr;
  }
  const size_t want = PageRounded(ChunkStoreSize(chunk_size));
  if (h->mapped_size() != want) {
    if (use == StoreUse::kReopen) return nullptr;
    if (h->mapped_size() < want) {
      QLOG("shm: store of {}-byte chunks is smaller than it must be; not used", chunk_size);
    } else {
      QLOG("shm: store of {}-byte chunks is {} bytes, more than such a store has; not used", chunk_size,
           h->mapped_size());
    }
    return nullptr;
  }
  if (use == StoreUse::kReopen) QLOG("shm: store of {}-byte chunks opened again after a cut", chunk_size);
  return entry;
}

// The store of a chunk size, mapped once and kept until the process ends (see OpenEntry); a lost one
// is opened again when it can be, and returned as it is (not usable) meanwhile.
StoreEntry* Store(size_t chunk_size, StoreUse use) {
  ChunkStorageMap& map = Storages();
  {
    std::shared_lock read(map.lock);
    auto it = map.stores.find(chunk_size);
    if (it != map.stores.end() && !it->second->handle.lost()) return it->second.get();
  }
  std::unique_lock write(map.lock);
  auto it = map.stores.find(chunk_size);
  if (it == map.stores.end()) {
    std::unique_ptr<StoreEntry> entry = OpenEntry(chunk_size, use);
    if (!entry) return nullptr;
    return map.stores.emplace(chunk_size, std::move(entry)).first->second.get();
  }
  StoreEntry* current = it->second.get();
  if (!current->handle.lost()) return current;
  const auto now = std::chrono::steady_clock::now();
  if (now - current->reopen_tried < kReopenInterval) return current;
  current->reopen_tried = now;
  std::unique_ptr<StoreEntry> fresh = OpenEntry(chunk_size, StoreUse::kReopen);
  if (!fresh) return current;
  map.lost.push_back(std::move(it->second));
  it->second = std::move(fresh);
  return it->second.get();
}

uint8_t* StoreView(size_t chunk_size, StoreUse use) {
  StoreEntry* e = Store(chunk_size, use);
  return e != nullptr ? static_cast<uint8_t*>(e->handle.get()) : nullptr;
}

// A store this process has opened; null when it has not.
StoreEntry* OpenStore(size_t chunk_size) {
  ChunkStorageMap& map = Storages();
  std::shared_lock read(map.lock);
  auto it = map.stores.find(chunk_size);
  return it != map.stores.end() ? it->second.get() : nullptr;
}

bool ValidId(int32_t id) { return id >= 0 && id < kChunkCount; }

size_t ChunkOffset(size_t chunk_size, int32_t id) { return kChunkStoreHead + static_cast<size_t>(id) * chunk_size; }

// A store that a sender made, in which chunk `id` holds `length` message bytes written by a sender:
// every page of it is stored memory. A slot naming a store nobody made, or a chunk whose pages no
// sender wrote, is forged or stale; reading it would make this process allocate the memory.
StoreEntry* WrittenChunkStore(int32_t id, size_t length, const char* what) {
  if (length <= kSlotDataSize || length > kMaxMessageSize) {
    QLOG("shm: chunk {} of a {}-byte message: no sender puts such a message in a chunk; not {}", id, length, what);
    return nullptr;
  }
  const size_t c = ChunkSize(length);
  StoreEntry* e = Store(c, StoreUse::kExisting);
  if (e == nullptr) {
    QLOG("shm: chunk {} of a {}-byte message: no sender made its store; not {}", id, length, what);
    return nullptr;
  }
  if (!e->Usable()) return nullptr;
  if (!e->Backed(id, ChunkOffset(c, id), kChunkHead + length)) {
    QLOG("shm: chunk {} of a {}-byte message was never written; not {}", id, length, what);
    return nullptr;
  }
  return e;
}

// A store that a sender made, whose chunk `id` has its head (reader mask, tag) in stored memory, as
// every chunk a sender took has, and whose file is whole; null otherwise. Only a cut store is logged.
StoreEntry* TakenChunkStore(int32_t id, size_t length) {
  if (!ValidId(id) || length <= kSlotDataSize || length > kMaxMessageSize) return nullptr;
  const size_t c = ChunkSize(length);
  StoreEntry* e = Store(c, StoreUse::kExisting);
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

// Chunks whose messages this process queued and that may still need its handle of their store.
struct SentChunk {
  size_t chunk_size;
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
  StoreEntry* e = OpenStore(c.chunk_size);
  if (e == nullptr || !e->Usable()) return true;
  ChunkHeadWords head;
  if (!e->Guarded([&] { head = ReadChunkHead(e, c.chunk_size, c.id); })) return true;
  return head.readers == 0 || head.tag != c.tag;
}

void LingerAtExit() {
  if (!linger_sent_storage(kSenderExitLinger)) {
    QLOG("shm: ending with messages whose chunks no receiver has opened after {} ms; they are lost",
         kSenderExitLinger.count());
  }
}

}  // namespace

void note_sent_storage(int32_t id, size_t length, uint32_t tag) {
  if (!ValidId(id)) return;
  SentChunks& sent = Sent();
  std::lock_guard guard(sent.lock);
  // Keep the list short: most chunks are read within moments of being queued.
  if (sent.chunks.size() >= 64) std::erase_if(sent.chunks, Released);
  sent.chunks.push_back({ChunkSize(length), id, tag});
  std::call_once(sent.at_exit, [] { std::atexit(LingerAtExit); });
}

bool linger_sent_storage(std::chrono::milliseconds limit) {
  SentChunks& sent = Sent();
  std::lock_guard guard(sent.lock);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::erase_if(sent.chunks, Released);
    // A store that another handle holds stays after ours goes: its chunks are safe.
    std::erase_if(sent.chunks, [](const SentChunk& c) {
      const StoreEntry* e = OpenStore(c.chunk_size);
      return e == nullptr || !e->handle.last_handle();
    });
    if (sent.chunks.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void chunk_storages_map_init() { Storages(); }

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
  StoreEntry* e = Store(c, StoreUse::kCreate);
  if (e == nullptr || readers == 0 || !e->Usable()) return {};
  uint8_t* store = View(e);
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
  return {id, store + ChunkOffset(c, id) + kChunkHead, store};
}

bool write_storage(const StorageRef& chunk, size_t length, const void* data, uint32_t tag) {
  if (chunk.data == nullptr || !ValidId(chunk.id) || length <= kSlotDataSize || length > kMaxMessageSize) return false;
  StoreEntry* e = OpenStore(ChunkSize(length));
  // The chunk must lie in the store's mapping of now: one opened again after a cut since the chunk
  // was taken (the chunk then lies in the lost mapping) is not written.
  if (e == nullptr || View(e) != chunk.store) return false;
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
  StoreEntry* e = WrittenChunkStore(id, length, "read");
  if (e == nullptr) return nullptr;
  return View(e) + ChunkOffset(ChunkSize(length), id) + kChunkHead;
}

ChunkCopy copy_storage(int32_t id, size_t length, uint32_t tag, const RecycleRecord& claim,
                       std::vector<uint8_t>& out) {
  if (!ValidId(id)) {
    QLOG("shm: chunk {} of a {}-byte message out of range; not read", id, length);
    return ChunkCopy::kNotFound;
  }
  StoreEntry* e = WrittenChunkStore(id, length, "read");
  if (e == nullptr) return ChunkCopy::kNotFound;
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
  return result;
}

void recycle_storage(const RecycleRecord& record, size_t length) {
  if (!ValidId(record.id)) {
    QLOG("shm: chunk {} of a {}-byte message out of range; not freed", record.id, length);
    return;
  }
  StoreEntry* e = TakenChunkStore(record.id, length);
  if (e == nullptr) return;
  e->Guarded([&] { RecycleChunk(e, record); });
}

bool storage_held_by(int32_t id, size_t length, uint32_t receiver_id) {
  StoreEntry* e = TakenChunkStore(id, length);
  if (e == nullptr) return false;
  ChunkHeadWords head;
  if (!e->Guarded([&] { head = ReadChunkHead(e, ChunkSize(length), id); })) return false;
  return (head.readers & receiver_id) != 0;
}

void return_storage(int32_t id, size_t length) {
  if (!ValidId(id) || length <= kSlotDataSize || length > kMaxMessageSize) return;
  const size_t c = ChunkSize(length);
  if (StoreEntry* e = Store(c, StoreUse::kExisting)) FreeOnce(e, id);
}

void return_storage(const StorageRef& chunk, size_t length) {
  if (!ValidId(chunk.id) || length <= kSlotDataSize || length > kMaxMessageSize) return;
  StoreEntry* e = Store(ChunkSize(length), StoreUse::kExisting);
  if (e != nullptr && View(e) == chunk.store) FreeOnce(e, chunk.id);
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
  StoreEntry* store = TakenChunkStore(id, static_cast<size_t>(n));
  if (store == nullptr) {
    QLOG("shm: overwritten slot names chunk {} of a {}-byte message that no sender took; not freed", id, n);
    return true;
  }
  FreeOnce(store, id);
  return true;
}

}  // namespace ipc::shm
