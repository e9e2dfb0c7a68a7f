// The broadcast slot queue: 256 slots in shared memory that any number of writers fill and every
// connected receiver reads once, each with its own cursor. Lock-free; see slot_layout.h for the bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ipc/shm/slot_layout.h"

namespace ipc::shm {

enum class PushResult { kOk, kNoReader, kFull };

enum class PopResult {
  kOk,     // a record was copied out; the cursor moved on
  kEmpty,  // nothing written at the cursor yet
  kGap,    // the slot at the cursor holds a later index: the message at the cursor was overwritten
  kTorn,   // the slot was overwritten while it was copied; the cursor moved on, the record is lost
};

// How long a slot may stay claimed by a writer that never commits before it counts as abandoned
// (its process died, or stopped, between claim and commit, which only write memory). Once a claim of
// a queue was abandoned (a peer can claim slots and never write them, again and again), later claims
// of that queue are waited for only briefly until one is seen committed.
inline constexpr std::chrono::milliseconds kClaimStallTimeout{500};
inline constexpr std::chrono::milliseconds kStuckClaimStallTimeout{50};
// How long the head lock is waited for (it guards the queue's one-time set-up), and how long once it
// was seen held for good; see `RememberedSpinLock`.
inline constexpr std::chrono::milliseconds kHeadLockLimit{500};
inline constexpr std::chrono::milliseconds kStuckHeadLockLimit{2};

// Sets the queue's head up once. `key` names the queue (its shared memory's name) in the memory of
// stuck locks and in the log. False when the queue's memory faulted (cut short by another process).
//
// The other operations touch the queue's memory unguarded: their callers run them under a guard of
// the queue's mapping (platform/memory_guard.h). On a queue lost to a cut they run on zero pages,
// where every wait of theirs ends at once (no receiver, nothing committed).
bool InitializeHead(ChannelQueue* q, const std::string& key);

// The wait for a claimed slot of the queue `key`, and what ends it: the claim was abandoned.
std::chrono::milliseconds ClaimStallLimit(const std::string& key);
void NoteAbandonedClaim(const std::string& key, uint32_t index, std::chrono::milliseconds waited);

// One attempt; never waits but for the back-off of a lost compare-and-swap or a writer that is
// between its claim and its commit. `stall_key` names the queue for the memory of abandoned claims
// (empty: none, every stall waits the full time-out).
PushResult Push(ChannelQueue* q, const SlotMessage& record, const std::string& stall_key = {});
// Overwrites the oldest slot when readers have not read it; those readers are dropped from the
// connection mask. `on_evict` (attempt, mask, evicted bits) is told of each eviction.
PushResult ForcedPush(ChannelQueue* q, const SlotMessage& record,
                      const std::function<void(unsigned, uint32_t, uint32_t)>& on_evict = {},
                      const std::string& stall_key = {});
// Reads the slot at `cursor` for receiver `receiver_id` (its bit).
PopResult Pop(ChannelQueue* q, uint32_t receiver_id, uint32_t& cursor, SlotMessage& out);
// Gives up the slot at `cursor` without reading it (a claim that was never committed): drops this
// receiver's bit and moves the cursor on.
void Skip(ChannelQueue* q, uint32_t receiver_id, uint32_t& cursor);

// Sets the lowest clear bit of the connection mask; returns it, or 0 when all 32 are taken.
uint32_t ConnectReceiver(ChannelQueue* q);
void DisconnectReceiver(ChannelQueue* q, uint32_t receiver_id);
uint32_t Connections(const ChannelQueue* q);
uint32_t CommitIndex(const ChannelQueue* q);
uint8_t Epoch(const ChannelQueue* q);

}  // namespace ipc::shm
