// The broadcast slot queue: 256 slots in shared memory that any number of writers fill and every
// connected receiver reads once, each with its own cursor. Lock-free; see slot_layout.h for the bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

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
// (its process died between claim and commit).
inline constexpr std::chrono::milliseconds kClaimStallTimeout{2000};

void InitializeHead(ChannelQueue* q);

// One attempt; never waits but for the back-off of a lost compare-and-swap or a writer that is
// between its claim and its commit.
PushResult Push(ChannelQueue* q, const SlotMessage& record);
// Overwrites the oldest slot when readers have not read it; those readers are dropped from the
// connection mask. `on_evict` (attempt, mask, evicted bits) is told of each eviction.
PushResult ForcedPush(ChannelQueue* q, const SlotMessage& record,
                      const std::function<void(unsigned, uint32_t, uint32_t)>& on_evict = {});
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
