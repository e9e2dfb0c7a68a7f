// The tag/type codec of the collector's wire form.
//
// A record is a sequence of fields in ascending tag order. Each field is a head naming its tag (0..255)
// and its type (0..13), followed by the type's payload; multi-byte integers and lengths are big-endian.
// One-byte head when the tag is below 15 (tag << 4 | type); otherwise two bytes: 0xF0 | type, then the
// tag. Integers are written in the narrowest type that holds them, and readers accept any narrower type.
//
// This is procedural code over explicitly allocated buffers: every operation returns an integer status
// and nothing throws. Every object is created by its New... function (null on allocation failure) and
// released by its Free... function (which accepts null).
//
// Readers never read outside their buffer: a length or count that points past the end, a truncated
// field, an unknown type or nesting deeper than kMaxDepth gives kMalformed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codec {

// Status codes.
inline constexpr int kOk = 0;
inline constexpr int kMalformed = -3;    // truncated or malformed input, required field missing
inline constexpr int kBadArgument = -5;  // null or negative argument, allocation failure
inline constexpr int kAbsent = -6;       // internal: an optional field is not there

// Type codes.
enum Type : uint8_t {
  kTypeInt8 = 0,
  kTypeInt16 = 1,
  kTypeInt32 = 2,
  kTypeInt64 = 3,
  kTypeFourBytes = 4,   // only skipped
  kTypeEightBytes = 5,  // only skipped
  kTypeString1 = 6,     // 1-byte length
  kTypeString4 = 7,     // 4-byte length
  kTypeMap = 8,
  kTypeList = 9,
  kTypeStructBegin = 10,
  kTypeStructEnd = 11,
  kTypeZero = 12,
  kTypeBytes = 13,
};

// Deepest nesting of maps, lists and structs that a reader follows.
inline constexpr int kMaxDepth = 64;
// Longest string a reader accepts (100 MiB).
inline constexpr uint32_t kMaxStringSize = 104857600;

// A growable byte string; a zero byte always follows the data.
struct CodecBuffer {
  uint8_t* data;
  uint32_t length;
  uint32_t capacity;
};
CodecBuffer* NewBuffer();
void FreeBuffer(CodecBuffer* buffer);
int BufferAppend(CodecBuffer* buffer, const void* bytes, size_t length);
// Replaces the contents.
int BufferAssign(CodecBuffer* buffer, const void* bytes, size_t length);

// A list of byte-string elements in one data block; element i spans offsets[i]..offsets[i + 1].
struct CodecArray {
  char* type_name;  // "string", "char", "list<char>", ...
  int32_t count;
  uint32_t offset_capacity;
  int32_t* offsets;  // count + 1 entries
  int32_t data_length;
  uint32_t data_capacity;
  uint8_t* data;
};
CodecArray* NewArray(const char* type_name);
void FreeArray(CodecArray* array);
int ArrayPush(CodecArray* array, const void* bytes, size_t length);
// Makes room for `count` more elements of `bytes` bytes in all, so that pushing them reallocates nothing.
int ArrayReserve(CodecArray* array, size_t count, size_t bytes);
// Points at element i (valid until the next push). kBadArgument when i is out of range.
int ArrayGet(const CodecArray* array, int32_t i, const uint8_t** bytes, uint32_t* length);

// Keys ("string") and values of equal count, in insertion order; neither sorted nor deduplicated.
struct CodecMap {
  CodecArray* keys;
  CodecArray* values;  // element type "string", or "list<char>" for byte values
};
CodecMap* NewMap(const char* value_type_name);
void FreeMap(CodecMap* map);
int MapPut(CodecMap* map, const void* key, size_t key_length, const void* value, size_t value_length);

// The state of one encoding or decoding pass.
struct CodecStream {
  CodecBuffer* buffer;
  uint32_t position;  // decoders only
  char error[32];     // last error text, cut at 31 characters
  uint8_t head[2];    // last head peeked or written: type, tag
};
CodecStream* NewStream();
void FreeStream(CodecStream* stream);
// Copies the bytes into a decoder stream and rewinds it.
int StreamSetBytes(CodecStream* stream, const void* bytes, size_t length);

// Every record type starts with this: its class name and its encode and decode operations.
struct CodecRecord {
  const char* class_name;
  int (*encode)(const CodecRecord* record, CodecStream* stream);
  int (*decode)(CodecRecord* record, CodecStream* stream);
};

// Writers: append to the stream's buffer.
int writeHead(CodecStream* stream, uint8_t type, uint8_t tag);
int writeChar(CodecStream* stream, int8_t value, uint8_t tag);
int writeShort(CodecStream* stream, int16_t value, uint8_t tag);
int writeInt32(CodecStream* stream, int32_t value, uint8_t tag);
int writeInt64(CodecStream* stream, int64_t value, uint8_t tag);
int writeString(CodecStream* stream, const void* bytes, size_t length, uint8_t tag);
// Keys and values as string fields (tag 0 and 1); a map whose values are "list<char>" writes its values
// as byte arrays.
int writeMap(CodecStream* stream, const CodecMap* map, uint8_t tag);
// Elements are written exactly as stored (already-encoded fields).
int writeVector(CodecStream* stream, const CodecArray* array, uint8_t tag);
int writeBytes(CodecStream* stream, const void* bytes, size_t length, uint8_t tag);
// 0A, the record's fields, 0B: structs always carry tag 0.
int writeStruct(CodecStream* stream, const CodecRecord* record);

// Readers: find the field with `tag` (skipping lower tags), move past it, store the value. A missing
// optional field is success with the target unchanged; a missing required one is kMalformed.
int readChar(CodecStream* stream, int8_t* value, uint8_t tag, bool required);
int readShort(CodecStream* stream, int16_t* value, uint8_t tag, bool required);
int readInt32(CodecStream* stream, int32_t* value, uint8_t tag, bool required);
int readInt64(CodecStream* stream, int64_t* value, uint8_t tag, bool required);
int readString(CodecStream* stream, CodecBuffer* value, uint8_t tag, bool required);
// Entries appended still encoded (head included).
int readMap(CodecStream* stream, CodecMap* map, uint8_t tag, bool required);
// String keys and byte-array values, decoded.
int readStringBytesMap(CodecStream* stream, CodecMap* map, uint8_t tag, bool required);
// Elements appended still encoded (head included).
int readVector(CodecStream* stream, CodecArray* array, uint8_t tag, bool required);
int readStruct(CodecStream* stream, CodecRecord* record, uint8_t tag, bool required);
int readBytes(CodecStream* stream, CodecBuffer* value, uint8_t tag, bool required);

// Lower-level steps.
// The head at the position, without moving; `length` gets 1 or 2.
int peekHead(CodecStream* stream, uint8_t* type, uint8_t* tag, uint32_t* length);
// Copies `size` bytes from position + offset without moving.
int peekBuf(CodecStream* stream, void* destination, uint32_t size, uint32_t offset);
// Stops on the head with `tag`: kOk, kAbsent (a higher tag, a struct end or the end of the buffer) or
// kMalformed (something in between could not be skipped).
int skipToTag(CodecStream* stream, uint8_t tag);
// skipToTag, the required/optional handling, and the move past the head (its type lands in head[0]).
int readHead(CodecStream* stream, uint8_t tag, bool required);
int skipField(CodecStream* stream, uint8_t type);
int skipToStructEnd(CodecStream* stream);

}  // namespace codec
