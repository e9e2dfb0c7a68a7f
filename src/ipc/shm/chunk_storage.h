// Large-message chunk storage: per chunk size one store of 32 chunks in Global shared memory
// ("__CHUNK_INFO__" + size), with a free list under a spin lock and a reader mask per chunk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipc/shm/slot_layout.h"

namespace ipc::shm {

constexpr int kChunkCount = 32;
constexpr size_t kChunkHead = 8;
constexpr size_t kChunkStoreHead = 40;

// The chunk size of a message of `length` bytes: the smallest multiple of 1024 above length + 7.
constexpr size_t ChunkSize(size_t length) { return ((length + 7) & ~static_cast<size_t>(1023)) + 1024; }
constexpr size_t ChunkStoreSize(size_t chunk_size) { return chunk_size * kChunkCount + kChunkStoreHead; }

struct StorageRef {
  int32_t id = 0;
  void* data = nullptr;  // the message bytes of the chunk; null when none could be had
  uint32_t readers = 0;  // the reader mask the chunk was taken with
  // The store it was taken from, kept open (and its mapping valid) while the chunk is in hand.
  std::shared_ptr<void> store;
};

struct RecycleRecord {
  int32_t id;
  uint32_t mask_at_receive;
  uint32_t receiver_id;
};

// The chunk's otherwise unused word at offset 4 carries a tag of the message written into it, so
// that a receiver can tell a chunk that has since been given to another message (a store made anew
// after every process that held it ended, or a chunk returned by a forced push) from its own. 0 means
// "not tagged" (a sender that leaves the word as it is).
uint32_t ChunkTag(uint32_t conn_id, uint32_t msg_id);
uint32_t* storage_tag(void* message_bytes);

// Takes a free chunk for a message of `length` bytes (65 to kMaxMessageSize) and marks it held by
// `readers`. The receiving side opens only stores that a sender made, and reads only chunks whose
// memory a sender wrote, so that what a slot names never makes a receiver allocate anything.
StorageRef acquire_storage(size_t length, uint32_t readers);
// Writes a message of `length` bytes and its tag into a chunk taken by `acquire_storage`; false when
// the store's memory faulted (another process cut it short): the chunk is then given back by the
// caller and the message goes another way.
bool write_storage(const StorageRef& chunk, size_t length, const void* data, uint32_t tag);
// The message bytes of chunk `id` for a message of `length` bytes; null for an invalid id. Touching
// them is unguarded: for tests.
void* find_storage(int32_t id, size_t length);
// Drops the claim of one receiver; the last claim returns the chunk to the free list.
void recycle_storage(const RecycleRecord& record, size_t length);

enum class ChunkCopy {
  kCopied,        // `out` holds the message; this receiver's claim was dropped
  kNotFound,      // no such chunk (forged or stale slot); logged
  kOtherMessage,  // the chunk holds another message (tagged for it)
  kNotHeld,       // the chunk is not held for this receiver
  kReused,        // the chunk was given to another message while it was copied
  kCut,           // another process cut the store's file short; logged
};
// Copies the message of chunk `id` (a message of `length` bytes tagged `tag`) for the receiver of
// `claim` and then drops that claim. The chunk is read in place under a guard, so that a store cut
// short by another process, also during the copy, costs the message and nothing else.
ChunkCopy copy_storage(int32_t id, size_t length, uint32_t tag, const RecycleRecord& claim,
                       std::vector<uint8_t>& out);
// Returns the chunk named by a slot record that a forced push is about to overwrite. Returns true.
bool clear_message(const SlotMessage& old_record);
// Gives back chunk `id` of the store of that length, whoever took it (tests).
void return_storage(int32_t id, size_t length);
// Gives back a chunk taken by `acquire_storage` whose message was never pushed, while its reader mask
// still holds what it was taken with. When the mapping it was taken from has since been lost to a cut,
// it goes back to the store opened again (now, or at the next opening, at most a second later) if
// that is still the same file with its head whole; otherwise the chunk went with the cut.
void return_storage(const StorageRef& chunk, size_t length);
// Whether chunk `id` of that length is still held by `receiver_id` (a reader re-checks after a copy).
bool storage_held_by(int32_t id, size_t length, uint32_t receiver_id);
// A store's memory goes with its last handle. A sender whose process ends before any receiver has
// opened the store of a queued message would take that message with it, so every chunk whose slot
// was queued is noted here, and at exit the process waits, at most `kSenderExitLinger`, until each
// noted chunk was read by every receiver it was sent to (or reused).
inline constexpr std::chrono::milliseconds kSenderExitLinger{3000};
void note_sent_storage(const StorageRef& chunk, uint32_t tag);
// The wait of the exit, at most `limit`; true when no noted chunk depends on this process any more.
bool linger_sent_storage(std::chrono::milliseconds limit);
// Makes the process's map of stores (see InitProcessObjects).
void chunk_storages_map_init();
// Stores this process keeps open for the messages of others when it has no chunk in hand of them: the
// least recently used beyond this many are closed (opened again when a message needs them).
inline constexpr size_t kMaxKeptStores = 16;
// Mappings of one store lost to cuts (or found made anew by another process) after which this process
// does not open that store again: its large messages go in fragments, others' in it are lost.
inline constexpr unsigned kMaxStoreLosses = 3;
// Stores this process has open now (tests).
size_t open_storage_count();
// View of the store of a chunk size, made when missing (tests); null when it cannot be opened.
void* chunk_storages(size_t chunk_size);

}  // namespace ipc::shm
