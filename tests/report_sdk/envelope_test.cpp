// The envelope: padding, frames, the session key, a request taken apart by the collector's decoder,
// and the judgement of replies.
#include "report/envelope/envelope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "collector.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"
#include "report/envelope/collector_key.h"

namespace {

// Reads the collector's private key file once, on first use; the function-local static keeps that
// one copy for every decode in the process.
const std::string& PrivateKey() {
  static const std::string key = report_collector::ReadFile(report_collector::DefaultPrivateKeyFile());
  return key;
}

// Each call makes its own session key, apart from the process-wide one that GetSessionKeys
// returns. A key that does not come out valid is marked as a test failure, but it is still
// returned to the caller.
envelope::SessionKeys FreshKeys() {
  envelope::SessionKeys keys = envelope::MakeSessionKeys(nullptr, "");
  EXPECT_TRUE(keys.valid);
  return keys;
}

// A random source that always reports failure, so key creation gets no random bytes at all.
bool FailingRandom(uint8_t*, size_t) { return false; }

// Gathers every line passed to the log hook. The static vector lasts for the whole run, so a test
// must clear it before it starts capturing.
std::vector<std::string>& LogLines() {
  static std::vector<std::string> lines;
  return lines;
}
void CaptureLog(int, const char* text) { LogLines().push_back(text); }

// For a length L the padding adds n = 16 - L % 16 bytes, each holding the value n. So 0 gives 16
// bytes of 16, 15 gives one byte of 1, 16 gives a whole extra block of 16, and 17 gives 15 bytes
// of 15. The result is always a multiple of 16, and at least one byte is always added.
TEST(EnvelopePadding, AlwaysAddsOneToSixteenBytesOfTheirCount) {
  for (size_t length : {0u, 1u, 15u, 16u, 17u}) {
    std::string bytes(length, 'x');
    envelope::AppendPadding(&bytes);
    const size_t n = 16 - length % 16;
    ASSERT_EQ(bytes.size(), length + n) << length;
    EXPECT_EQ(bytes.size() % 16, 0u) << length;
    for (size_t i = length; i < bytes.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(bytes[i]), n) << length;
  }
}

// A 300-byte payload makes a 304-byte frame. Its first two bytes hold 304 high byte first (0x01,
// 0x30), the payload follows, and CR LF sits at offsets 302 and 303.
TEST(EnvelopeFrame, LengthFieldCountsPayloadPlusFourAndTheFrameEndsWithCrLf) {
  auto frame = envelope::Frame(std::string(300, 'p'));
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 304u);
  EXPECT_EQ(static_cast<uint8_t>((*frame)[0]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>((*frame)[1]), 0x30);
  EXPECT_EQ(frame->substr(302), "\r\n");

  // The largest frame the 16-bit field can describe, and one byte more.
  EXPECT_TRUE(envelope::Frame(std::string(envelope::kMaxFrameSize - 4, 'p')));
  // Frame adds 4 bytes to the payload, so kMaxFrameSize - 3 payload bytes would need a length of
  // kMaxFrameSize + 1, and Frame returns nothing rather than a frame with a wrong length.
  EXPECT_FALSE(envelope::Frame(std::string(envelope::kMaxFrameSize - 3, 'p')));
}

// Builds a request under a fresh key and takes it apart with the collector's decoder and the
// matching private key. This checks the whole path at once: the header order, the wrapped session
// key, the app key, and the one event with its parameters.
TEST(EnvelopeRequest, TheCollectorTakesARequestApartIntoTheSameEvent) {
  const envelope::SessionKeys keys = FreshKeys();
  ASSERT_EQ(keys.session_key.size(), 16u);
  // The session key is 16 characters, each one a hex digit and none of them lowercase.
  for (char c : keys.session_key) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c));
  EXPECT_EQ(keys.wrapped_key.size(), 344u);  // base64 of one 2048-bit block

  // "note" holds &, | and a newline, which come back as %26, %7C and a space. The 5000-byte "long"
  // value must arrive whole and not cut. The decoded parameters come back sorted by key.
  const std::map<std::string, std::string> params = {
      {"event_time", "1765700000123"}, {"stage", "download"}, {"note", "a&b|c\nd"}, {"long", std::string(5000, 'z')}};
  std::string body = "untouched";
  ASSERT_TRUE(envelope::BuildRequestBodyWithKeys(keys, "install_stage", params, "app-key", &body));

  // The outer package begins with the header map in its fixed order.
  const std::string start = std::string("\x08\x00\x07\x06\x0C", 5) + "sdk_platform" + "\x16\x01" "2" +
                            "\x06\x09" + "encr_type" + "\x16\x07" + "rsapost";
  // Offset 2 skips the two-byte length field that starts every frame, so the header map itself is
  // compared.
  EXPECT_EQ(body.substr(2, start.size()), start);

  std::string error;
  // The decoder recovers the session key with the private key. On failure it returns nothing and
  // fills error, which the assertion prints.
  auto decoded = report_collector::DecodeRequestFrame(body, PrivateKey(), &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(decoded->session_key, keys.session_key);
  // The pairs must match in this exact order, and "tly_key" must carry the wrapped key made for
  // this request.
  const report_collector::Pairs expected_headers = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},      {"cmd", "request_v2"},
      {"tly_key", keys.wrapped_key}, {"wzo_version", "3.0"}, {"TYPE_COMPRESS", "2"}};
  EXPECT_EQ(decoded->headers, expected_headers);
  EXPECT_EQ(decoded->app_key, "app-key");
  ASSERT_EQ(decoded->events.size(), 1u);
  const auto& event = decoded->events[0];
  EXPECT_EQ(event.event_code, "install_stage");
  // The event time comes from the "event_time" parameter, not from the clock.
  EXPECT_EQ(event.event_time, 1765700000123LL);
  const report_collector::Pairs expected_params = {{"event_time", "1765700000123"},
                                                   {"long", std::string(5000, 'z')},
                                                   {"note", "a%26b%7Cc d"},
                                                   {"stage", "download"}};
  EXPECT_EQ(event.params, expected_params);
}

TEST(EnvelopeRequest, FailuresLeaveTheBodyAsItWas) {
  const envelope::SessionKeys keys = FreshKeys();
  std::string body = "untouched";
  // An empty event code makes no body, and body keeps its earlier text.
  EXPECT_FALSE(envelope::BuildRequestBodyWithKeys(keys, "", {}, "k", &body));

  // Random parameters do not compress: a request beyond one frame is rejected, not cut.
  std::string noise(120000, '\0');
  // A fixed-seed linear congruential generator fills the 120000 bytes with the same printable
  // characters on every run: '!' plus one of 90 steps. Text this varied stays too big after
  // compression to fit in one frame.
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('!' + (x >> 16) % 90);
  }
  LogLines().clear();
  // The hook captures the rejection message, so the test can check that the message names the
  // event code in quotes. The hook is removed again before any assertion that could return early.
  envelope::SetLogHook(CaptureLog);
  envelope::BuildFailure why = envelope::BuildFailure::kNone;
  EXPECT_FALSE(envelope::BuildRequestBodyWithKeys(keys, "big", {{"blob", noise}}, "k", &body, &why));
  EXPECT_EQ(why, envelope::BuildFailure::kUnencodable);  // no later attempt can send it
  envelope::SetLogHook(nullptr);
  ASSERT_TRUE(body == "untouched");
  ASSERT_FALSE(LogLines().empty());  // rejected and logged
  EXPECT_NE(LogLines().back().find("\"big\""), std::string::npos) << LogLines().back();

  // No session key: no body, rather than a body under a fixed key.
  envelope::SessionKeys none = envelope::MakeSessionKeys(FailingRandom, "");
  EXPECT_FALSE(none.valid);
  EXPECT_FALSE(envelope::BuildRequestBodyWithKeys(none, "x", {}, "k", &body, &why));
  EXPECT_EQ(why, envelope::BuildFailure::kNoSessionKey);  // passes once there is a key
  // An empty event code under a valid key gives kUnencodable instead. The reason tells a caller
  // whether trying again later could help.
  EXPECT_FALSE(envelope::BuildRequestBodyWithKeys(keys, "", {}, "k", &body, &why));
  EXPECT_EQ(why, envelope::BuildFailure::kUnencodable);
  // PEM armour around text that is not a key still makes the keys invalid.
  EXPECT_FALSE(envelope::MakeSessionKeys(nullptr, "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n").valid);
  ASSERT_TRUE(body == "untouched");
}

TEST(EnvelopeSessionKey, OneKeyPerProcessAndNoBodyWhenRandomBytesFail) {
  // Dropping the process key first means the two builds below make it afresh and then share it.
  envelope::ResetSessionKeys();
  std::string a, b;
  ASSERT_TRUE(envelope::BuildRequestBody("e", {}, "k", &a));
  ASSERT_TRUE(envelope::BuildRequestBody("e", {}, "k", &b));
  std::string error;
  auto da = report_collector::DecodeRequestFrame(a, PrivateKey(), &error);
  auto db = report_collector::DecodeRequestFrame(b, PrivateKey(), &error);
  ASSERT_TRUE(da && db);
  // Index 4 is "tly_key" in the header order checked above. Two bodies built under the one process
  // key carry the same wrapped key.
  EXPECT_EQ(da->headers[4], db->headers[4]);  // the same "tly_key" on every request of the process

  // With the failing source installed, the reset leaves no valid key, so BuildRequestBody refuses
  // and "kept" stays in body.
  envelope::SetRandomSource(FailingRandom);
  envelope::ResetSessionKeys();
  std::string body = "kept";
  EXPECT_FALSE(envelope::GetSessionKeys()->valid);
  EXPECT_FALSE(envelope::BuildRequestBody("e", {}, "k", &body));
  EXPECT_EQ(body, "kept");
  // The source recovers: the next request makes the key and gets its body.
  envelope::SetRandomSource(nullptr);
  EXPECT_TRUE(envelope::BuildRequestBody("e", {}, "k", &body));
  EXPECT_TRUE(envelope::GetSessionKeys()->valid);

  // Many threads build at once with the one key.
  std::vector<std::thread> threads;
  // Each of the eight threads writes only its own slot of bodies, so the vector needs no lock. The
  // set of decoded session keys must end with exactly one entry.
  std::vector<std::string> bodies(8);
  for (size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] { envelope::BuildRequestBody("t" + std::to_string(i), {{"i", std::to_string(i)}}, "k", &bodies[i]); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> keys;
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto d = report_collector::DecodeRequestFrame(bodies[i], PrivateKey(), &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->events[0].event_code, "t" + std::to_string(i));
    keys.insert(d->session_key);
  }
  EXPECT_EQ(keys.size(), 1u);
}

// The plain reply packet whose attribute map holds the given (name, result) entries, each a
// ResponsePackage struct.
std::string PlainReplyPacket(const std::vector<std::pair<std::string, int32_t>>& entries) {
  // One stream is reused for every entry. StreamSetBytes(s, nullptr, 0) empties it before each
  // struct, so each map value holds only that struct's bytes.
  codec::CodecMap* attributes = codec::NewMap("list<char>");
  codec::CodecStream* s = codec::NewStream();
  for (const auto& [name, result] : entries) {
    codec::ResponsePackage* response = codec::NewResponsePackage();
    response->result = result;
    codec::StreamSetBytes(s, nullptr, 0);
    codec::writeStruct(s, &response->base);
    codec::MapPut(attributes, name.data(), name.size(), s->buffer->data, s->buffer->length);
    codec::FreeResponsePackage(response);
  }
  // Emptied again, so the stream holds only the map when its bytes are copied into the packet's
  // attributes.
  codec::StreamSetBytes(s, nullptr, 0);
  codec::writeMap(s, attributes, 0);
  codec::ReplyPacket* packet = codec::NewReplyPacket();
  codec::BufferAssign(packet->attributes, s->buffer->data, s->buffer->length);
  codec::CodecBuffer* plain = codec::NewBuffer();
  codec::EncodeReplyPacket(packet, plain);
  std::string out(reinterpret_cast<char*>(plain->data), plain->length);
  codec::FreeBuffer(plain);
  codec::FreeReplyPacket(packet);
  codec::FreeStream(s);
  codec::FreeMap(attributes);
  return out;
}

// A reply frame around a plain reply packet.
std::string SealedReply(const std::string& plain, const std::string& session_key) {
  // The sealed body goes into a SocketResponsePackage, and FrameRecord frames it. A null frame
  // turns into an empty string, and no reply check accepts an empty string.
  auto sealed = envelope::SealBody(plain, session_key);
  codec::SocketResponsePackage* outer = codec::NewSocketResponsePackage();
  codec::BufferAssign(outer->body, sealed->data(), sealed->size());
  codec::CodecBuffer* frame = envelope::FrameRecord(&outer->base);
  std::string out = frame != nullptr ? std::string(reinterpret_cast<char*>(frame->data), frame->length) : "";
  codec::FreeBuffer(frame);
  codec::FreeSocketResponsePackage(outer);
  return out;
}

// A non-empty plain_override is sealed in place of a packet built from entries, so a test can put
// any plain bytes under a valid seal.
std::string ReplyWithAttributes(const std::vector<std::pair<std::string, int32_t>>& entries,
                                const std::string& session_key, const std::string& plain_override = "") {
  return SealedReply(plain_override.empty() ? PlainReplyPacket(entries) : plain_override, session_key);
}

TEST(EnvelopeReply, OnlyADecodedReplyThatIsNotARefusalCounts) {
  const envelope::SessionKeys keys = FreshKeys();
  auto ok = report_collector::BuildReplyFrame(0, keys.session_key);
  auto refused = report_collector::BuildReplyFrame(-1, keys.session_key);
  ASSERT_TRUE(ok && refused);
  // ReplyResultWithKey returns the result carried by the reply, here 0 and -1. The same frame
  // under a different session key gives nothing.
  EXPECT_EQ(envelope::ReplyResultWithKey(*ok, keys.session_key), 0);
  EXPECT_EQ(envelope::ReplyResultWithKey(*refused, keys.session_key), -1);
  EXPECT_EQ(envelope::ReplyResultWithKey(*ok, FreshKeys().session_key), std::nullopt);  // another key

  // The first "detail" counts; a reply without one does not decode.
  EXPECT_EQ(envelope::ReplyResultWithKey(ReplyWithAttributes({{"other", 9}, {"detail", 5}, {"detail", -1}}, keys.session_key),
                                         keys.session_key),
            5);
  // "details" is not "detail", so this reply has no result to return.
  EXPECT_EQ(envelope::ReplyResultWithKey(ReplyWithAttributes({{"details", 0}}, keys.session_key), keys.session_key),
            std::nullopt);

  // Empty, 4 bytes, garbage, every truncation of a good reply, a body that is not whole blocks.
  EXPECT_EQ(envelope::ReplyResultWithKey("", keys.session_key), std::nullopt);
  // Two bytes giving a length of 4, then CR LF: a frame that is complete but holds no body.
  EXPECT_EQ(envelope::ReplyResultWithKey(std::string("\x00\x04\r\n", 4), keys.session_key), std::nullopt);
  std::string garbage(200, '\0');
  // i * 37 + 11, cut to a char, gives a fixed and varied byte pattern that is not a reply.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 + 11);
  EXPECT_EQ(envelope::ReplyResultWithKey(garbage, keys.session_key), std::nullopt);
  // Each prefix of the good frame gets CR LF appended, so its ending still looks right, and it
  // must still fail. n stops two bytes short of the full size.
  for (size_t n = 0; n + 2 < ok->size(); ++n) {
    std::string cut = ok->substr(0, n) + "\r\n";
    EXPECT_EQ(envelope::ReplyResultWithKey(cut, keys.session_key), std::nullopt) << n;
  }
  {
    // A 19-byte body is not a whole number of 16-byte blocks, so this frame must not decode even
    // though its framing is correct.
    codec::SocketResponsePackage* outer = codec::NewSocketResponsePackage();
    codec::BufferAssign(outer->body, "0123456789abcdefXYZ", 19);
    codec::CodecBuffer* frame = envelope::FrameRecord(&outer->base);
    EXPECT_EQ(envelope::ReplyResultWithKey(std::string(reinterpret_cast<char*>(frame->data), frame->length),
                                           keys.session_key),
              std::nullopt);
    codec::FreeBuffer(frame);
    codec::FreeSocketResponsePackage(outer);
  }

  // The process-wide judgement.
  const auto process_key = envelope::GetSessionKeys()->session_key;
  // ReplyMeansDelivered checks against the process session key. Results 0 and 7 count as
  // delivered, while -1, an empty string and garbage do not.
  EXPECT_TRUE(envelope::ReplyMeansDelivered(*report_collector::BuildReplyFrame(0, process_key)));
  EXPECT_TRUE(envelope::ReplyMeansDelivered(*report_collector::BuildReplyFrame(7, process_key)));
  EXPECT_FALSE(envelope::ReplyMeansDelivered(*report_collector::BuildReplyFrame(-1, process_key)));
  EXPECT_FALSE(envelope::ReplyMeansDelivered(""));
  EXPECT_FALSE(envelope::ReplyMeansDelivered(garbage));
}

TEST(EnvelopeReply, MutatedRepliesDecodeToAResultOrNothingNeverACrash) {
  const envelope::SessionKeys keys = FreshKeys();
  const std::string frame = *report_collector::BuildReplyFrame(0, keys.session_key);
  const std::string plain = PlainReplyPacket({{"detail", 0}});
  // The fixed seed makes the 3000 rounds of edits the same on every run.
  std::mt19937 random(1214);
  // Each call makes one to three edits, each one overwriting, deleting or inserting a single
  // random byte at a random place. The empty check stops editing once every byte has been deleted.
  auto mutate = [&](std::string bytes) {
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<char>(random()); break;
        case 1: bytes.erase(at, 1); break;
        default: bytes.insert(at, 1, static_cast<char>(random())); break;
      }
    }
    return bytes;
  };
  for (int round = 0; round < 3000; ++round) {
    // The outer frame as it comes off the network, and the packet inside a well-sealed body.
    (void)envelope::ReplyResultWithKey(mutate(frame), keys.session_key);
    (void)envelope::ReplyResultWithKey(SealedReply(mutate(plain), keys.session_key), keys.session_key);
  }
}

TEST(EnvelopeReply, ABodyThatInflatesBeyondTheCapIsRefused) {
  const envelope::SessionKeys keys = FreshKeys();
  // A valid reply packet followed by zeros: the gzip stream of over a megabyte is a few kilobytes.
  std::string bomb = std::string(envelope::kMaxInflatedReply + 1, '\0');
  const std::string reply = ReplyWithAttributes({{"detail", 0}}, keys.session_key, bomb);
  // The sealed reply still fits in one frame, so only the inflate cap can refuse it, not the frame
  // limit.
  ASSERT_LT(reply.size(), envelope::kMaxFrameSize);
  EXPECT_EQ(envelope::ReplyResultWithKey(reply, keys.session_key), std::nullopt);
  // A cap one byte short of the data makes Gunzip fail, while a cap equal to the size returns
  // every byte.
  EXPECT_FALSE(envelope::Gunzip(*envelope::Gzip(bomb), envelope::kMaxInflatedReply));
  EXPECT_EQ(envelope::Gunzip(*envelope::Gzip(bomb), bomb.size())->size(), bomb.size());
  // A gzip stream cut short is no stream.
  const std::string gz = *envelope::Gzip("hello hello hello");
  EXPECT_FALSE(envelope::Gunzip(gz.substr(0, gz.size() - 3), 1000));
  // Bytes that follow a complete gzip stream are ignored.
  EXPECT_EQ(*envelope::Gunzip(gz + std::string(5, '\x05'), 1000), "hello hello hello");
}

TEST(CollectorSettings, DefaultsAndPrefixOverrides) {
  // A fresh temporary prefix holds no settings, so the first read sees only the defaults.
  fixtures::TempPrefix prefix;
  auto defaults = envelope::ReadCollectorSettings();
  EXPECT_EQ(defaults.host, envelope::kDefaultCollectorHost);
  EXPECT_EQ(defaults.port, 8081);
  EXPECT_EQ(defaults.public_key_pem, envelope::kDefaultCollectorPublicKey);

  const auto key_file = prefix.dir() / "collector.pem";
  std::ofstream(key_file) << "-----BEGIN PUBLIC KEY-----\nbroken\n-----END PUBLIC KEY-----\n";
  ASSERT_TRUE(platform::SetSetting(envelope::kSettingCollectorHost, "127.0.0.1"));
  // 70000 does not fit a port, so ReadCollectorSettings falls back to 8081.
  ASSERT_TRUE(platform::SetSetting(envelope::kSettingCollectorPort, "70000"));
  ASSERT_TRUE(platform::SetSetting(envelope::kSettingPublicKeyFile, key_file.string()));
  auto broken = envelope::ReadCollectorSettings();
  EXPECT_EQ(broken.host, "127.0.0.1");
  EXPECT_EQ(broken.port, 8081);  // out of range: default
  EXPECT_EQ(defaults.key_error, "");

  // A key file that holds no key, or cannot be read, is an error and gives no key at all: never the
  // built-in one, which the configured collector could not open.
  for (const std::string& file : {key_file.string(), (prefix.dir() / "missing.pem").string()}) {
    ASSERT_TRUE(platform::SetSetting(envelope::kSettingPublicKeyFile, file));
    auto unusable = envelope::ReadCollectorSettings();
    EXPECT_NE(unusable.key_error.find(file), std::string::npos) << file;
    // The configured PEM text is kept, but WrapSessionKey returns an empty string for it, so a
    // request cannot be built under the built-in key by mistake.
    EXPECT_FALSE(unusable.public_key_pem.empty());
    EXPECT_EQ(envelope::WrapSessionKey("0123456789ABCDEF", unusable.public_key_pem), "") << file;
  }

  // A key of its own, given as a Windows path of the prefix.
  std::ofstream(prefix.Host("C:\\collector.pem")) << envelope::kDefaultCollectorPublicKey;
  ASSERT_TRUE(platform::SetSetting(envelope::kSettingCollectorPort, "18081"));
  ASSERT_TRUE(platform::SetSetting(envelope::kSettingPublicKeyFile, "C:\\collector.pem"));
  auto set = envelope::ReadCollectorSettings();
  EXPECT_EQ(set.port, 18081);
  EXPECT_EQ(set.public_key_pem, envelope::kDefaultCollectorPublicKey);
  EXPECT_EQ(set.key_error, "");
}

}  // namespace
