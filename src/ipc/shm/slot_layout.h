// Byte layout of the broadcast queue shared by all processes of the product. Fixed byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipc::shm {

constexpr size_t kSlotDataSize = 64;
constexpr size_t kSlotCount = 256;
// Largest message a channel sends or accepts. A slot or chunk that announces more is damage or
// forgery: no sender of the product writes it.
inline constexpr size_t kMaxMessageSize = 16u << 20;

// The message record of a slot (bytes 0-79).
struct SlotMessage {
  uint32_t conn_id;
  int32_t remain;
  uint32_t msg_id;
  uint8_t storage;
  uint8_t reserved[3];
  uint8_t data[kSlotDataSize];
};
static_assert(sizeof(SlotMessage) == 80);

struct alignas(8) QueueSlot {
  SlotMessage msg;
  uint64_t read_word;    // bits 0-31 readers still to read, 32-55 change counter, 56-63 epoch
  uint64_t commit_word;  // 0 never written; ~index once written; index + 256 once read by all
};
static_assert(sizeof(QueueSlot) == 96);

struct alignas(64) ChannelQueue {
  uint32_t connections;  // bit i: receiver i connected
  uint32_t head_lock;
  uint8_t constructed;
  uint8_t reserved0[55];
  uint32_t commit_index;
  uint8_t reserved1[60];
  uint64_t epoch;  // bits 56-63
  uint8_t reserved2[56];
  QueueSlot slots[kSlotCount];
  uint8_t reserved3[64];
};
static_assert(offsetof(ChannelQueue, head_lock) == 4);
static_assert(offsetof(ChannelQueue, constructed) == 8);
static_assert(offsetof(ChannelQueue, commit_index) == 64);
static_assert(offsetof(ChannelQueue, epoch) == 128);
static_assert(offsetof(ChannelQueue, slots) == 192);
static_assert(sizeof(ChannelQueue) == 24832);

}  // namespace ipc::shm
