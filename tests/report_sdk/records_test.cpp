// The event record and the request package: how one event is filled in and what bytes it becomes.
#include "report/codec/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// fixtures::HexBytes turns the hex text into bytes; the expected byte strings below are built from
// it.
Bytes Hex(const std::string& text) { return fixtures::HexBytes(text); }


Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in order into one byte vector, so expected encodings can be written as hex and
// ASCII pieces.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The single event record of a package, decoded, with its parameters still encoded.
struct Decoded {
  // Both objects are allocated when the struct is made and freed by its destructor, so a test that
  // returns early on a failed assertion still releases them.
  codec::RequestPackage* package = codec::NewRequestPackage();
  codec::EventRecord* record = codec::NewEventRecord();
  Bytes event_struct;
  // Stays -100 when DecodePackage returns before it decodes anything.
  int rc = -100;
  ~Decoded() {
    codec::FreeRequestPackage(package);
    codec::FreeEventRecord(record);
  }
};

// Encodes the built package and decodes it back into out->package. When exactly one event is
// present, it copies that event's raw bytes into event_struct and decodes them into out->record.
// rc holds the status of the last decode that ran. ASSERT_NE works here because the function
// returns void.
void DecodePackage(const codec::RequestPackage* built, Decoded* out) {
  codec::CodecBuffer* encoded = codec::EncodeRequestPackage(built);
  ASSERT_NE(encoded, nullptr);
  codec::CodecStream* s = codec::NewStream();
  codec::StreamSetBytes(s, encoded->data, encoded->length);
  out->rc = out->package->base.decode(&out->package->base, s);
  if (out->rc == codec::kOk && out->package->events->count == 1) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    codec::ArrayGet(out->package->events, 0, &p, &n);
    out->event_struct.assign(p, p + n);
    codec::StreamSetBytes(s, p, n);
    out->rc = codec::readStruct(s, &out->record->base, 0, true);
  }
  codec::FreeStream(s);
  codec::FreeBuffer(encoded);
}

TEST(EventRecord, OneEventEncodesToTheDocumentedBytes) {
  const int64_t t = 1765700000123LL;
  codec::RequestPackage* package =
      codec::BuildRequestPackage("abc", {{"k", "a=b"}, {"event_time", std::to_string(t)}}, "key");
  ASSERT_NE(package, nullptr);
  Decoded d;
  DecodePackage(package, &d);
  codec::FreeRequestPackage(package);
  ASSERT_EQ(d.rc, codec::kOk);

  const Bytes expected = Cat({
      Hex("0A 06 00 16 00 26 00 36 03"), Ascii("abc"), Hex("4C"),
      // the parameters in key order: "event_time" before "k"
      Hex("58 00 02 06 0A"), Ascii("event_time"), Hex("16 0D"), Ascii(std::to_string(t)),
      Hex("06 01 6B 16 05"), Ascii("a%3Db"),
      Hex("6D 00 0C 73 00 00 01 9B 1B EB D9 7B 80 01 90 01 A6 00 0B"),
  });
  // The raw event struct is compared byte for byte, so any change to field order, key sorting or
  // value escaping shows up here.
  EXPECT_EQ(d.event_struct, expected);
  EXPECT_EQ(d.record->event_time, t);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.record->event_code->data)), "abc");
  EXPECT_EQ(d.record->flag, 1);
  EXPECT_EQ(d.record->version, 1);

  // The package around it.
  EXPECT_EQ(d.package->version, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(d.package->app_key->data), "key");
  // The SDK version and the platform come from the builder itself, not from its arguments.
  EXPECT_STREQ(reinterpret_cast<char*>(d.package->sdk_version->data), "1.1.2.3");
  EXPECT_STREQ(reinterpret_cast<char*>(d.package->platform->data), "win");
  EXPECT_EQ(d.package->events->count, 1);
}

TEST(EventRecord, AnEventWithoutParametersHasAnEmptyMap) {
  codec::RequestPackage* package = codec::BuildRequestPackage("x", {}, "key");
  Decoded d;
  DecodePackage(package, &d);
  codec::FreeRequestPackage(package);
  ASSERT_EQ(d.rc, codec::kOk);
  // 0A 06 00 16 00 26 00 36 01 78 4C 58 0C ...
  ASSERT_GT(d.event_struct.size(), 13u);
  // The size check before this line keeps the 13-byte slice in range. Only the part up to and
  // including the parameter map is fixed here.
  EXPECT_EQ(Bytes(d.event_struct.begin(), d.event_struct.begin() + 13), Hex("0A 06 00 16 00 26 00 36 01 78 4C 58 0C"));
}

TEST(EventRecord, ValuesAreEscapedAndKeysAreNot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a&b|c", "a%26b%7Cc"},
      {"line\nbreak\r", "line break "},
      {"1+1=2", "1%2B1%3D2"},
      {"50%", "50%"},
      {"", ""},
      {std::string("cut\0here", 8), "cut"},
  };
  // &, |, + and = become percent codes, CR and LF become spaces, a lone % stays as it is, and a
  // value ends at its first zero byte.
  for (const auto& [value, escaped] : cases) EXPECT_EQ(codec::EscapeParamValue(value), escaped) << value;

  // A key full of the characters that values escape comes back exactly as given.
  codec::RequestPackage* package = codec::BuildRequestPackage("x", {{"k=&|", "v"}}, "key");
  Decoded d;
  DecodePackage(package, &d);
  codec::FreeRequestPackage(package);
  ASSERT_EQ(d.rc, codec::kOk);
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  codec::ArrayGet(d.record->params->keys, 0, &p, &n);
  EXPECT_EQ(Bytes(p, p + n), Cat({Hex("06 04"), Ascii("k=&|")}));
}

TEST(EventRecord, EventTimeComesFromTheParameterOrTheClock) {
  struct Case {
    const char* text;
    bool from_parameter;
    int64_t value;
  };
  // Leading spaces are skipped and parsing stops at the first character that is not a digit, so "
  // 42xyz" gives 42 and "-7" gives -7. Text with no number, or a number out of int64 range, falls
  // back to the clock at build time.
  const std::vector<Case> cases = {
      {"1700000000000", true, 1700000000000LL},
      {"  42xyz", true, 42},
      {"-7", true, -7},
      {"abc", false, 0},
      {"", false, 0},
      {"99999999999999999999", false, 0},  // out of range
  };
  for (const auto& c : cases) {
    const int64_t before = NowMs();
    codec::RequestPackage* package = codec::BuildRequestPackage("x", {{"event_time", c.text}}, "key");
    Decoded d;
    DecodePackage(package, &d);
    codec::FreeRequestPackage(package);
    ASSERT_EQ(d.rc, codec::kOk) << c.text;
    if (c.from_parameter) {
      EXPECT_EQ(d.record->event_time, c.value) << c.text;
    } else {
      // For the clock cases the time must lie between the moments read just before and just after
      // the build.
      EXPECT_GE(d.record->event_time, before) << c.text;
      EXPECT_LE(d.record->event_time, NowMs()) << c.text;
    }
  }
}

TEST(EventRecord, CodeEndsAtItsFirstZeroByte) {
  // The code is passed with a zero byte inside it, and the record keeps only "ab", so its length
  // is 2.
  codec::RequestPackage* package = codec::BuildRequestPackage(std::string("ab\0cd", 5), {}, "key");
  Decoded d;
  DecodePackage(package, &d);
  codec::FreeRequestPackage(package);
  ASSERT_EQ(d.rc, codec::kOk);
  EXPECT_EQ(d.record->event_code->length, 2u);
}

TEST(ReplyRecords, RequiredFieldsOfTheReplyPacketAndResponse) {
  // A reply packet round trip, and the same without its required tag 7.
  codec::ReplyPacket* packet = codec::NewReplyPacket();
  codec::BufferAssign(packet->attributes, "\x68\x0C", 2);
  packet->request_id = 9;
  codec::CodecBuffer* out = codec::NewBuffer();
  ASSERT_EQ(codec::EncodeReplyPacket(packet, out), codec::kOk);
  // The first four bytes hold the packet's total length, high byte first, and that total counts
  // the four length bytes too.
  EXPECT_EQ((out->data[0] << 24) | (out->data[1] << 16) | (out->data[2] << 8) | out->data[3],
            static_cast<int>(out->length));
  codec::ReplyPacket* back = codec::NewReplyPacket();
  EXPECT_EQ(codec::DecodeReplyPacket(back, out->data, out->length), codec::kOk);
  EXPECT_EQ(back->request_id, 9);
  EXPECT_EQ(back->attributes->length, 2u);
  // Only 3 bytes, less than the length field itself, so the decode reports kMalformed.
  EXPECT_EQ(codec::DecodeReplyPacket(back, out->data, 3), codec::kMalformed);

  codec::CodecStream* s = codec::NewStream();
  codec::writeShort(s, 2, 1);
  codec::writeInt32(s, 0, 4);
  codec::writeString(s, "", 0, 5);
  codec::writeString(s, "", 0, 6);
  // Four zero bytes stand where the length prefix goes, in front of fields that include nothing
  // for the attributes, so the decode reports kMalformed.
  Bytes no_attributes = {0, 0, 0, 0};
  no_attributes.insert(no_attributes.end(), s->buffer->data, s->buffer->data + s->buffer->length);
  EXPECT_EQ(codec::DecodeReplyPacket(back, no_attributes.data(), no_attributes.size()), codec::kMalformed);

  codec::FreeStream(s);
  codec::FreeReplyPacket(back);
  codec::FreeReplyPacket(packet);
  codec::FreeBuffer(out);
}

}  // namespace
