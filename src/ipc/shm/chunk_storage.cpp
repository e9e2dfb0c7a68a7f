#include "ipc/shm/chunk_storage.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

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

// The stores this process has mapped, one per chunk size, kept until the process ends.
struct ChunkStorageMap {
  std::shared_mutex lock;
  std::map<size_t, std::unique_ptr<SharedMemoryHandle>> stores;
};

ChunkStorageMap& Storages() {
  static ChunkStorageMap map;
  return map;
}

uint8_t* Open(SharedMemoryHandle& h, size_t chunk_size) {
  if (h.get() == nullptr) {
    if (!h.acquire("__CHUNK_INFO__" + std::to_string(chunk_size), ChunkStoreSize(chunk_size), true)) {
      QLOG("shm: store of {}-byte chunks not opened", chunk_size);
      return nullptr;
    }
  }
  if (h.get() == nullptr || h.mapped_size() < ChunkStoreSize(chunk_size)) {
    // A store of another size under this name: never write past its end.
    QLOG("shm: store of {}-byte chunks is smaller than it must be; not used", chunk_size);
    h.release();
    return nullptr;
  }
  return static_cast<uint8_t*>(h.get());
}

// The handle of an open store; null when this process has not opened it.
const SharedMemoryHandle* OpenStore(size_t chunk_size) {
  ChunkStorageMap& map = Storages();
  std::shared_lock read(map.lock);
  auto it = map.stores.find(chunk_size);
  return it != map.stores.end() && it->second->get() != nullptr ? it->second.get() : nullptr;
}

uint32_t* ReaderMask(uint8_t* store, size_t chunk_size, int32_t id) {
  return reinterpret_cast<uint32_t*>(store + kChunkStoreHead + static_cast<size_t>(id) * chunk_size);
}

bool ValidId(int32_t id) { return id >= 0 && id < kChunkCount; }

void PushFree(uint8_t* store, int32_t id) {
  auto* head = reinterpret_cast<ChunkInfoHead*>(store);
  SpinLock guard(&head->lock);
  head->next[id] = head->cursor;
  head->cursor = static_cast<uint8_t>(id);
}

// Drops the reader mask of a chunk to 0 and frees it, unless it was free already.
void FreeOnce(uint8_t* store, size_t chunk_size, int32_t id) {
  std::atomic_ref<uint32_t> mask(*ReaderMask(store, chunk_size, id));
  if (mask.exchange(0, std::memory_order_acq_rel) != 0) PushFree(store, id);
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

// Every receiver let go of the chunk (or it went back to the store and on to another message).
bool Released(const SentChunk& c) {
  const SharedMemoryHandle* h = OpenStore(c.chunk_size);
  if (h == nullptr) return true;
  auto* store = static_cast<uint8_t*>(h->get());
  uint32_t* tag = storage_tag(store + kChunkStoreHead + static_cast<size_t>(c.id) * c.chunk_size + kChunkHead);
  return std::atomic_ref<uint32_t>(*ReaderMask(store, c.chunk_size, c.id)).load(std::memory_order_acquire) == 0 ||
         std::atomic_ref<uint32_t>(*tag).load(std::memory_order_acquire) != c.tag;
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
      const SharedMemoryHandle* h = OpenStore(c.chunk_size);
      return h == nullptr || !h->last_handle();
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

void* chunk_storages(size_t chunk_size) {
  if (const SharedMemoryHandle* h = OpenStore(chunk_size)) return h->get();
  ChunkStorageMap& map = Storages();
  std::unique_lock write(map.lock);
  auto& h = map.stores[chunk_size];
  if (!h) h = std::make_unique<SharedMemoryHandle>(true);
  return Open(*h, chunk_size);
}

StorageRef acquire_storage(size_t length, uint32_t readers) {
  const size_t c = ChunkSize(length);
  auto* store = static_cast<uint8_t*>(chunk_storages(c));
  if (store == nullptr || readers == 0) return {};
  auto* head = reinterpret_cast<ChunkInfoHead*>(store);
  int32_t id = -1;
  {
    SpinLock guard(&head->lock);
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
  if (id < 0) return {};
  std::atomic_ref<uint32_t>(*ReaderMask(store, c, id)).store(readers, std::memory_order_release);
  return {id, store + kChunkStoreHead + static_cast<size_t>(id) * c + kChunkHead};
}

void* find_storage(int32_t id, size_t length) {
  if (!ValidId(id)) {
    QLOG("shm: chunk {} of a {}-byte message out of range; not read", id, length);
    return nullptr;
  }
  const size_t c = ChunkSize(length);
  auto* store = static_cast<uint8_t*>(chunk_storages(c));
  if (store == nullptr) return nullptr;
  return store + kChunkStoreHead + static_cast<size_t>(id) * c + kChunkHead;
}

void recycle_storage(const RecycleRecord& record, size_t length) {
  if (!ValidId(record.id)) {
    QLOG("shm: chunk {} of a {}-byte message out of range; not freed", record.id, length);
    return;
  }
  const size_t c = ChunkSize(length);
  auto* store = static_cast<uint8_t*>(chunk_storages(c));
  if (store == nullptr) return;
  std::atomic_ref<uint32_t> mask(*ReaderMask(store, c, record.id));
  uint32_t r = mask.load(std::memory_order_acquire);
  for (unsigned k = 0;; ++k) {
    // A mask already 0 means the chunk went back to the store (its slot was overwritten): freeing it
    // again would put it on the free list twice.
    if (r == 0) return;
    const uint32_t next = r & record.mask_at_receive & ~record.receiver_id;
    if (mask.compare_exchange_weak(r, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (next == 0) PushFree(store, record.id);
      return;
    }
    Backoff(k);
  }
}

bool storage_held_by(int32_t id, size_t length, uint32_t receiver_id) {
  if (!ValidId(id)) return false;
  const size_t c = ChunkSize(length);
  auto* store = static_cast<uint8_t*>(chunk_storages(c));
  if (store == nullptr) return false;
  return (std::atomic_ref<uint32_t>(*ReaderMask(store, c, id)).load(std::memory_order_acquire) &
          receiver_id) != 0;
}

void return_storage(int32_t id, size_t length) {
  if (!ValidId(id)) return;
  const size_t c = ChunkSize(length);
  if (auto* store = static_cast<uint8_t*>(chunk_storages(c))) FreeOnce(store, c, id);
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
  const size_t c = ChunkSize(static_cast<size_t>(n));
  if (auto* store = static_cast<uint8_t*>(chunk_storages(c))) FreeOnce(store, c, id);
  return true;
}

}  // namespace ipc::shm
