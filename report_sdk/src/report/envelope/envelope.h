// The envelope: one event into the framed bytes the uploader sends, and the collector's reply back.
//
// Request body: the event's encoded RequestPackage, gzip-compressed, PKCS#7-padded (1 to 16 bytes) and
// encrypted with AES-128-CBC under the per-process session key (key and IV are the 16 ASCII bytes of
// the key's text). The session key travels RSA-encrypted (PKCS#1 v1.5) with the collector's public key,
// base64, as "tly_key" in the header map of a SocketRequestPackage. The encoded outer package is framed:
//   2 bytes big-endian (payload length + 4) | payload | 0D 0A
// A reply has the same frame; its SocketResponsePackage carries at tag 2 a body encrypted and compressed
// the same way, whose ReplyPacket holds a ResponsePackage under the attribute "detail".
//
// Every function here is safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "report/codec/records.h"

namespace envelope {

// The frame's 16-bit length field bounds a frame to this many bytes.
inline constexpr size_t kMaxFrameSize = 65535;
// The most a reply body may inflate to.
inline constexpr size_t kMaxInflatedReply = 1 << 20;

// ---- The session key ----

// One per process, made on first use from 8 random bytes (16 upper-case hex characters) and wrapped
// with the collector's public key. `valid` is false when the random source or the wrapping failed: then
// no request body can be built (events stay stored) - there is no fixed fallback key.
struct SessionKeys {
  bool valid = false;
  std::string session_key;  // 16 characters
  std::string wrapped_key;  // base64 of the RSA-encrypted key (344 characters for a 2048-bit key)
};

// The process's session key (made on the first call, thread-safe). While making it fails, every call
// tries again; once made it never changes (unless the public key is replaced).
std::shared_ptr<const SessionKeys> GetSessionKeys();

// The collector's public key (PEM, SubjectPublicKeyInfo). Empty selects the built-in key. Setting a
// different key makes the next GetSessionKeys wrap a fresh session key with it.
void SetCollectorPublicKey(std::string pem);

// Where random bytes come from (tests inject failures). Returns false on failure. Null restores the
// system source. Takes effect for session keys made afterwards.
using RandomSource = bool (*)(uint8_t* out, size_t length);
void SetRandomSource(RandomSource source);
// Forgets the process's session key so that the next GetSessionKeys makes a new one.
void ResetSessionKeys();

// Makes a session key from `random` and `public_key_pem` without touching the process's one.
SessionKeys MakeSessionKeys(RandomSource random, const std::string& public_key_pem);

// RSA PKCS#1 v1.5 encryption of the key text with the public key, in base64; empty on any failure.
std::string WrapSessionKey(const std::string& key_text, const std::string& public_key_pem);

// ---- Building a request ----

// Why a request body could not be built.
enum class BuildFailure {
  kNone,
  kNoSessionKey,  // no usable session key (yet): a later attempt may succeed
  kUnencodable,   // the event itself (an empty code, a request over one frame, an encoding failure)
};

// The whole chain for one event. On success `body` is replaced by the frame; on failure (empty code,
// no valid session key, encoding failure, a frame over kMaxFrameSize) it is left as it was, and `why`
// (when given) says which kind of failure it was.
bool BuildRequestBody(const std::string& event_code, const std::map<std::string, std::string>& params,
                      const std::string& app_key, std::string* body, BuildFailure* why = nullptr);
// The same with an explicit session key.
bool BuildRequestBodyWithKeys(const SessionKeys& keys, const std::string& event_code,
                              const std::map<std::string, std::string>& params, const std::string& app_key,
                              std::string* body, BuildFailure* why = nullptr);

// gzip, padding, AES-128-CBC under the process's session key; null on failure.
codec::CodecBuffer* CompressAndEncrypt(const codec::CodecBuffer* plain);
// The header map with `wrapped_key` as "tly_key", and the body at tag 1; null on failure.
codec::SocketRequestPackage* BuildSocketRequestPackage(const codec::CodecBuffer* encrypted_body,
                                                       const std::string& wrapped_key);
// Encodes and frames a record (request or reply); null on failure or when the frame would not fit the
// 16-bit length.
codec::CodecBuffer* FrameSocketRequest(const codec::SocketRequestPackage* package);
codec::CodecBuffer* FrameRecord(const codec::CodecRecord* record);

// ---- Reading a reply ----

// Decodes the reply between the 2-byte length and the 2-byte line end. The record comes back even
// when decoding stops early (fields read before keep their values); null only on allocation failure.
codec::SocketResponsePackage* ParseSocketResponse(const uint8_t* reply, size_t length);
// Decrypts, inflates (at most kMaxInflatedReply) and reads the reply packet's "detail" response; null
// on any failure.
codec::ResponsePackage* DecodeResponseBodyWithKey(const codec::CodecBuffer* body, const std::string& session_key);

// The collector's verdict on one raw reply: its result field when the reply decodes fully, nothing
// when it is empty or cannot be decoded.
std::optional<int32_t> ReplyResult(std::string_view reply);
std::optional<int32_t> ReplyResultWithKey(std::string_view reply, const std::string& session_key);
// True only for a decoded reply whose result is not -1 (a confirmation). The request life cycle
// counts an empty or undecodable reply as delivered too (TallyoRequest::ParseResponse).
bool ReplyMeansDelivered(std::string_view reply);

// ---- Building blocks (shared with the collector) ----

std::optional<std::string> Gzip(std::string_view plain);
// Inflates one gzip stream (bytes after its end are ignored); nothing on a data error, a truncated
// stream or more than `max_output` bytes.
std::optional<std::string> Gunzip(std::string_view compressed, size_t max_output);
// n bytes of value n, n = 16 - (length % 16).
void AppendPadding(std::string* bytes);
// AES-128-CBC with the key text's 16 bytes as key and IV, no padding of its own: the input must be a
// whole number of blocks.
std::optional<std::string> AesCbcEncrypt(std::string_view plain, const std::string& session_key);
std::optional<std::string> AesCbcDecrypt(std::string_view cipher, const std::string& session_key);
// gzip + padding + encryption, and the way back (padding left in place; gunzip ignores it).
std::optional<std::string> SealBody(std::string_view plain, const std::string& session_key);
std::optional<std::string> OpenBody(std::string_view sealed, const std::string& session_key, size_t max_output);
// 2-byte length, payload, 0D 0A; nothing when the frame would exceed kMaxFrameSize.
std::optional<std::string> Frame(std::string_view payload);

// Where the envelope writes its few diagnostics (a body too large for a frame, a failed session key).
// Null (the default) drops them.
using LogHook = void (*)(int level, const char* text);
void SetLogHook(LogHook hook);
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace envelope
