/*
 * Turns one event into the framed, encrypted bytes the uploader sends, reads the collector's reply
 * back, and keeps the process's session key. A request goes through BuildRequestBody, codec
 * encoding and SealBody (gzip, PKCS#7 padding, AES-128-CBC). BuildSocketRequestPackage then adds
 * the RSA-wrapped key as a header, and Frame adds the length field and line end. A reply goes back
 * through ParseSocketResponse, OpenBody and the "detail" attribute of the reply packet. The
 * session key, configured public key and random source share one mutex-guarded KeyState, so
 * SetCollectorPublicKey or ResetSessionKeys drop the cached keys and the next GetSessionKeys makes
 * new ones.
 */
#include "report/envelope/envelope.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/random.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/base64.h"
#include "base/hex.h"
#include "base/never_destroyed.h"
#include "report/envelope/collector_key.h"

namespace envelope {
namespace {

// Size of the stack buffer that Gzip and Gunzip fill on each deflate or inflate round. Output is
// appended chunk by chunk, so body length is not limited by it; for example, inflating 40000 bytes
// takes three rounds.
constexpr size_t kChunk = 16384;

// Atomic so that SetLogHook and Log may run on different threads without the key mutex; Log reads
// it once per call.
std::atomic<LogHook> g_log_hook{nullptr};

// Fills all `length` bytes from getrandom, looping because one call may return fewer bytes than
// asked. An interrupted call (EINTR) is retried; any other error fails the whole request, so a
// partly filled key is never used.
bool SystemRandom(uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything GetSessionKeys depends on, behind one mutex so a key replacement and a concurrent key
// creation cannot interleave. `keys` is handed out as a shared pointer to const, so a caller keeps
// a consistent snapshot even after the state is reset.
struct KeyState {
  std::mutex mutex;
  std::string public_key_pem;  // empty: built-in
  RandomSource random = nullptr;
  std::shared_ptr<const SessionKeys> keys;
};

// C++ guarantees a function-local static is constructed once, even when several threads make the
// first call together.
KeyState& State() {
  static base::NeverDestroyed<KeyState> state;  // lives until the process ends; used from any thread
  return *state;
}

// An empty configured key stands for the built-in one. The built-in text is copied once into a
// static string, so the returned reference stays valid after the call.
const std::string& EffectiveKey(const std::string& pem) {
  static const std::string built_in(kDefaultCollectorPublicKey);
  return pem.empty() ? built_in : pem;
}

// Lets unique_ptr release codec buffers with the codec's own free function, so every early return
// in BuildRequestBodyWithKeys frees what was built.
struct CodecBufferDeleter {
  void operator()(codec::CodecBuffer* b) const { codec::FreeBuffer(b); }
};
using BufferPtr = std::unique_ptr<codec::CodecBuffer, CodecBufferDeleter>;

// Copies the bytes into a newly allocated codec buffer owned by the caller. On a failed assign the
// half-made buffer is freed, so the result is either null or a filled buffer.
codec::CodecBuffer* ToCodecBuffer(std::string_view bytes) {
  codec::CodecBuffer* b = codec::NewBuffer();
  if (b != nullptr && codec::BufferAssign(b, bytes.data(), bytes.size()) != codec::kOk) {
    codec::FreeBuffer(b);
    return nullptr;
  }
  return b;
}

// Non-owning view of the buffer's bytes, valid only while the buffer lives and is unchanged.
std::string_view View(const codec::CodecBuffer* b) {
  return {reinterpret_cast<const char*>(b->data), b->length};
}

// The header map written into every request, in this order. The null value of "tly_key" is
// replaced by the wrapped session key in BuildSocketRequestPackage.
constexpr const char* kHeaderEntries[][2] = {
    {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},  {"cmd", "request_v2"},
    {"tly_key", nullptr},  {"wzo_version", "3.0"},   {"TYPE_COMPRESS", "2"},
};

// Shared body of AesCbcEncrypt and AesCbcDecrypt. It refuses a key that is not 16 bytes and input
// that is not whole 16-byte blocks, because OpenSSL's own padding is switched off; AppendPadding
// does the padding instead.
bool Cipher(bool encrypt, std::string_view in, const std::string& session_key, std::string* out) {
  if (session_key.size() != 16 || in.size() % 16 != 0) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  const auto* key = reinterpret_cast<const unsigned char*>(session_key.data());
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, key, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  // One block more than the input, as room for what EVP_CipherUpdate and EVP_CipherFinal_ex may
  // write. The string is trimmed afterwards to the bytes actually produced, so 32 bytes in give 32
  // bytes out.
  out->assign(in.size() + 16, '\0');
  int written = 0, final_written = 0;
  if (ok) {
    ok = EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out->data()), &written,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
         EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out->data()) + written, &final_written) == 1;
  }
  // The context is freed on both the success and the failure path before returning.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  out->resize(static_cast<size_t>(written + final_written));
  return true;
}

}  // namespace

// ---- Diagnostics ----

void SetLogHook(LogHook hook) { g_log_hook.store(hook); }

// Formats only when a hook is set, so logging without a hook costs one atomic load. vsnprintf cuts
// longer messages to the 512-byte buffer and always terminates the text.
void Log(int level, const char* format, ...) {
  LogHook hook = g_log_hook.load();
  if (hook == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  hook(level, text);
}

// ---- Building blocks ----

namespace {

// One deflate stream per thread, reset for each body: making and ending a stream per call allocates
// and frees its quarter megabyte of tables, which the allocator hands back to the system every time.
class ThreadDeflater {
 public:
  // Ends the stream when the thread exits, and only if it was ever initialised.
  ~ThreadDeflater() {
    if (ready_) deflateEnd(&z_);
  }
  // Returns the thread's stream ready for a new gzip body, reusing it through deflateReset when
  // that works and otherwise ending it and starting a fresh one. windowBits 31 (15 plus 16)
  // selects a gzip header and trailer. On a failed init ready_ stays false and the result is null,
  // so the next call tries again.
  z_stream* Begin() {
    if (ready_) {
      if (deflateReset(&z_) == Z_OK) return &z_;
      deflateEnd(&z_);
      ready_ = false;
    }
    z_ = z_stream{};
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    ready_ = true;
    return &z_;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

// Compresses the whole input in one Z_FINISH pass through the thread's reused stream, draining
// output kChunk bytes at a time until deflate reports the stream's end. Being thread_local, the
// stream is never shared by concurrent calls.
std::optional<std::string> Gzip(std::string_view plain) {
  thread_local ThreadDeflater deflater;
  z_stream* z = deflater.Begin();
  if (z == nullptr) return std::nullopt;
  std::string out;
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z->avail_in = static_cast<uInt>(plain.size());
  int rc = Z_OK;
  unsigned char chunk[kChunk];
  do {
    z->next_out = chunk;
    z->avail_out = kChunk;
    rc = deflate(z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) break;
    out.append(reinterpret_cast<char*>(chunk), kChunk - z->avail_out);
  } while (rc != Z_STREAM_END);
  // Clears the pointers into `plain` and the local chunk, so the stream kept for the thread holds
  // no pointer to memory that ends with this call.
  z->next_in = nullptr;
  z->next_out = nullptr;
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Inflates with a fresh stream per call; windowBits 31 accepts gzip data. It gives nothing on an
// inflate error, on output that would pass max_output, or when the input ends before the stream
// does. On the end marker it returns what was produced and leaves later bytes, such as padding,
// unread.
std::optional<std::string> Gunzip(std::string_view compressed, size_t max_output) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  unsigned char chunk[kChunk];
  int rc = Z_OK;
  bool ok = false;
  while (true) {
    z.next_out = chunk;
    z.avail_out = kChunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;  // data, memory, dictionary or a truncated stream
    const size_t produced = kChunk - z.avail_out;
    // The limit is checked before appending, so `out` never grows past max_output. With a 1 MiB
    // limit, the chunk that would take the output one byte past it fails the call.
    if (out.size() + produced > max_output) break;
    out.append(reinterpret_cast<char*>(chunk), produced);
    if (rc == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (produced == 0 && z.avail_in == 0) break;  // input ended before the stream did
  }
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

// Always adds 1 to 16 bytes, so the result is a whole number of blocks as Cipher requires. For
// example, 30 bytes get two bytes of value 2, and 32 bytes get a full block of sixteen bytes of
// value 16.
void AppendPadding(std::string* bytes) {
  const size_t n = 16 - bytes->size() % 16;
  bytes->append(n, static_cast<char>(n));
}

std::optional<std::string> AesCbcEncrypt(std::string_view plain, const std::string& session_key) {
  std::string out;
  if (!Cipher(true, plain, session_key, &out)) return std::nullopt;
  return out;
}

std::optional<std::string> AesCbcDecrypt(std::string_view cipher, const std::string& session_key) {
  std::string out;
  if (!Cipher(false, cipher, session_key, &out)) return std::nullopt;
  return out;
}

// The order matters: compress, pad, then encrypt. Padding the gzip output is what makes the cipher
// input block-aligned.
std::optional<std::string> SealBody(std::string_view plain, const std::string& session_key) {
  auto compressed = Gzip(plain);
  if (!compressed) return std::nullopt;
  AppendPadding(&*compressed);
  return AesCbcEncrypt(*compressed, session_key);
}

// Decrypts without removing the padding and passes everything to Gunzip, which stops at the gzip
// trailer and so never reads the pad bytes.
std::optional<std::string> OpenBody(std::string_view sealed, const std::string& session_key, size_t max_output) {
  auto padded = AesCbcDecrypt(sealed, session_key);
  if (!padded) return std::nullopt;
  return Gunzip(*padded, max_output);
}

// The length field counts its own two bytes and the two line-end bytes as well as the payload. A
// 100-byte payload gives a total of 104, written as 0x00 0x68. A payload over 65531 bytes is
// refused because its total would not fit 16 bits.
std::optional<std::string> Frame(std::string_view payload) {
  const size_t total = payload.size() + 4;
  if (total > kMaxFrameSize) {
    Log(3, "request of %zu bytes does not fit a frame (at most %zu): not sent", total, kMaxFrameSize);
    return std::nullopt;
  }
  std::string out;
  out.reserve(total);
  out += static_cast<char>(total >> 8);
  out += static_cast<char>(total & 0xFF);
  out.append(payload);
  out += "\r\n";
  return out;
}

// ---- The session key ----

std::string WrapSessionKey(const std::string& key_text, const std::string& public_key_pem) {
  // Reads the PEM, or the built-in key when it is empty, through a memory BIO. Only an RSA key
  // gets an encryption context, so any other key type gives an empty result. The output is one
  // modulus in size, and only an encryption that fills it exactly is base64-encoded: a 2048-bit
  // key gives 256 bytes, which become 344 characters.
  const std::string& pem = EffectiveKey(public_key_pem);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return {};
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return {};
  std::string result;
  EVP_PKEY_CTX* ctx = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) {
    std::string out(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
    size_t out_length = out.size();
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &out_length,
                         reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size()) == 1 &&
        out_length == out.size()) {
      result = base::Base64Encode(out);
    }
  }
  // Both free calls accept null, so this one cleanup covers a non-RSA key and a failed context.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return result;
}

// Draws 8 bytes from the given source, or from getrandom when it is null, and turns them into 16
// upper-case hex characters. That text is both the AES key and what gets wrapped. On either
// failure it logs and returns keys with valid false and empty strings.
SessionKeys MakeSessionKeys(RandomSource random, const std::string& public_key_pem) {
  SessionKeys keys;
  uint8_t bytes[8];
  if (!(random != nullptr ? random : SystemRandom)(bytes, sizeof(bytes))) {
    Log(3, "no random bytes for the session key: requests cannot be built");
    return keys;
  }
  const std::string text = base::HexEncode(bytes, sizeof(bytes), base::HexCase::kUpper);
  std::string wrapped = WrapSessionKey(text, public_key_pem);
  // A wrapped key is the base64 of exactly one modulus-sized block: a multiple of 4 characters, and at
  // least what a 1024-bit key gives.
  if (wrapped.size() < 172 || wrapped.size() % 4 != 0) {
    Log(3, "the session key cannot be wrapped with the collector's public key: requests cannot be built");
    return keys;
  }
  keys.valid = true;
  keys.session_key = text;
  keys.wrapped_key = std::move(wrapped);
  return keys;
}

// The mutex is held across key creation, including the RSA wrap. Concurrent first callers
// therefore wait and all receive the same shared pointer, instead of each making its own key.
std::shared_ptr<const SessionKeys> GetSessionKeys() {
  KeyState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Made once; a failed attempt (which built no body) is tried again on the next call, so that one bad
  // moment of the random source does not silence the process for good.
  if (!state.keys || !state.keys->valid) {
    state.keys = std::make_shared<const SessionKeys>(MakeSessionKeys(state.random, state.public_key_pem));
  }
  return state.keys;
}

// Only a different key drops the cached session keys. Setting the same PEM again keeps the current
// session key and avoids a fresh RSA wrap.
void SetCollectorPublicKey(std::string pem) {
  KeyState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (pem != state.public_key_pem) {
    state.public_key_pem = std::move(pem);
    state.keys.reset();
  }
}

// Cached keys are not dropped here. The new source is used only for keys made after a reset, a key
// change or a failed attempt.
void SetRandomSource(RandomSource source) {
  KeyState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.random = source;
}

// Holders of the previous shared pointer keep their copy; only later GetSessionKeys calls see a
// new key.
void ResetSessionKeys() {
  KeyState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.keys.reset();
}

// ---- Building a request ----

codec::CodecBuffer* CompressAndEncrypt(const codec::CodecBuffer* plain) {
  // Null for a null input or when no valid session key can be made; the caller owns the returned
  // buffer.
  if (plain == nullptr) return nullptr;
  auto keys = GetSessionKeys();
  if (!keys->valid) return nullptr;
  auto sealed = SealBody(View(plain), keys->session_key);
  return sealed ? ToCodecBuffer(*sealed) : nullptr;
}

codec::SocketRequestPackage* BuildSocketRequestPackage(const codec::CodecBuffer* encrypted_body,
                                                       const std::string& wrapped_key) {
  // Copies the body, then adds the header entries in table order, stopping at the first codec
  // error. Any failure frees the half-built package, so the caller gets either a complete package
  // or null.
  if (encrypted_body == nullptr) return nullptr;
  codec::SocketRequestPackage* package = codec::NewSocketRequestPackage();
  if (package == nullptr) return nullptr;
  int rc = codec::BufferAssign(package->body, encrypted_body->data, encrypted_body->length);
  for (const auto& entry : kHeaderEntries) {
    if (rc != codec::kOk) break;
    const char* value = entry[1] != nullptr ? entry[1] : wrapped_key.c_str();
    rc = codec::MapPut(package->headers, entry[0], std::strlen(entry[0]), value, std::strlen(value));
  }
  if (rc != codec::kOk) {
    codec::FreeSocketRequestPackage(package);
    return nullptr;
  }
  return package;
}

// Encodes the record into a scratch stream through its own encode function, then frames the
// stream's bytes. The stream is freed on every path. The result is null when encoding fails or
// when the frame would exceed kMaxFrameSize.
codec::CodecBuffer* FrameRecord(const codec::CodecRecord* record) {
  if (record == nullptr) return nullptr;
  codec::CodecStream* s = codec::NewStream();
  if (s == nullptr) return nullptr;
  codec::CodecBuffer* out = nullptr;
  if (record->encode(record, s) == codec::kOk) {
    if (auto framed = Frame(View(s->buffer))) out = ToCodecBuffer(*framed);
  }
  codec::FreeStream(s);
  return out;
}

codec::CodecBuffer* FrameSocketRequest(const codec::SocketRequestPackage* package) {
  return package != nullptr ? FrameRecord(&package->base) : nullptr;
}

bool BuildRequestBodyWithKeys(const SessionKeys& keys, const std::string& event_code,
                              const std::map<std::string, std::string>& params, const std::string& app_key,
                              std::string* body, BuildFailure* why) {
  // `failure` starts as kUnencodable, so every early return except the key check reports a problem
  // with the event itself. It becomes kNone only after `body` is written, and when `why` is null
  // the writes go to a local. Each codec object is freed once the next stage holds its own copy;
  // BufferPtr frees the rest on early returns.
  BuildFailure ignored = BuildFailure::kNone;
  BuildFailure& failure = why != nullptr ? *why : ignored;
  failure = BuildFailure::kUnencodable;
  // A null output pointer is also reported as kUnencodable.
  if (body == nullptr || event_code.empty()) return false;
  if (!keys.valid) {
    failure = BuildFailure::kNoSessionKey;
    return false;
  }
  codec::RequestPackage* package = codec::BuildRequestPackage(event_code, params, app_key);
  if (package == nullptr) return false;
  BufferPtr encoded(codec::EncodeRequestPackage(package));
  codec::FreeRequestPackage(package);
  if (!encoded) return false;
  auto sealed = SealBody(View(encoded.get()), keys.session_key);
  if (!sealed) return false;
  BufferPtr sealed_buffer(ToCodecBuffer(*sealed));
  if (!sealed_buffer) return false;
  codec::SocketRequestPackage* outer = BuildSocketRequestPackage(sealed_buffer.get(), keys.wrapped_key);
  if (outer == nullptr) return false;
  BufferPtr frame(FrameSocketRequest(outer));
  codec::FreeSocketRequestPackage(outer);
  if (!frame) {
    Log(3, "event \"%s\" not sent: its request does not fit one frame", event_code.c_str());
    return false;
  }
  body->assign(View(frame.get()));
  failure = BuildFailure::kNone;
  return true;
}

bool BuildRequestBody(const std::string& event_code, const std::map<std::string, std::string>& params,
                      const std::string& app_key, std::string* body, BuildFailure* why) {
  // Checks the empty code before calling GetSessionKeys, so an empty event never triggers making a
  // session key.
  if (event_code.empty()) {
    if (why != nullptr) *why = BuildFailure::kUnencodable;
    return false;
  }
  auto keys = GetSessionKeys();
  return BuildRequestBodyWithKeys(*keys, event_code, params, app_key, body, why);
}

// ---- Reading a reply ----

codec::SocketResponsePackage* ParseSocketResponse(const uint8_t* reply, size_t length) {
  // Decodes the bytes from offset 2 up to the last two, skipping the length field and the line
  // end; the length field's value is not read. For example, a 10-byte reply decodes bytes 2 to 7.
  // A null reply, one shorter than 4 bytes or a failed stream gives an empty package rather than
  // null.
  codec::SocketResponsePackage* package = codec::NewSocketResponsePackage();
  if (package == nullptr || reply == nullptr || length < 4) return package;
  codec::CodecStream* s = codec::NewStream();
  if (s == nullptr) return package;
  if (codec::StreamSetBytes(s, reply + 2, length - 4) == codec::kOk) {
    package->base.decode(&package->base, s);  // fields read before a failure keep their values
  }
  codec::FreeStream(s);
  return package;
}

// Opens the body with the session key that sealed the requests and decodes the ReplyPacket. It
// reads the packet's attributes as a map of strings to byte lists, then decodes a ResponsePackage
// from the value under the first key equal to "detail". rc carries each stage's outcome, so one
// failure skips the later stages while the shared cleanup still frees the stream, map and packet.
codec::ResponsePackage* DecodeResponseBodyWithKey(const codec::CodecBuffer* body, const std::string& session_key) {
  if (body == nullptr) return nullptr;
  auto plain = OpenBody(View(body), session_key, kMaxInflatedReply);
  if (!plain) return nullptr;

  codec::ReplyPacket* packet = codec::NewReplyPacket();
  if (packet == nullptr) return nullptr;
  codec::ResponsePackage* response = nullptr;
  codec::CodecMap* attributes = nullptr;
  codec::CodecStream* s = nullptr;
  int rc = codec::DecodeReplyPacket(packet, reinterpret_cast<const uint8_t*>(plain->data()), plain->size());
  if (rc == codec::kOk) {
    attributes = codec::NewMap("list<char>");
    s = codec::NewStream();
    rc = attributes != nullptr && s != nullptr ? codec::kOk : codec::kBadArgument;
  }
  if (rc == codec::kOk) rc = codec::StreamSetBytes(s, packet->attributes->data, packet->attributes->length);
  if (rc == codec::kOk) rc = codec::readStringBytesMap(s, attributes, 0, false);
  if (rc == codec::kOk) {
    // Stays kMalformed when no "detail" key is found, so a reply without one yields null.
    rc = codec::kMalformed;
    for (int32_t i = 0; i < attributes->keys->count; ++i) {
      const uint8_t* key = nullptr;
      uint32_t key_length = 0;
      codec::ArrayGet(attributes->keys, i, &key, &key_length);
      if (key_length != 6 || std::memcmp(key, "detail", 6) != 0) continue;
      const uint8_t* value = nullptr;
      uint32_t value_length = 0;
      codec::ArrayGet(attributes->values, i, &value, &value_length);
      response = codec::NewResponsePackage();
      rc = response != nullptr ? codec::StreamSetBytes(s, value, value_length) : codec::kBadArgument;
      if (rc == codec::kOk) rc = codec::readStruct(s, &response->base, 0, true);
      break;  // the first "detail" counts
    }
  }
  codec::FreeStream(s);
  codec::FreeMap(attributes);
  codec::FreeReplyPacket(packet);
  if (rc != codec::kOk) {
    codec::FreeResponsePackage(response);
    return nullptr;
  }
  return response;
}

// Refuses empty replies and ones larger than a frame before parsing. The result field is copied
// out before the response is freed.
std::optional<int32_t> ReplyResultWithKey(std::string_view reply, const std::string& session_key) {
  if (reply.empty() || reply.size() > kMaxFrameSize) return std::nullopt;
  codec::SocketResponsePackage* outer =
      ParseSocketResponse(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  if (outer == nullptr) return std::nullopt;
  codec::ResponsePackage* response = DecodeResponseBodyWithKey(outer->body, session_key);
  codec::FreeSocketResponsePackage(outer);
  if (response == nullptr) return std::nullopt;
  const int32_t result = response->result;
  codec::FreeResponsePackage(response);
  return result;
}

// Without a valid session key no reply can be opened, so nothing is returned.
std::optional<int32_t> ReplyResult(std::string_view reply) {
  auto keys = GetSessionKeys();
  if (!keys->valid) return std::nullopt;
  return ReplyResultWithKey(reply, keys->session_key);
}

// -1 is the only result counted as a refusal; 0 or any other decoded result means delivered.
bool ReplyMeansDelivered(std::string_view reply) {
  auto result = ReplyResult(reply);
  return result.has_value() && *result != -1;
}

}  // namespace envelope
