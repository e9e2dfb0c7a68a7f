/*
 * Encodes and decodes a tagged binary format in which every field starts with a head holding a
 * 4-bit type and a tag, followed by a payload that depends on the type: big-endian integers in the
 * narrowest width that holds the value, length-prefixed strings and byte blocks, counted lists and
 * maps, and structs closed by an end head. CodecBuffer is a growable NUL-terminated byte block.
 * CodecArray packs variable-length elements into one block indexed by offsets, and CodecMap pairs
 * two such arrays of equal count. A CodecStream owns a buffer that writers append to and readers
 * walk with a position, looking fields up by ascending tag so that absent optional fields are
 * passed over. Freed blocks are kept per thread and handed to the next buffers and arrays.
 */
#include "report/codec/codec.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace codec {
namespace {

// Every buffer, array and string length stays below this, so a size plus its terminator fits both
// the uint32 capacities and the int32 offsets.
constexpr uint32_t kMaxLength = 0x7FFFFFF0u;  // offsets of arrays are int32

// Formats into the stream's fixed error field, cutting a longer message to fit; readers that
// reject malformed input leave their last message there for the caller.
void SetError(CodecStream* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(stream->error, sizeof(stream->error), format, args);
  va_end(args);
}

// Bytes left after the position; never negative even when a caller moved the position too far.
uint32_t Remaining(const CodecStream* stream) {
  const uint32_t length = stream->buffer->length;
  return stream->position < length ? length - stream->position : 0;
}

// Checks that `size` bytes follow the position without moving it; the 64-bit size lets callers
// pass a prefix plus a 32-bit length, such as 4 + size, without wrapping.
int Need(CodecStream* stream, uint64_t size) {
  if (size > Remaining(stream)) {
    SetError(stream, "buffer overflow when peekBuf, over %u.", stream->buffer->length);
    return kMalformed;
  }
  return kOk;
}

// Pointer to the next unread byte; dereference it only after Need has confirmed enough bytes
// remain.
const uint8_t* At(const CodecStream* stream) { return stream->buffer->data + stream->position; }

// Example: bytes 01 2C with size 2 give 0x012C, which is 300.
uint64_t ReadBigEndian(const uint8_t* p, int size) {
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = (v << 8) | p[i];
  return v;
}

// Writes the low `size` bytes of v, most significant first, the inverse of ReadBigEndian: 300 with
// size 2 becomes 01 2C.
void PutBigEndian(uint8_t* p, uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// Every writer appends through here, so a growth failure in the buffer surfaces as kBadArgument.
int Append(CodecStream* stream, const void* bytes, size_t length) {
  return BufferAppend(stream->buffer, bytes, length);
}

// Declared ahead because skipping is mutually recursive: lists, maps and structs skip their
// elements through SkipWholeField and SkipToStructEndAt, which call back into SkipFieldAt.
int SkipFieldAt(CodecStream* stream, uint8_t type, int depth);

// Reads a head at the position and moves past it.
int TakeHead(CodecStream* stream, uint8_t* type, uint8_t* tag) {
  uint32_t head_length = 0;
  int rc = peekHead(stream, type, tag, &head_length);
  if (rc != kOk) return rc;
  // peekHead only records the head in stream->head; passing it here is what lets the typed readers
  // find the type in head[0] afterwards.
  stream->position += head_length;
  return kOk;
}

// A complete field (head and payload) at the position.
int SkipWholeField(CodecStream* stream, int depth) {
  uint8_t type = 0, tag = 0;
  int rc = TakeHead(stream, &type, &tag);
  if (rc != kOk) return rc;
  // The depth passed on is checked against kMaxDepth in SkipFieldAt, which bounds the recursion on
  // deeply nested input.
  return SkipFieldAt(stream, type, depth);
}

// Leaves the position after the matching struct end; `end_head` gets where that head starts.
int SkipToStructEndAt(CodecStream* stream, int depth, uint32_t* end_head = nullptr) {
  // `level` counts open structs, starting at 1 for the one being skipped; a nested begin raises
  // it, an end lowers it, and only the end that brings it to 0 matches. Example: begin, int,
  // begin, end, end stops after the second end.
  int level = 1;
  while (true) {
    const uint32_t head_start = stream->position;
    uint8_t type = 0, tag = 0;
    int rc = TakeHead(stream, &type, &tag);
    if (rc != kOk) return rc;
    if (type == kTypeStructBegin) {
      // The budget counts both the caller's depth and the structs opened here, so a long run of
      // begin heads fails once depth + level reaches kMaxDepth.
      if (depth + level >= kMaxDepth) {
        SetError(stream, "nesting too deep");
        return kMalformed;
      }
      ++level;
    } else if (type == kTypeStructEnd) {
      if (--level == 0) {
        // end_head is where the end head starts, not past it, so readStruct can take the struct's
        // inner bytes as start..end_head without the closing head.
        if (end_head != nullptr) *end_head = head_start;
        return kOk;
      }
    } else {
      // Other fields are skipped at the current nesting, so lists inside nested structs count
      // toward the same depth limit.
      rc = SkipFieldAt(stream, type, depth + level);
      if (rc != kOk) return rc;
    }
  }
}

// Reads a signed integer field of tag 0 accepting types 0, 1, 2, 12: the counts and lengths.
int ReadCount(CodecStream* stream, int32_t* count) {
  *count = 0;
  // Counts are written as an ordinary tag-0 integer field by writeInt32, so an empty list's count
  // is a bare head; required turns a missing count into kMalformed.
  return readInt32(stream, count, 0, true);
}

int SkipFieldAt(CodecStream* stream, uint8_t type, int depth) {
  // Checked before any payload is read, so input nested past kMaxDepth fails with an error instead
  // of exhausting the call stack.
  if (depth >= kMaxDepth) {
    SetError(stream, "nesting too deep");
    return kMalformed;
  }
  int rc = kOk;
  switch (type) {
    case kTypeInt8:
      rc = Need(stream, 1);
      if (rc == kOk) stream->position += 1;
      return rc;
    case kTypeInt16:
      rc = Need(stream, 2);
      if (rc == kOk) stream->position += 2;
      return rc;
    case kTypeInt32:
    case kTypeFourBytes:
      rc = Need(stream, 4);
      if (rc == kOk) stream->position += 4;
      return rc;
    case kTypeInt64:
    case kTypeEightBytes:
      rc = Need(stream, 8);
      if (rc == kOk) stream->position += 8;
      return rc;
    case kTypeString1: {
      rc = Need(stream, 1);
      if (rc != kOk) return rc;
      // The length byte follows the head; Need for 1 + size covers it and the payload before
      // anything moves. Example: length byte 5 needs 6 bytes, else the position stays at the
      // length byte.
      const uint32_t size = At(stream)[0];
      rc = Need(stream, 1ull + size);
      if (rc == kOk) stream->position += 1 + size;
      return rc;
    }
    case kTypeString4: {
      rc = Need(stream, 4);
      if (rc != kOk) return rc;
      // Even a length of 0xFFFFFFFF plus 4 is exact in 64 bits, so Need rejects it against the
      // buffer; a length that passes is within the remaining bytes and fits the uint32 position.
      const uint64_t size = ReadBigEndian(At(stream), 4);
      rc = Need(stream, 4 + size);
      if (rc == kOk) stream->position += static_cast<uint32_t>(4 + size);
      return rc;
    }
    case kTypeMap:
    case kTypeList: {
      int32_t count = 0;
      rc = ReadCount(stream, &count);
      if (rc != kOk) return rc;
      // A count of 0 or below has no elements to skip.
      const int64_t fields = count <= 0 ? 0 : type == kTypeMap ? 2 * static_cast<int64_t>(count) : count;
      for (int64_t i = 0; i < fields; ++i) {
        // Each element is a whole field with its own head, nested one level deeper than the
        // container.
        rc = SkipWholeField(stream, depth + 1);
        if (rc != kOk) return rc;
      }
      return kOk;
    }
    case kTypeStructBegin:
      // The begin head has already been passed; this moves to just after the matching end head.
      return SkipToStructEndAt(stream, depth);
    // An end head or a Zero head carries no payload; the head, already passed, is all there is.
    case kTypeStructEnd:
    case kTypeZero:
      return kOk;
    // A bytes payload is an inner head that must have Int8 type, then a tag-0 count field, then
    // that many raw bytes, the layout writeBytes produces.
    case kTypeBytes: {
      uint8_t inner_type = 0, inner_tag = 0;
      rc = TakeHead(stream, &inner_type, &inner_tag);
      if (rc != kOk) return rc;
      if (inner_type != kTypeInt8) {
        SetError(stream, "skipField with invalid type, type value: %d, %d.", 13, inner_type);
        return kMalformed;
      }
      int32_t size = 0;
      rc = ReadCount(stream, &size);
      if (rc != kOk) return rc;
      if (size < 0) {
        SetError(stream, "invalid size: %d", size);
        return kMalformed;
      }
      // The size was checked non-negative just above, so widening it cannot turn a negative count
      // into a huge length.
      rc = Need(stream, static_cast<uint64_t>(size));
      if (rc == kOk) stream->position += static_cast<uint32_t>(size);
      return rc;
    }
    default:
      SetError(stream, "skipField with invalid type, type value:%d.", type);
      return kMalformed;
  }
}

// Integer payload of the head just passed, sign-extended. `widest` is the widest accepted type.
int ReadInteger(CodecStream* stream, uint8_t tag, uint8_t widest, const char* name, int64_t* out) {
  // Relies on being called right after readHead, which stored the passed head's type in head[0].
  const uint8_t type = stream->head[0];
  // writeChar encodes zero as a bare Zero head, so it reads as 0 with no payload at any width.
  if (type == kTypeZero) {
    *out = 0;
    return kOk;
  }
  // The integer types are numbered by width, so rejecting any type above `widest` keeps every
  // accepted value inside the caller's type: readShort given an Int32 field fails here rather than
  // truncating.
  if (type > widest) {
    SetError(stream, "read '%s' type mismatch, tag: %d, get type: %d.", name, tag, type);
    return kMalformed;
  }
  // With type at most Int64 here, the type doubles as the log2 of the payload width: an Int16
  // field has 2 bytes.
  const int size = 1 << type;  // 1, 2, 4, 8
  int rc = Need(stream, size);
  if (rc != kOk) return rc;
  const uint64_t raw = ReadBigEndian(At(stream), size);
  stream->position += size;
  // Casting through the signed type of the field's own width sign-extends: an Int8 payload FF
  // becomes -1, not 255.
  switch (type) {
    case kTypeInt8: *out = static_cast<int8_t>(raw); break;
    case kTypeInt16: *out = static_cast<int16_t>(raw); break;
    case kTypeInt32: *out = static_cast<int32_t>(raw); break;
    default: *out = static_cast<int64_t>(raw); break;
  }
  return kOk;
}

// Turns readHead's kAbsent into success for an optional field.
inline int Settle(int rc) { return rc == kAbsent ? kOk : rc; }

template <typename T>
int ReadTypedInteger(CodecStream* stream, T* value, uint8_t tag, bool required, uint8_t widest,
                     const char* name) {
  // Null arguments return kBadArgument without setting error text. For an absent optional field
  // Settle gives kOk and *value keeps what it held, so callers preset their defaults.
  if (stream == nullptr || stream->buffer == nullptr || value == nullptr) return kBadArgument;
  int rc = readHead(stream, tag, required);
  if (rc != kOk) return Settle(rc);
  int64_t v = 0;
  rc = ReadInteger(stream, tag, widest, name, &v);
  if (rc != kOk) return rc;
  *value = static_cast<T>(v);
  return kOk;
}

bool ValidStream(const CodecStream* stream) { return stream != nullptr && stream->buffer != nullptr; }

// A string field written with the head form that fits its length (map keys and values).
int WriteStringField(CodecStream* stream, const uint8_t* bytes, uint32_t length, uint8_t tag) {
  return writeString(stream, bytes, length, tag);
}

}  // namespace

// ---- CodecBuffer ----

namespace {

// The blocks of freed buffers, kept by each thread for its next buffers: encoding one event makes and
// frees a dozen buffers of a few KiB, and the allocator, asked again for each, sorts its free lists
// on every such request, which costs more than the encoding itself. Trivially destructible, so that
// a buffer freed by a thread's last destructors still finds it; `closed` then sends blocks back to
// the allocator.
struct BlockCache {
  // At most this many blocks are kept per thread; KeepOrFreeBlock frees further ones, and also any
  // block under 512 bytes or over 64 KiB.
  static constexpr size_t kBlocks = 16;
  // Small blocks are cheap to get again; kept blocks grow to what the thread's encodings need.
  static constexpr uint32_t kSmallestKept = 512;
  static constexpr uint32_t kLargestKept = 64 * 1024;
  // data and capacity are parallel stacks whose top is at count - 1; as thread_local storage of a
  // trivial type, every field starts zeroed, with count 0 and closed false.
  uint8_t* data[kBlocks];
  uint32_t capacity[kBlocks];
  size_t count;
  // Set only by BlockCacheOwner's destructor; after that KeepOrFreeBlock frees at once, since no
  // destructor would run again to free blocks kept later.
  bool closed;
};
// Buffers and arrays of a thread share this cache: a block freed from an array's offsets may
// return as a buffer's data, since all are plain malloc blocks sized in bytes.
thread_local BlockCache t_blocks;

// Gives the thread's kept blocks back when the thread ends.
struct BlockCacheOwner {
  // Runs at thread exit, but only in threads that have called KeepOrFreeBlock, because that is
  // where the owner object is created.
  ~BlockCacheOwner() {
    t_blocks.closed = true;
    for (size_t i = 0; i < t_blocks.count; ++i) std::free(t_blocks.data[i]);
    t_blocks.count = 0;
  }
};

// Pops the most recently kept block; false when the thread has none, and callers then allocate
// their own.
bool TakeBlock(uint8_t** data, uint32_t* capacity) {
  BlockCache& cache = t_blocks;
  if (cache.count == 0) return false;
  --cache.count;
  *data = cache.data[cache.count];
  *capacity = cache.capacity[cache.count];
  return true;
}

void KeepOrFreeBlock(uint8_t* data, uint32_t capacity) {
  // Creating the owner on this path ties the thread's cleanup to the first time a block could be
  // kept.
  thread_local BlockCacheOwner owner;  // made with the thread's first kept block
  BlockCache& cache = t_blocks;
  // A block that cannot be kept is freed here, so the caller gives up ownership either way.
  if (cache.closed || cache.count == BlockCache::kBlocks || capacity < BlockCache::kSmallestKept ||
      capacity > BlockCache::kLargestKept) {
    std::free(data);
    return;
  }
  cache.data[cache.count] = data;
  cache.capacity[cache.count] = capacity;
  ++cache.count;
}

}  // namespace

CodecBuffer* NewBuffer() {
  // calloc leaves length 0; a reused block keeps its larger capacity, so the first appends need no
  // realloc.
  auto* buffer = static_cast<CodecBuffer*>(std::calloc(1, sizeof(CodecBuffer)));
  if (buffer == nullptr) return nullptr;
  if (!TakeBlock(&buffer->data, &buffer->capacity)) {
    // Without a kept block the buffer starts with room only for its terminator; the first append
    // grows it to at least kMinGrowth.
    buffer->data = static_cast<uint8_t*>(std::malloc(1));
    if (buffer->data == nullptr) {
      std::free(buffer);
      return nullptr;
    }
    buffer->capacity = 1;
  }
  // Each operation in this file keeps data[length] at 0, so data reads as a C string when the
  // contents hold no NUL.
  buffer->data[0] = 0;
  return buffer;
}

void FreeBuffer(CodecBuffer* buffer) {
  if (buffer == nullptr) return;
  // The block returns to the thread's cache or to free; the buffer struct itself is freed in every
  // case.
  KeepOrFreeBlock(buffer->data, buffer->capacity);
  std::free(buffer);
}

// The least room an appended-to buffer or array grows to: an encoding appends many small pieces,
// and growing a byte at a time from nothing costs a reallocation for each of the first doublings.
constexpr uint64_t kMinGrowth = 256;

// Room for `needed` bytes and the terminator; appends grow to twice that, assignments to the size.
static int Reserve(CodecBuffer* buffer, uint64_t needed, bool exact = false) {
  // Fails before any realloc when data and terminator would reach kMaxLength, leaving the buffer
  // unchanged.
  if (needed + 1 > kMaxLength) return kBadArgument;
  if (needed + 1 <= buffer->capacity) return kOk;
  // Example: an append bringing a 300-byte buffer to 310 grows capacity to 622; an assignment of
  // 1000 bytes gets exactly 1001.
  uint64_t capacity = exact ? needed + 1 : std::max(kMinGrowth, (needed + 1) * 2);
  // The cap still holds needed + 1, thanks to the check at the top.
  if (capacity > kMaxLength) capacity = kMaxLength;
  // On failure realloc leaves the old block in place, so the buffer stays valid with its old
  // contents.
  auto* data = static_cast<uint8_t*>(std::realloc(buffer->data, capacity));
  if (data == nullptr) return kBadArgument;
  buffer->data = data;
  buffer->capacity = static_cast<uint32_t>(capacity);
  return kOk;
}

int BufferAppend(CodecBuffer* buffer, const void* bytes, size_t length) {
  if (buffer == nullptr || (bytes == nullptr && length != 0)) return kBadArgument;
  const uint64_t needed = static_cast<uint64_t>(buffer->length) + length;
  if (length > kMaxLength || Reserve(buffer, needed) != kOk) return kBadArgument;
  if (length != 0) std::memcpy(buffer->data + buffer->length, bytes, length);
  // The new length fits uint32 because Reserve refused anything from kMaxLength up.
  buffer->length = static_cast<uint32_t>(needed);
  buffer->data[buffer->length] = 0;
  return kOk;
}

int BufferAssign(CodecBuffer* buffer, const void* bytes, size_t length) {
  if (buffer == nullptr || (bytes == nullptr && length != 0)) return kBadArgument;
  if (length > kMaxLength || Reserve(buffer, length, true) != kOk) return kBadArgument;
  // memmove lets `bytes` lie inside this same buffer; such a range is never longer than the
  // contents, so Reserve above did not move the block.
  if (length != 0) std::memmove(buffer->data, bytes, length);
  buffer->length = static_cast<uint32_t>(length);
  buffer->data[length] = 0;
  return kOk;
}

// ---- CodecArray ----

CodecArray* NewArray(const char* type_name) {
  if (type_name == nullptr) return nullptr;
  auto* array = static_cast<CodecArray*>(std::calloc(1, sizeof(CodecArray)));
  if (array == nullptr) return nullptr;
  array->type_name = strdup(type_name);
  uint8_t* block = nullptr;
  uint32_t capacity = 0;
  // The offsets need room for at least the first one; ArrayPush grows both blocks as needed.
  if (TakeBlock(&block, &capacity) && capacity >= 4 * sizeof(int32_t)) {
    array->offsets = reinterpret_cast<int32_t*>(block);
    array->offset_capacity = capacity / sizeof(int32_t);
  } else {
    if (block != nullptr) std::free(block);
    array->offsets = static_cast<int32_t*>(std::malloc(4 * sizeof(int32_t)));
    array->offset_capacity = 4;
  }
  if (!TakeBlock(&array->data, &array->data_capacity)) {
    array->data = static_cast<uint8_t*>(std::malloc(16));
    array->data_capacity = 16;
  }
  // FreeArray copes with any of these being null, so one path releases whatever was obtained,
  // including a failed strdup.
  if (array->type_name == nullptr || array->offsets == nullptr || array->data == nullptr) {
    FreeArray(array);
    return nullptr;
  }
  // Starts the invariant that offsets[i] and offsets[i + 1] bound element i, with offsets[count]
  // equal to data_length.
  array->offsets[0] = 0;
  return array;
}

void FreeArray(CodecArray* array) {
  if (array == nullptr) return;
  std::free(array->type_name);
  if (array->offsets != nullptr) {
    // The capacity is converted back to bytes so the cache records the block's real size.
    KeepOrFreeBlock(reinterpret_cast<uint8_t*>(array->offsets), array->offset_capacity * sizeof(int32_t));
  }
  if (array->data != nullptr) KeepOrFreeBlock(array->data, array->data_capacity);
  std::free(array);
}

// Grows exactly to the requested totals, unlike ArrayPush's doubling, so a caller that knows its
// counts avoids repeated reallocs; count elements need count + 1 offsets, so 10 elements into an
// empty array need 11.
int ArrayReserve(CodecArray* array, size_t count, size_t bytes) {
  if (array == nullptr) return kBadArgument;
  const uint64_t offsets_needed = static_cast<uint64_t>(array->count) + count + 1;
  const uint64_t data_needed = static_cast<uint64_t>(array->data_length) + bytes;
  if (offsets_needed > kMaxLength / sizeof(int32_t) || data_needed > kMaxLength) return kBadArgument;
  if (offsets_needed > array->offset_capacity) {
    // If the offsets grow but the data realloc fails, the larger offsets block stays; the contents
    // are unaffected either way.
    auto* offsets = static_cast<int32_t*>(std::realloc(array->offsets, offsets_needed * sizeof(int32_t)));
    if (offsets == nullptr) return kBadArgument;
    array->offsets = offsets;
    array->offset_capacity = static_cast<uint32_t>(offsets_needed);
  }
  if (data_needed > array->data_capacity) {
    auto* data = static_cast<uint8_t*>(std::realloc(array->data, data_needed));
    if (data == nullptr) return kBadArgument;
    array->data = data;
    array->data_capacity = static_cast<uint32_t>(data_needed);
  }
  return kOk;
}

int ArrayPush(CodecArray* array, const void* bytes, size_t length) {
  if (array == nullptr || (bytes == nullptr && length != 0)) return kBadArgument;
  const uint64_t data_needed = static_cast<uint64_t>(array->data_length) + length;
  if (length > kMaxLength || data_needed > kMaxLength) return kBadArgument;
  const uint64_t offsets_needed = static_cast<uint64_t>(array->count) + 2;
  if (offsets_needed > array->offset_capacity) {
    // Offsets grow to at least 64 entries, kMinGrowth bytes, or twice what is needed: a push onto
    // 3 elements with room for 4 offsets needs 5 and gets 64.
    const uint64_t capacity = std::max(kMinGrowth / sizeof(int32_t), offsets_needed * 2);
    if (capacity > kMaxLength / sizeof(int32_t)) return kBadArgument;
    auto* offsets = static_cast<int32_t*>(std::realloc(array->offsets, capacity * sizeof(int32_t)));
    if (offsets == nullptr) return kBadArgument;
    array->offsets = offsets;
    array->offset_capacity = static_cast<uint32_t>(capacity);
  }
  if (data_needed > array->data_capacity) {
    // Data doubles likewise, capped at kMaxLength, which data_needed never exceeds after the check
    // above.
    uint64_t capacity = std::max(kMinGrowth, data_needed * 2);
    if (capacity > kMaxLength) capacity = kMaxLength;
    auto* data = static_cast<uint8_t*>(std::realloc(array->data, capacity));
    if (data == nullptr) return kBadArgument;
    array->data = data;
    array->data_capacity = static_cast<uint32_t>(capacity);
  }
  if (length != 0) std::memcpy(array->data + array->data_length, bytes, length);
  // Each push adds one end offset; a zero-length element has equal neighbouring offsets.
  array->data_length = static_cast<int32_t>(data_needed);
  array->count += 1;
  array->offsets[array->count] = array->data_length;
  return kOk;
}

int ArrayGet(const CodecArray* array, int32_t i, const uint8_t** bytes, uint32_t* length) {
  // Gives a pointer into the array's block, valid only until a push or reserve reallocates it.
  // Example: elements "ab" and "c" have offsets 0, 2, 3, so element 1 is data + 2 with length 1.
  if (array == nullptr || bytes == nullptr || length == nullptr || i < 0 || i >= array->count) {
    return kBadArgument;
  }
  *bytes = array->data + array->offsets[i];
  *length = static_cast<uint32_t>(array->offsets[i + 1] - array->offsets[i]);
  return kOk;
}

// ---- CodecMap ----

CodecMap* NewMap(const char* value_type_name) {
  auto* map = static_cast<CodecMap*>(std::calloc(1, sizeof(CodecMap)));
  if (map == nullptr) return nullptr;
  // Keys are stored in an array named "string"; the values' type name later decides in writeMap
  // whether values are written as bytes fields or as strings.
  map->keys = NewArray("string");
  map->values = NewArray(value_type_name);
  if (map->keys == nullptr || map->values == nullptr) {
    FreeMap(map);
    return nullptr;
  }
  return map;
}

void FreeMap(CodecMap* map) {
  if (map == nullptr) return;
  FreeArray(map->keys);
  FreeArray(map->values);
  std::free(map);
}

// Keys and values go to separate arrays at the same index; there is no lookup, so a repeated key
// is stored as another pair.
int MapPut(CodecMap* map, const void* key, size_t key_length, const void* value, size_t value_length) {
  if (map == nullptr) return kBadArgument;
  int rc = ArrayPush(map->keys, key, key_length);
  if (rc != kOk) return rc;
  rc = ArrayPush(map->values, value, value_length);
  if (rc != kOk) {
    // Keep both arrays of equal count: drop the key again.
    map->keys->count -= 1;
    map->keys->data_length = map->keys->offsets[map->keys->count];
  }
  return rc;
}

// ---- CodecStream ----

CodecStream* NewStream() {
  // calloc leaves position 0 and an empty error text.
  auto* stream = static_cast<CodecStream*>(std::calloc(1, sizeof(CodecStream)));
  if (stream == nullptr) return nullptr;
  stream->buffer = NewBuffer();
  if (stream->buffer == nullptr) {
    std::free(stream);
    return nullptr;
  }
  return stream;
}

void FreeStream(CodecStream* stream) {
  if (stream == nullptr) return;
  FreeBuffer(stream->buffer);
  std::free(stream);
}

int StreamSetBytes(CodecStream* stream, const void* bytes, size_t length) {
  if (!ValidStream(stream)) return kBadArgument;
  int rc = BufferAssign(stream->buffer, bytes, length);
  if (rc != kOk) return rc;
  // Resetting position and error readies the stream to be read from the start; readStruct fills a
  // fresh stream this way from another stream's bytes.
  stream->position = 0;
  stream->error[0] = 0;
  return kOk;
}

// ---- Writers ----

int writeHead(CodecStream* stream, uint8_t type, uint8_t tag) {
  if (!ValidStream(stream)) return kBadArgument;
  // The head is recorded as well as written, mirroring what peekHead records when reading.
  stream->head[0] = type;
  stream->head[1] = tag;
  // Tags 0 to 14 share one byte with the type, tag in the high nibble; higher tags use an
  // 0xF0|type byte followed by the tag, so tag 20 takes two bytes, and peekHead tells the forms
  // apart by the first byte.
  if (tag < 15) {
    const uint8_t byte = static_cast<uint8_t>((tag << 4) | (type & 0x0F));
    return Append(stream, &byte, 1);
  }
  const uint8_t bytes[2] = {static_cast<uint8_t>(0xF0 | (type & 0x0F)), tag};
  return Append(stream, bytes, 2);
}

int writeChar(CodecStream* stream, int8_t value, uint8_t tag) {
  // Each wider writer falls through to the narrower one when the value fits, ending here; zero
  // becomes a bare Zero head with no payload.
  if (value == 0) return writeHead(stream, kTypeZero, tag);
  int rc = writeHead(stream, kTypeInt8, tag);
  if (rc != kOk) return rc;
  const uint8_t byte = static_cast<uint8_t>(value);
  return Append(stream, &byte, 1);
}

int writeShort(CodecStream* stream, int16_t value, uint8_t tag) {
  if (value >= -128 && value <= 127) return writeChar(stream, static_cast<int8_t>(value), tag);
  int rc = writeHead(stream, kTypeInt16, tag);
  if (rc != kOk) return rc;
  uint8_t bytes[2];
  // The unsigned cast keeps the two's-complement bits, so -200 is written as FF 38.
  PutBigEndian(bytes, static_cast<uint16_t>(value), 2);
  return Append(stream, bytes, 2);
}

int writeInt32(CodecStream* stream, int32_t value, uint8_t tag) {
  if (value >= -32768 && value <= 32767) return writeShort(stream, static_cast<int16_t>(value), tag);
  int rc = writeHead(stream, kTypeInt32, tag);
  if (rc != kOk) return rc;
  uint8_t bytes[4];
  PutBigEndian(bytes, static_cast<uint32_t>(value), 4);
  return Append(stream, bytes, 4);
}

int writeInt64(CodecStream* stream, int64_t value, uint8_t tag) {
  // Example: writeInt64(300) passes through writeInt32 to writeShort and emits an Int16 head plus
  // 01 2C.
  if (value >= INT32_MIN && value <= INT32_MAX) return writeInt32(stream, static_cast<int32_t>(value), tag);
  int rc = writeHead(stream, kTypeInt64, tag);
  if (rc != kOk) return rc;
  uint8_t bytes[8];
  PutBigEndian(bytes, static_cast<uint64_t>(value), 8);
  return Append(stream, bytes, 8);
}

int writeString(CodecStream* stream, const void* bytes, size_t length, uint8_t tag) {
  if (!ValidStream(stream) || (bytes == nullptr && length != 0) || length > kMaxLength) return kBadArgument;
  int rc;
  // Lengths under 256 take a one-byte size; 300 bytes get a String4 head and size 00 00 01 2C.
  if (length < 256) {
    rc = writeHead(stream, kTypeString1, tag);
    if (rc != kOk) return rc;
    const uint8_t size = static_cast<uint8_t>(length);
    rc = Append(stream, &size, 1);
  } else {
    rc = writeHead(stream, kTypeString4, tag);
    if (rc != kOk) return rc;
    uint8_t size[4];
    PutBigEndian(size, length, 4);
    rc = Append(stream, size, 4);
  }
  if (rc != kOk) return rc;
  return Append(stream, bytes, length);
}

int writeMap(CodecStream* stream, const CodecMap* map, uint8_t tag) {
  if (!ValidStream(stream) || map == nullptr || map->keys == nullptr || map->values == nullptr ||
      map->keys->count != map->values->count) {
    return kBadArgument;
  }
  // Values named "list<char>" are written as bytes fields, anything else as string fields; keys
  // take tag 0 and values tag 1 after a tag-0 count, the layout readStringBytesMap reads.
  const bool byte_values = std::strcmp(map->values->type_name, "list<char>") == 0;
  int rc = writeHead(stream, kTypeMap, tag);
  if (rc == kOk) rc = writeInt32(stream, map->keys->count, 0);
  for (int32_t i = 0; rc == kOk && i < map->keys->count; ++i) {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    // ArrayGet cannot fail here since i is below both counts.
    ArrayGet(map->keys, i, &bytes, &length);
    rc = WriteStringField(stream, bytes, length, 0);
    if (rc != kOk) break;
    ArrayGet(map->values, i, &bytes, &length);
    rc = byte_values ? writeBytes(stream, bytes, length, 1) : WriteStringField(stream, bytes, length, 1);
  }
  return rc;
}

int writeVector(CodecStream* stream, const CodecArray* array, uint8_t tag) {
  if (!ValidStream(stream) || array == nullptr) return kBadArgument;
  int rc = writeHead(stream, kTypeList, tag);
  if (rc == kOk) rc = writeInt32(stream, array->count, 0);
  for (int32_t i = 0; rc == kOk && i < array->count; ++i) {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ArrayGet(array, i, &bytes, &length);
    // Elements are appended as stored, with no head added, so the array must hold complete encoded
    // fields such as those readVector collects.
    rc = Append(stream, bytes, length);
  }
  return rc;
}

int writeBytes(CodecStream* stream, const void* bytes, size_t length, uint8_t tag) {
  // The length is written as an int32 field, hence the INT32_MAX limit.
  if (!ValidStream(stream) || (bytes == nullptr && length != 0) || length > static_cast<size_t>(INT32_MAX)) {
    return kBadArgument;
  }
  int rc = writeHead(stream, kTypeBytes, tag);
  if (rc != kOk) return rc;
  // This byte is a head of tag 0 with type nibble 0, which readBytes and SkipFieldAt expect as an
  // Int8 inner head before the tag-0 length field.
  const uint8_t inner = 0x00;
  rc = Append(stream, &inner, 1);
  if (rc == kOk) rc = writeInt32(stream, static_cast<int32_t>(length), 0);
  if (rc == kOk) rc = Append(stream, bytes, length);
  return rc;
}

int writeStruct(CodecStream* stream, const CodecRecord* record) {
  if (!ValidStream(stream) || record == nullptr || record->encode == nullptr) return kBadArgument;
  // Written in place; a record that fails to encode leaves the stream as it was.
  const uint32_t start = stream->buffer->length;
  int rc = writeHead(stream, kTypeStructBegin, 0);
  if (rc == kOk) rc = record->encode(record, stream);
  if (rc == kOk) rc = writeHead(stream, kTypeStructEnd, 0);
  if (rc != kOk) {
    // Truncating back to start also drops anything encode appended before it failed; the
    // terminator is restored at the old end.
    stream->buffer->length = start;
    stream->buffer->data[start] = 0;
  }
  return rc;
}

// ---- Lower-level reading ----

int peekHead(CodecStream* stream, uint8_t* type, uint8_t* tag, uint32_t* length) {
  // Reads the head at the position without moving it; `length` tells the caller how far to move,
  // and stream->head gets the type and tag.
  if (!ValidStream(stream) || type == nullptr || tag == nullptr || length == nullptr) return kBadArgument;
  if (Need(stream, 1) != kOk) return kMalformed;
  const uint8_t first = At(stream)[0];
  // A first byte of 0xF0 or more means tag nibble 15, the two-byte form, whose tag is the second
  // byte.
  if (first >= 0xF0) {
    if (Need(stream, 2) != kOk) return kMalformed;
    *type = first & 0x0F;
    *tag = At(stream)[1];
    *length = 2;
  } else {
    *type = first & 0x0F;
    *tag = first >> 4;
    *length = 1;
  }
  stream->head[0] = *type;
  stream->head[1] = *tag;
  return kOk;
}

int peekBuf(CodecStream* stream, void* destination, uint32_t size, uint32_t offset) {
  if (!ValidStream(stream) || (destination == nullptr && size != 0)) return kBadArgument;
  // offset + size is summed in 64 bits so large arguments cannot wrap past the check; the position
  // never moves.
  if (static_cast<uint64_t>(offset) + size > Remaining(stream)) {
    SetError(stream, "buffer overflow when peekBuf, over %u.", stream->buffer->length);
    return kMalformed;
  }
  if (size != 0) std::memcpy(destination, At(stream) + offset, size);
  return kOk;
}

// Fields are expected in ascending tag order: lower tags are skipped whole, and a higher tag or a
// struct end means absent, leaving the position at that head. Example: seeking tag 2 among fields
// 0, 1, 3 skips 0 and 1 and stops at 3.
int skipToTag(CodecStream* stream, uint8_t tag) {
  if (!ValidStream(stream)) return kBadArgument;
  while (true) {
    if (Remaining(stream) == 0) return kAbsent;  // a clean end: the field is not there
    uint8_t type = 0, found = 0;
    uint32_t head_length = 0;
    int rc = peekHead(stream, &type, &found, &head_length);
    if (rc == kMalformed) return kAbsent;  // a head cut short: the field is not there either
    if (rc != kOk) return rc;
    if (found == tag) return kOk;
    if (found > tag || type == kTypeStructEnd) {
      SetError(stream, "tag %d not found", found);
      return kAbsent;
    }
    stream->position += head_length;
    // Skipping starts at depth 0 for the field itself; nesting inside it still counts toward
    // kMaxDepth.
    rc = SkipFieldAt(stream, type, 0);
    if (rc != kOk) return rc;
  }
}

// On success the found head is passed and its type sits in head[0] for the typed reader; a missing
// required field becomes kMalformed with an error, a missing optional one stays kAbsent for
// Settle.
int readHead(CodecStream* stream, uint8_t tag, bool required) {
  int rc = skipToTag(stream, tag);
  if (rc == kAbsent) {
    if (!required) return kAbsent;
    SetError(stream, "require field not exist, tag: %d", tag);
    return kMalformed;
  }
  if (rc != kOk) return rc;
  uint8_t type = 0, found = 0;
  return TakeHead(stream, &type, &found);
}

// `type` must be that of a head already passed, as readHead or TakeHead leave it.
int skipField(CodecStream* stream, uint8_t type) {
  if (!ValidStream(stream)) return kBadArgument;
  return SkipFieldAt(stream, type, 0);
}

int skipToStructEnd(CodecStream* stream) {
  if (!ValidStream(stream)) return kBadArgument;
  return SkipToStructEndAt(stream, 0);
}

// ---- Readers ----

int readChar(CodecStream* stream, int8_t* value, uint8_t tag, bool required) {
  return ReadTypedInteger(stream, value, tag, required, kTypeInt8, "Char");
}
int readShort(CodecStream* stream, int16_t* value, uint8_t tag, bool required) {
  return ReadTypedInteger(stream, value, tag, required, kTypeInt16, "Short");
}
int readInt32(CodecStream* stream, int32_t* value, uint8_t tag, bool required) {
  return ReadTypedInteger(stream, value, tag, required, kTypeInt32, "Int32");
}
int readInt64(CodecStream* stream, int64_t* value, uint8_t tag, bool required) {
  return ReadTypedInteger(stream, value, tag, required, kTypeInt64, "Int64");
}

int readString(CodecStream* stream, CodecBuffer* value, uint8_t tag, bool required) {
  if (!ValidStream(stream) || value == nullptr) return kBadArgument;
  int rc = readHead(stream, tag, required);
  if (rc != kOk) return Settle(rc);
  const uint8_t type = stream->head[0];
  uint64_t size = 0;
  if (type == kTypeString1) {
    if ((rc = Need(stream, 1)) != kOk) return rc;
    size = At(stream)[0];
    stream->position += 1;
  } else if (type == kTypeString4) {
    if ((rc = Need(stream, 4)) != kOk) return rc;
    size = ReadBigEndian(At(stream), 4);
    stream->position += 4;
    // Only four-byte sizes can exceed kMaxStringSize; one-byte sizes are at most 255.
    if (size > kMaxStringSize) {
      SetError(stream, "invalid string size, tag: %d, size: %d", tag, static_cast<int>(size));
      return kMalformed;
    }
  } else {
    SetError(stream, "read 'string' type mismatch, tag: %d, get type: %d.", tag, type);
    return kMalformed;
  }
  if ((rc = Need(stream, size)) != kOk) return rc;
  // If the copy fails, the position stays just after the length prefix.
  rc = BufferAssign(value, At(stream), size);
  if (rc != kOk) return rc;
  stream->position += static_cast<uint32_t>(size);
  return kOk;
}

namespace {

// kAbsent is returned unchanged so each caller applies Settle itself.
int ReadMapHead(CodecStream* stream, uint8_t tag, bool required, int32_t* count) {
  int rc = readHead(stream, tag, required);
  if (rc != kOk) return rc;
  if (stream->head[0] != kTypeMap) {
    SetError(stream, "read 'map' type mismatch, tag: %d, get type: %d.", tag, stream->head[0]);
    return kMalformed;
  }
  rc = ReadCount(stream, count);
  if (rc != kOk) return rc;
  if (*count < 0) {
    SetError(stream, "invalid map, tag: %d, size: %d", tag, *count);
    return kMalformed;
  }
  return kOk;
}

// Passes one complete field and pushes its encoded bytes, head included.
int TakeRawField(CodecStream* stream, CodecArray* into) {
  const uint32_t start = stream->position;
  // Depth 1 because the field sits inside a map or list.
  int rc = SkipWholeField(stream, 1);
  if (rc != kOk) return rc;
  // The pushed bytes include the field's head and tag, so elements read this way can be written
  // back unchanged with writeVector.
  return ArrayPush(into, stream->buffer->data + start, stream->position - start);
}

}  // namespace

// Keys and values are stored raw, heads and all, not decoded; on an error, pairs already taken
// stay in the map and only a key left without its value is removed.
int readMap(CodecStream* stream, CodecMap* map, uint8_t tag, bool required) {
  if (!ValidStream(stream) || map == nullptr) return kBadArgument;
  int32_t count = 0;
  int rc = ReadMapHead(stream, tag, required, &count);
  if (rc != kOk) return Settle(rc);
  for (int32_t i = 0; i < count; ++i) {
    if ((rc = TakeRawField(stream, map->keys)) != kOk) return rc;
    if ((rc = TakeRawField(stream, map->values)) != kOk) {
      map->keys->count -= 1;
      map->keys->data_length = map->keys->offsets[map->keys->count];
      return rc;
    }
  }
  return kOk;
}

int readStringBytesMap(CodecStream* stream, CodecMap* map, uint8_t tag, bool required) {
  if (!ValidStream(stream) || map == nullptr) return kBadArgument;
  int32_t count = 0;
  int rc = ReadMapHead(stream, tag, required, &count);
  if (rc != kOk) return Settle(rc);
  // Two scratch buffers are reused for each pair and MapPut copies from them; if either cannot be
  // made, rc becomes kBadArgument and the loop never runs.
  CodecBuffer* key = NewBuffer();
  CodecBuffer* value = NewBuffer();
  rc = key != nullptr && value != nullptr ? kOk : kBadArgument;
  for (int32_t i = 0; rc == kOk && i < count; ++i) {
    // Each key must be a tag-0 string and each value a tag-1 bytes field; on a failure, pairs
    // already put stay in the map.
    rc = readString(stream, key, 0, true);
    if (rc == kOk) rc = readBytes(stream, value, 1, true);
    if (rc == kOk) rc = MapPut(map, key->data, key->length, value->data, value->length);
  }
  FreeBuffer(key);
  FreeBuffer(value);
  return rc;
}

int readVector(CodecStream* stream, CodecArray* array, uint8_t tag, bool required) {
  if (!ValidStream(stream) || array == nullptr) return kBadArgument;
  int rc = readHead(stream, tag, required);
  if (rc != kOk) return Settle(rc);
  const uint8_t type = stream->head[0];
  if (type != kTypeList) {
    SetError(stream, "read 'vector' type mismatch, tag: %d, get type: %d.", tag, type);
    return kMalformed;
  }
  int32_t count = 0;
  rc = ReadCount(stream, &count);
  if (rc != kOk) return rc;
  // A negative count is rejected rather than treated as empty, unlike SkipFieldAt.
  if (count < 0) {
    SetError(stream, "invalid size, tag: %d, type: %d, size: %d", tag, type, count);
    return kMalformed;
  }
  for (int32_t i = 0; i < count; ++i) {
    if ((rc = TakeRawField(stream, array)) != kOk) return rc;
  }
  return kOk;
}

int readStruct(CodecStream* stream, CodecRecord* record, uint8_t tag, bool required) {
  if (!ValidStream(stream) || record == nullptr || record->decode == nullptr) return kBadArgument;
  int rc = readHead(stream, tag, required);
  if (rc != kOk) return Settle(rc);
  if (stream->head[0] != kTypeStructBegin) {
    SetError(stream, "read 'struct' type mismatch, tag: %d, get type: %d.", tag, stream->head[0]);
    return kMalformed;
  }
  // start lies just past the begin head; after the skip the outer position is past the end head,
  // whatever decode goes on to read.
  const uint32_t start = stream->position;
  uint32_t end_head = start;
  rc = SkipToStructEndAt(stream, 0, &end_head);
  if (rc != kOk) return rc;
  CodecStream* inner = NewStream();
  if (inner == nullptr) return kBadArgument;
  // The inner bytes, without begin and end heads, go to a fresh stream, so decode's tag lookups
  // end cleanly at the buffer end and cannot run past the struct; fields decode never asks for are
  // left unread. Example: begin, tag 0, tag 1, end gives an inner stream of the two fields.
  rc = StreamSetBytes(inner, stream->buffer->data + start, end_head - start);
  if (rc == kOk) rc = record->decode(record, inner);
  FreeStream(inner);
  return rc;
}

int readBytes(CodecStream* stream, CodecBuffer* value, uint8_t tag, bool required) {
  if (!ValidStream(stream) || value == nullptr) return kBadArgument;
  int rc = readHead(stream, tag, required);
  if (rc != kOk) return Settle(rc);
  const uint8_t type = stream->head[0];
  if (type != kTypeBytes) {
    SetError(stream, "type mismatch, tag: %d, type: %d", tag, type);
    return kMalformed;
  }
  uint8_t inner_type = 0, inner_tag = 0;
  rc = TakeHead(stream, &inner_type, &inner_tag);
  if (rc != kOk) return rc;
  if (inner_type != kTypeInt8) {
    SetError(stream, "type mismatch, tag: %d, type: %d, %d", tag, type, inner_type);
    return kMalformed;
  }
  int32_t size = 0;
  rc = ReadCount(stream, &size);
  if (rc != kOk) return rc;
  if (size < 0) {
    SetError(stream, "invalid size, tag: %d, type: %d, %d, size: %d", tag, type, inner_type, size);
    return kMalformed;
  }
  // The size was checked non-negative above; Need then bounds it by the remaining bytes before the
  // copy.
  if ((rc = Need(stream, static_cast<uint64_t>(size))) != kOk) return rc;
  rc = BufferAssign(value, At(stream), static_cast<size_t>(size));
  if (rc != kOk) return rc;
  stream->position += static_cast<uint32_t>(size);
  return kOk;
}

}  // namespace codec
