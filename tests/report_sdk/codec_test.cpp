// The tag/type codec: exact bytes of the writers, widening and optional/required handling of the
// readers, skipping, and robustness against truncated, mutated and hostile input.
#include "report/codec/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "report/codec/records.h"

#include "fixtures/test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Parses space-separated hex text into bytes.
Bytes Hex(const std::string& text) { return fixtures::HexBytes(text); }


// An encoder stream, released at the end of the test.
struct Stream {
  // Each Stream owns a fresh codec stream and frees it in the destructor. The constructor that
  // takes bytes loads them for reading.
  codec::CodecStream* s = codec::NewStream();
  Stream() = default;
  explicit Stream(const Bytes& bytes) { codec::StreamSetBytes(s, bytes.data(), bytes.size()); }
  ~Stream() { codec::FreeStream(s); }
  // Copies the bytes that the writers have appended so far.
  Bytes bytes() const { return Bytes(s->buffer->data, s->buffer->data + s->buffer->length); }
};

// Owns one CodecBuffer for a read target. str() copies exactly length bytes.
struct Buffer {
  codec::CodecBuffer* b = codec::NewBuffer();
  ~Buffer() { codec::FreeBuffer(b); }
  std::string str() const { return std::string(reinterpret_cast<char*>(b->data), b->length); }
};

TEST(CodecWrite, HeadsIntegersStringsAndContainersHaveTheirExactBytes) {
  struct Case {
    const char* name;
    std::function<int(codec::CodecStream*)> write;
    const char* hex;
  };
  const std::string s255(255, 'a'), s256(256, 'a');
  // A head byte holds the tag in its high nibble and the type in its low nibble: E6 is tag 14,
  // type 6. From tag 15 up, the high nibble is F and the tag follows in a byte of its own (F6 0F,
  // F0 FF). Integers take the smallest form that holds the value, big-endian: type C with no
  // payload for zero, then 1, 2, 4 or 8 bytes as types 0 to 3. So -128 fits one byte (80), -129
  // needs two (FF 7F), and 2^31 needs eight.
  const std::vector<Case> cases = {
      {"head tag 14", [](auto* s) { return codec::writeHead(s, codec::kTypeString1, 14); }, "E6"},
      {"head tag 15", [](auto* s) { return codec::writeHead(s, codec::kTypeString1, 15); }, "F6 0F"},
      {"head tag 255", [](auto* s) { return codec::writeHead(s, codec::kTypeInt8, 255); }, "F0 FF"},
      {"zero", [](auto* s) { return codec::writeInt64(s, 0, 4); }, "4C"},
      {"small", [](auto* s) { return codec::writeInt32(s, 2, 0); }, "00 02"},
      {"one at tag 9", [](auto* s) { return codec::writeShort(s, 1, 9); }, "90 01"},
      {"-1", [](auto* s) { return codec::writeInt64(s, -1, 0); }, "00 FF"},
      {"-128", [](auto* s) { return codec::writeInt64(s, -128, 0); }, "00 80"},
      {"-129", [](auto* s) { return codec::writeInt64(s, -129, 0); }, "01 FF 7F"},
      {"128", [](auto* s) { return codec::writeInt32(s, 128, 0); }, "01 00 80"},
      {"32768", [](auto* s) { return codec::writeInt32(s, 32768, 0); }, "02 00 00 80 00"},
      {"int32 min", [](auto* s) { return codec::writeInt64(s, INT32_MIN, 0); }, "02 80 00 00 00"},
      {"2^31", [](auto* s) { return codec::writeInt64(s, 2147483648LL, 0); }, "03 00 00 00 00 80 00 00 00"},
      {"time stamp",
       [](auto* s) { return codec::writeInt64(s, 1765700000123LL, 7); },
       "73 00 00 01 9B 1B EB D9 7B"},
      {"abc at tag 3", [](auto* s) { return codec::writeString(s, "abc", 3, 3); }, "36 03 61 62 63"},
      {"empty string", [](auto* s) { return codec::writeString(s, "", 0, 0); }, "06 00"},
      {"short string at tag 15", [](auto* s) { return codec::writeString(s, "", 0, 15); }, "F6 0F 00"},
      {"empty bytes at tag 6", [](auto* s) { return codec::writeBytes(s, "", 0, 6); }, "6D 00 0C"},
      {"bytes", [](auto* s) { return codec::writeBytes(s, "\x01\x02", 2, 1); }, "1D 00 00 02 01 02"},
      {"empty map at tag 6",
       [](auto* s) {
         // An empty map is its head followed by a count of zero, encoded as the bare zero head 0C.
         codec::CodecMap* m = codec::NewMap("string");
         int rc = codec::writeMap(s, m, 6);
         codec::FreeMap(m);
         return rc;
       },
       "68 0C"},
      {"map with one entry",
       [](auto* s) {
         // A map is its head (58), then its count as an int at tag 0 (00 01), then each entry as
         // key at tag 0 (06 01 6B) and value at tag 1 (16 01 76).
         codec::CodecMap* m = codec::NewMap("string");
         codec::MapPut(m, "k", 1, "v", 1);
         int rc = codec::writeMap(s, m, 5);
         codec::FreeMap(m);
         return rc;
       },
       "58 00 01 06 01 6B 16 01 76"},
      {"empty list", [](auto* s) {
         // An empty list is laid out like an empty map: the head, then a count of zero (0C).
         codec::CodecArray* a = codec::NewArray("string");
         int rc = codec::writeVector(s, a, 4);
         codec::FreeArray(a);
         return rc;
       },
       "49 0C"},
  };
  // Each case writes into a fresh stream, so the bytes compared are exactly that case's output.
  for (const auto& c : cases) {
    Stream s;
    ASSERT_EQ(c.write(s.s), codec::kOk) << c.name;
    EXPECT_EQ(s.bytes(), Hex(c.hex)) << c.name;
  }

  // The 255/256 boundary of the string forms.
  Stream a, b;
  // 255 bytes still fit the short form: type 6 with the one-byte length FF. 256 bytes need type 7
  // with the four-byte length 00 00 01 00.
  ASSERT_EQ(codec::writeString(a.s, s255.data(), s255.size(), 0), codec::kOk);
  ASSERT_EQ(codec::writeString(b.s, s256.data(), s256.size(), 0), codec::kOk);
  const Bytes short_form = a.bytes(), long_form = b.bytes();
  EXPECT_EQ(Bytes(short_form.begin(), short_form.begin() + 2), Hex("06 FF"));
  EXPECT_EQ(short_form.size(), 2u + 255);
  EXPECT_EQ(Bytes(long_form.begin(), long_form.begin() + 5), Hex("07 00 00 01 00"));
  EXPECT_EQ(long_form.size(), 5u + 256);
}

// A reader accepts any stored width up to its own and sign-extends it: 10 FF read as int8 is -1,
// and 11 80 00 read as int16 is -32768. A stored width larger than the reader's is kMalformed, as
// is a string, or an integer whose payload is cut short.
TEST(CodecRead, IntegersWidenButNeverNarrow) {
  struct Case {
    const char* hex;      // one field at tag 1
    int width;            // 8, 16, 32, 64: the reader used
    int expected_rc;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"1C", 8, codec::kOk, 0},         {"10 FF", 8, codec::kOk, -1},
      {"10 80", 64, codec::kOk, -128},  {"11 FF 7F", 32, codec::kOk, -129},
      {"11 80 00", 16, codec::kOk, -32768},
      {"12 80 00 00 00", 64, codec::kOk, INT32_MIN},
      {"13 FF FF FF FF FF FF FF FE", 64, codec::kOk, -2},
      {"11 00 80", 8, codec::kMalformed, 0},   // 16-bit into 8-bit
      {"12 00 01 00 00", 16, codec::kMalformed, 0},
      {"13 00 00 00 01 00 00 00 00", 32, codec::kMalformed, 0},
      {"16 01 61", 32, codec::kMalformed, 0},  // a string is no integer
      {"12 00 00", 32, codec::kMalformed, 0},  // payload cut short
      {"F2 01 00 00 01 00", 32, codec::kOk, 256},  // two-byte head for a low tag
  };
  for (const auto& c : cases) {
    Stream s(Hex(c.hex));
    int64_t value = 99;
    int rc = 0;
    // Each width calls its own reader. value is copied out only when rc is 0, so a failed read
    // leaves 99, which is not compared.
    switch (c.width) {
      case 8: { int8_t v = 99; rc = codec::readChar(s.s, &v, 1, true); if (rc == 0) value = v; break; }
      case 16: { int16_t v = 99; rc = codec::readShort(s.s, &v, 1, true); if (rc == 0) value = v; break; }
      case 32: { int32_t v = 99; rc = codec::readInt32(s.s, &v, 1, true); if (rc == 0) value = v; break; }
      default: rc = codec::readInt64(s.s, &value, 1, true); break;
    }
    EXPECT_EQ(rc, c.expected_rc) << c.hex;
    if (c.expected_rc == codec::kOk) {
      EXPECT_EQ(value, c.expected) << c.hex;
    }
  }
}

TEST(CodecRead, OptionalFieldsLeaveTheTargetAndRequiredOnesFail) {
  // Fields at tags 1 and 3.
  const Bytes bytes = Hex("10 05 36 01 78");
  {
    Stream s(bytes);
    int32_t v = 42;
    // Reads only move forward. An optional read for a tag that is not present returns kOk and
    // leaves the target as it was, whether the tag lies before the first field, between fields or
    // after the last one.
    EXPECT_EQ(codec::readInt32(s.s, &v, 0, false), codec::kOk);  // before the first field
    EXPECT_EQ(v, 42);
    EXPECT_EQ(codec::readInt32(s.s, &v, 1, true), codec::kOk);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(codec::readInt32(s.s, &v, 2, false), codec::kOk);  // between fields
    EXPECT_EQ(v, 5);
    Buffer str;
    EXPECT_EQ(codec::readString(s.s, str.b, 3, true), codec::kOk);
    EXPECT_EQ(str.str(), "x");
    EXPECT_EQ(codec::readInt32(s.s, &v, 4, false), codec::kOk);  // after the last field
    EXPECT_EQ(v, 5);
    // The same tag 4 read as required fails at the end of the data.
    EXPECT_EQ(codec::readInt32(s.s, &v, 4, true), codec::kMalformed);
  }
  // The buffer ends inside a head (a two-byte head without its tag byte) where a field is sought: an
  // optional field is absent, a required one missing.
  for (const char* hex : {"10 05 F0", "F6"}) {
    // In 10 05 F0 and in F6, the high nibble F promises a tag byte that the data does not contain.
    Stream s(Hex(hex));
    int32_t v = 42;
    EXPECT_EQ(codec::readInt32(s.s, &v, 20, false), codec::kOk) << hex;
    EXPECT_EQ(v, 42) << hex;
    Stream t(Hex(hex));
    EXPECT_EQ(codec::readInt32(t.s, &v, 20, true), codec::kMalformed) << hex;
  }
  {
    Stream s(bytes);
    int32_t v = 42;
    // A required read that meets a higher tag (3 while seeking 2) fails. The fresh stream t then
    // shows a forward read skipping tag 1.
    EXPECT_EQ(codec::readInt32(s.s, &v, 2, true), codec::kMalformed);  // 3 met instead
    Stream t(bytes);
    Buffer str;
    EXPECT_EQ(codec::readString(t.s, str.b, 3, true), codec::kOk);  // skips tag 1
    // A field that arrives after a higher tag was passed counts as absent.
    EXPECT_EQ(codec::readInt32(t.s, &v, 1, false), codec::kOk);
    EXPECT_EQ(v, 42);
  }
}

TEST(CodecRead, LowerTagsOfEveryKindAreSkipped) {
  // Tag 0: a map holding a list and a nested struct; tag 1: bytes; tag 2: a struct with a struct inside;
  // tag 3: types 4 and 5 (skipped only); then the wanted int at tag 9.
  Stream w;
  // Tag 0 is a map with count 1. Its single key is a list of two elements, the string "a" and a
  // struct holding 7, and its value is the string "value" at tag 1.
  codec::writeHead(w.s, codec::kTypeMap, 0);
  codec::writeInt32(w.s, 1, 0);
  codec::writeHead(w.s, codec::kTypeList, 0);
  codec::writeInt32(w.s, 2, 0);
  codec::writeString(w.s, "a", 1, 0);
  codec::writeHead(w.s, codec::kTypeStructBegin, 0);
  codec::writeInt32(w.s, 7, 0);
  codec::writeHead(w.s, codec::kTypeStructEnd, 0);
  codec::writeString(w.s, "value", 5, 1);
  codec::writeBytes(w.s, "xyz", 3, 1);
  // The struct at tag 2 nests another struct, then an int64 of 2^40 at tag 3, which takes the
  // eight-byte form.
  codec::writeHead(w.s, codec::kTypeStructBegin, 2);
  codec::writeHead(w.s, codec::kTypeStructBegin, 0);
  codec::writeString(w.s, "deep", 4, 1);
  codec::writeHead(w.s, codec::kTypeStructEnd, 0);
  codec::writeInt64(w.s, 1LL << 40, 3);
  codec::writeHead(w.s, codec::kTypeStructEnd, 0);
  // Types 4 and 5 have no writer here. Each head is followed by a raw payload of four and eight
  // bytes, so the skipper must know those sizes from the type alone.
  codec::writeHead(w.s, codec::kTypeFourBytes, 3);
  const Bytes four = {1, 2, 3, 4};
  codec::BufferAppend(w.s->buffer, four.data(), four.size());
  codec::writeHead(w.s, codec::kTypeEightBytes, 4);
  const Bytes eight(8, 0xEE);
  codec::BufferAppend(w.s->buffer, eight.data(), eight.size());
  codec::writeInt32(w.s, 12345, 9);

  Stream r(w.bytes());
  int32_t v = 0;
  ASSERT_EQ(codec::readInt32(r.s, &v, 9, true), codec::kOk);
  EXPECT_EQ(v, 12345);
  // Skipping ended exactly at the field at tag 9, and reading it used up the whole buffer.
  EXPECT_EQ(r.s->position, r.s->buffer->length);
}

TEST(CodecRead, UnknownTypesWhileSkippingAreMalformedNotAbsent) {
  // Low nibbles E and F are types the skipper does not know, as is the two-byte head FE 01 with
  // type E at tag 1. Their length cannot be known, so the read fails instead of treating tag 1 as
  // absent.
  for (const char* hex : {"0E 10 01", "0F 10 01", "FE 01 10 01"}) {
    Stream s(Hex(hex));
    int32_t v = 0;
    EXPECT_EQ(codec::readInt32(s.s, &v, 1, false), codec::kMalformed) << hex;
  }
}

TEST(CodecRead, ContainersAndTheirFailures) {
  {  // readMap keeps entries encoded; readStringBytesMap decodes them.
    Stream w;
    codec::CodecMap* m = codec::NewMap("list<char>");
    codec::MapPut(m, "detail", 6, "\x01\x02", 2);
    codec::MapPut(m, "k", 1, "", 0);
    ASSERT_EQ(codec::writeMap(w.s, m, 0), codec::kOk);
    codec::FreeMap(m);

    Stream r(w.bytes());
    codec::CodecMap* raw = codec::NewMap("string");
    // Reading into a "string" map keeps each key and value still encoded, heads included. The key
    // "detail" appears as 06 06 followed by its six letters. The empty value appears as 1D 00 0C:
    // a bytes head, the inner element head, and a zero length.
    ASSERT_EQ(codec::readMap(r.s, raw, 0, true), codec::kOk);
    ASSERT_EQ(raw->keys->count, 2);
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    codec::ArrayGet(raw->keys, 0, &p, &n);
    EXPECT_EQ(Bytes(p, p + n), Hex("06 06 64 65 74 61 69 6C"));
    codec::ArrayGet(raw->values, 1, &p, &n);
    EXPECT_EQ(Bytes(p, p + n), Hex("1D 00 0C"));
    codec::FreeMap(raw);

    Stream d(w.bytes());
    codec::CodecMap* decoded = codec::NewMap("list<char>");
    // readStringBytesMap removes the encoding and leaves the raw value bytes.
    ASSERT_EQ(codec::readStringBytesMap(d.s, decoded, 0, true), codec::kOk);
    codec::ArrayGet(decoded->values, 0, &p, &n);
    EXPECT_EQ(Bytes(p, p + n), Hex("01 02"));
    codec::FreeMap(decoded);
  }
  struct Case {
    const char* name;
    const char* hex;
    bool skippable = false;  // refused when read, but passed over when skipped
  };
  // "long string above 100 MiB" gives the length 0x06400001, which is 104857600 + 1, one byte past
  // 100 MiB. "byte array inner head of another type" puts 01 where the inner head 00 belongs.
  // "struct without end" has two fields and no closing 0B.
  const std::vector<Case> bad = {
      {"negative map count", "08 00 FF", true},
      {"negative list count", "09 00 FF", true},
      {"map count beyond the data", "08 02 7F FF FF FF 06 00 16 00"},
      {"negative byte length", "0D 00 00 FF"},
      {"byte length beyond the data", "0D 00 02 7F FF FF FF 00"},
      {"byte array inner head of another type", "0D 01 00 01 00"},
      {"string length beyond the data", "07 FF FF FF FF 61"},
      {"long string above 100 MiB", "07 06 40 00 01"},
      {"short string cut", "06 05 61 62"},
      {"list count beyond the data", "09 02 00 00 01 00"},
      {"struct without end", "0A 10 01 20 02"},
  };
  for (const auto& c : bad) {
    const Bytes bytes = Hex(c.hex);
    {
      Stream s(bytes);
      codec::CodecMap* m = codec::NewMap("string");
      Buffer b;
      codec::CodecArray* a = codec::NewArray("string");
      // The low nibble of the first byte chooses the reader that gets the bytes.
      const uint8_t type = bytes[0] & 0x0F;
      int rc = 0;
      if (type == codec::kTypeMap) rc = codec::readMap(s.s, m, 0, true);
      else if (type == codec::kTypeBytes) rc = codec::readBytes(s.s, b.b, 0, true);
      else if (type == codec::kTypeList) rc = codec::readVector(s.s, a, 0, true);
      else if (type == codec::kTypeStructBegin) {
        // skipToStructEnd starts after the struct's own head, so that head byte is dropped from
        // the stream.
        codec::StreamSetBytes(s.s, bytes.data() + 1, bytes.size() - 1);
        rc = codec::skipToStructEnd(s.s);
      }
      else rc = codec::readString(s.s, b.b, 0, true);
      EXPECT_EQ(rc, codec::kMalformed) << c.name;
      codec::FreeMap(m);
      codec::FreeArray(a);
    }
    {  // the same bytes in front of a wanted field: skipping them fails too, but for a negative count,
       // which skips nothing
      Bytes with_tail = bytes;
      // 90 01 appends the int 1 at tag 9, the field that the read below seeks.
      with_tail.push_back(0x90);
      with_tail.push_back(0x01);
      Stream s(with_tail);
      int32_t v = 0;
      // A negative count, when skipped, passes over nothing, so tag 9 is still found and read as
      // 1. Every other bad case fails and leaves v at 0.
      EXPECT_EQ(codec::readInt32(s.s, &v, 9, false), c.skippable ? codec::kOk : codec::kMalformed) << c.name;
      EXPECT_EQ(v, c.skippable ? 1 : 0) << c.name;
    }
  }
}

TEST(CodecRead, NestingDeeperThanTheLimitIsMalformedWithoutExhaustingTheStack) {
  // The nesting is far deeper than kMaxDepth. The read must fail with kMalformed and must not run
  // out of stack.
  const size_t depth = 100000;
  {  // structs inside structs
    Bytes bytes(depth, 0x0A);
    bytes.insert(bytes.end(), depth, 0x0B);
    bytes.push_back(0x90);
    Stream s(bytes);
    int32_t v = 0;
    EXPECT_EQ(codec::readInt32(s.s, &v, 9, false), codec::kMalformed);
  }
  {  // maps whose keys are maps
    Bytes bytes;
    for (size_t i = 0; i < depth; ++i) {
      // 08 00 01 is a map at tag 0 whose count is 1. Its key is the next such map, repeated depth
      // times.
      bytes.push_back(0x08);
      bytes.push_back(0x00);
      bytes.push_back(0x01);
    }
    Stream s(bytes);
    int32_t v = 0;
    EXPECT_EQ(codec::readInt32(s.s, &v, 9, false), codec::kMalformed);
    Stream t(bytes);
    codec::CodecMap* m = codec::NewMap("string");
    EXPECT_EQ(codec::readMap(t.s, m, 0, true), codec::kMalformed);
    codec::FreeMap(m);
  }
  {  // within the limit it still works
    // Half of kMaxDepth levels of struct nesting, then 90 07 (the int 7 at tag 9). This read must
    // still succeed.
    Bytes bytes(codec::kMaxDepth / 2, 0x0A);
    bytes.insert(bytes.end(), codec::kMaxDepth / 2, 0x0B);
    bytes.push_back(0x90);
    bytes.push_back(0x07);
    Stream s(bytes);
    int32_t v = 0;
    EXPECT_EQ(codec::readInt32(s.s, &v, 9, true), codec::kOk);
    EXPECT_EQ(v, 7);
  }
}

// An event record inside its struct braces, as the request package carries it.
Bytes EventStruct() {
  // The 300-byte value is above 255, so the encoding also contains the long string form.
  codec::EventRecord* r = codec::NewEventRecord();
  codec::BufferAssign(r->event_code, "install_start", 13);
  codec::MapPut(r->params, "a", 1, "1", 1);
  codec::MapPut(r->params, "long", 4, std::string(300, 'v').data(), 300);
  r->event_time = 1765700000123LL;
  Stream w;
  codec::writeStruct(w.s, &r->base);
  codec::FreeEventRecord(r);
  return w.bytes();
}

// Returns the code of a required readStruct at tag 0. The record is freed on success and on
// failure alike.
int DecodeEventStruct(const Bytes& bytes) {
  Stream s(bytes);
  codec::EventRecord* r = codec::NewEventRecord();
  const int rc = codec::readStruct(s.s, &r->base, 0, true);
  codec::FreeEventRecord(r);
  return rc;
}

TEST(CodecRobustness, EveryPrefixOfAValidEncodingIsAnError) {
  const Bytes full = EventStruct();
  ASSERT_EQ(DecodeEventStruct(full), codec::kOk);
  // Every prefix, from zero bytes up to one byte short, must be kMalformed and must never read as
  // a shorter valid record.
  for (size_t n = 0; n < full.size(); ++n) {
    const int rc = DecodeEventStruct(Bytes(full.begin(), full.begin() + n));
    EXPECT_TRUE(rc == codec::kMalformed) << "prefix of " << n << " bytes gave " << rc;
  }
}

TEST(CodecRobustness, RandomMutationsNeverReadOutsideTheBuffer) {
  const Bytes full = EventStruct();
  // A fixed seed makes every round reproducible; a failure reports its round number.
  std::mt19937 random(20261214);
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = full;
    // Each round makes one to four edits: replace a byte, flip one bit, delete a byte or insert a
    // byte.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0: bytes[at] = static_cast<uint8_t>(random()); break;
        case 1: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        case 2: bytes.erase(bytes.begin() + static_cast<long>(at)); break;
        default: bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<uint8_t>(random())); break;
      }
      // Keeps at least one byte, so that random() % bytes.size() never divides by zero.
      if (bytes.empty()) bytes.push_back(0x0A);
    }
    // A decoder stream's block is sized to the bytes (and the terminator): ASan sees any read past it.
    const int rc = DecodeEventStruct(bytes);
    // Any mutation must end in one of the two codes; anything else stops the test at that round.
    ASSERT_TRUE(rc == codec::kOk || rc == codec::kMalformed) << "round " << round << " gave " << rc;
  }
}

TEST(CodecBuffers, ArraysAndBuffersGrowAndKeepTheirContents) {
  codec::CodecArray* a = codec::NewArray("list<char>");
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 1000; ++i) {
    // Item lengths cycle through 0 to 6, empty items included; the letter cycles through the
    // alphabet.
    const std::string item(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
    ASSERT_EQ(codec::ArrayPush(a, item.data(), item.size()), codec::kOk);
  }
  EXPECT_EQ(a->count, 1000);
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(codec::ArrayGet(a, 999, &p, &n), codec::kOk);
  // 999 % 7 is 5 and 999 % 26 is 11, so the last item is five copies of 'l'.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), std::string(999 % 7, static_cast<char>('a' + 999 % 26)));
  // An index equal to the count is out of range.
  EXPECT_EQ(codec::ArrayGet(a, 1000, &p, &n), codec::kBadArgument);
  codec::FreeArray(a);

  codec::CodecBuffer* b = codec::NewBuffer();
  EXPECT_EQ(b->length, 0u);
  EXPECT_GE(b->capacity, 1u);  // a block kept from an earlier buffer may be larger
  EXPECT_EQ(b->data[0], 0);
  // A null source with a nonzero length is refused.
  EXPECT_EQ(codec::BufferAppend(b, nullptr, 3), codec::kBadArgument);
  EXPECT_EQ(codec::BufferAppend(b, "abc", 3), codec::kOk);
  EXPECT_EQ(b->data[3], 0);  // always terminated
  codec::FreeBuffer(b);
  // A null stream is refused.
  EXPECT_EQ(codec::writeString(nullptr, "a", 1, 0), codec::kBadArgument);
}

}  // namespace
