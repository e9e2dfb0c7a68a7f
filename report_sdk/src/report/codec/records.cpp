/*
 * Encodes and decodes the collector records in the tag/type codec, and makes and releases them.
 * Each record's CodecRecord base holds a name and the encode/decode pair that its New... function
 * binds. The field functions chain their calls through STEP, so the first failing code is returned
 * and every later call is skipped. BuildRequestPackage escapes one event's parameters into a new
 * EventRecord, encodes that record and pushes its bytes as the single element of a new
 * RequestPackage's events array. EncodeRequestPackage then turns the package into one buffer, and
 * ReplyPacket alone adds a 4-byte big-endian length prefix around its fields.
 */
#include "report/codec/records.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace codec {
namespace {

// Runs `step` while rc is kOk.
#define STEP(expr)     \
  do {                 \
    if (rc == kOk) {   \
      rc = (expr);     \
    }                  \
  } while (0)

// Writes a buffer's bytes as a string field with the given tag. `b` must not be null, and every
// New... function returns null rather than leave a buffer member unallocated.
int WriteBuf(CodecStream* s, const CodecBuffer* b, uint8_t tag) { return writeString(s, b->data, b->length, tag); }

// Wall-clock milliseconds since the Unix epoch, the unit of EventRecord::event_time. It is used
// when no parsable event_time parameter is given.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- event.EventRecord ----

int EncodeEventRecord(const CodecRecord* base, CodecStream* s) {
  // The cast relies on base being the first member of the record, so the record and its base share
  // an address.
  auto* r = reinterpret_cast<const EventRecord*>(base);
  int rc = kOk;
  STEP(WriteBuf(s, r->reserved0, 0));
  STEP(WriteBuf(s, r->reserved1, 1));
  STEP(WriteBuf(s, r->reserved2, 2));
  STEP(WriteBuf(s, r->event_code, 3));
  STEP(writeInt32(s, r->reserved4, 4));
  STEP(writeMap(s, r->params, 5));
  // extra is written as a byte array rather than as a string like the other buffers, so it takes
  // writeBytes with its data and length.
  STEP(writeBytes(s, r->extra->data, r->extra->length, 6));
  STEP(writeInt64(s, r->event_time, 7));
  STEP(writeChar(s, r->flag, 8));
  STEP(writeShort(s, r->version, 9));
  STEP(WriteBuf(s, r->reserved10, 10));
  return rc;
}

// The last argument marks a field as required, so only a missing event_code (3) or event_time (7)
// fails the decode. Tag 6 is skipped.
int DecodeEventRecord(CodecRecord* base, CodecStream* s) {
  auto* r = reinterpret_cast<EventRecord*>(base);
  int rc = kOk;
  STEP(readString(s, r->reserved0, 0, false));
  STEP(readString(s, r->reserved1, 1, false));
  STEP(readString(s, r->reserved2, 2, false));
  STEP(readString(s, r->event_code, 3, true));
  STEP(readInt32(s, &r->reserved4, 4, false));
  STEP(readMap(s, r->params, 5, false));
  STEP(readInt64(s, &r->event_time, 7, true));
  // The flag is read into a local that starts from the current value. Only after a successful read
  // is it reduced to 0 or 1, so a stored 5 becomes 1.
  int8_t flag = r->flag;
  STEP(readChar(s, &flag, 8, false));
  if (rc == kOk) r->flag = flag != 0 ? 1 : 0;
  STEP(readShort(s, &r->version, 9, false));
  STEP(readString(s, r->reserved10, 10, false));
  return rc;
}

// ---- common.RequestPackage ----

int EncodeRequestPackageFields(const CodecRecord* base, CodecStream* s) {
  auto* p = reinterpret_cast<const RequestPackage*>(base);
  int rc = kOk;
  STEP(writeInt32(s, p->version, 0));
  STEP(WriteBuf(s, p->app_key, 1));
  STEP(WriteBuf(s, p->reserved2, 2));
  STEP(WriteBuf(s, p->sdk_version, 3));
  // The vector's elements are the encoded EventRecord bytes that BuildRequestPackage pushes, not
  // live records.
  STEP(writeVector(s, p->events, 4));
  STEP(WriteBuf(s, p->reserved5, 5));
  STEP(writeMap(s, p->reserved6, 6));
  STEP(WriteBuf(s, p->reserved7, 7));
  STEP(WriteBuf(s, p->reserved8, 8));
  STEP(WriteBuf(s, p->reserved9, 9));
  STEP(WriteBuf(s, p->platform, 10));
  return rc;
}

int DecodeRequestPackageFields(CodecRecord* base, CodecStream* s) {
  auto* p = reinterpret_cast<RequestPackage*>(base);
  int rc = kOk;
  // Tags 0 to 4 are required on decode and tags 5 to 10 are optional.
  STEP(readInt32(s, &p->version, 0, true));
  STEP(readString(s, p->app_key, 1, true));
  STEP(readString(s, p->reserved2, 2, true));
  STEP(readString(s, p->sdk_version, 3, true));
  STEP(readVector(s, p->events, 4, true));
  STEP(readString(s, p->reserved5, 5, false));
  STEP(readMap(s, p->reserved6, 6, false));
  STEP(readString(s, p->reserved7, 7, false));
  STEP(readString(s, p->reserved8, 8, false));
  STEP(readString(s, p->reserved9, 9, false));
  STEP(readString(s, p->platform, 10, false));
  return rc;
}

// ---- common.SocketRequestPackage ----

int EncodeSocketRequest(const CodecRecord* base, CodecStream* s) {
  auto* p = reinterpret_cast<const SocketRequestPackage*>(base);
  int rc = kOk;
  STEP(writeMap(s, p->headers, 0));
  STEP(writeBytes(s, p->body->data, p->body->length, 1));
  return rc;
}

int DecodeSocketRequest(CodecRecord* base, CodecStream* s) {
  auto* p = reinterpret_cast<SocketRequestPackage*>(base);
  int rc = kOk;
  STEP(readMap(s, p->headers, 0, true));
  STEP(readBytes(s, p->body, 1, true));
  return rc;
}

// ---- common.SocketResponsePackage ----

int EncodeSocketResponse(const CodecRecord* base, CodecStream* s) {
  auto* p = reinterpret_cast<const SocketResponsePackage*>(base);
  int rc = kOk;
  STEP(writeInt32(s, p->code, 0));
  STEP(writeMap(s, p->headers, 1));
  STEP(writeBytes(s, p->body->data, p->body->length, 2));
  // An empty message leaves tag 3 out of the encoding entirely, and the decoder reads that tag as
  // optional to match.
  if (p->message->length != 0) STEP(WriteBuf(s, p->message, 3));
  return rc;
}

int DecodeSocketResponse(CodecRecord* base, CodecStream* s) {
  auto* p = reinterpret_cast<SocketResponsePackage*>(base);
  int rc = kOk;
  STEP(readInt32(s, &p->code, 0, true));
  STEP(readMap(s, p->headers, 1, true));
  STEP(readBytes(s, p->body, 2, true));
  STEP(readString(s, p->message, 3, false));
  return rc;
}

// ---- reply packet ----

int EncodeReplyFields(const CodecRecord* base, CodecStream* s) {
  auto* p = reinterpret_cast<const ReplyPacket*>(base);
  int rc = kOk;
  // The reply fields start at tag 1; no field uses tag 0.
  STEP(writeShort(s, p->version, 1));
  STEP(writeChar(s, p->packet_type, 2));
  STEP(writeInt32(s, p->message_type, 3));
  STEP(writeInt32(s, p->request_id, 4));
  STEP(WriteBuf(s, p->servant, 5));
  STEP(WriteBuf(s, p->function, 6));
  STEP(writeBytes(s, p->attributes->data, p->attributes->length, 7));
  STEP(writeInt32(s, p->timeout, 8));
  STEP(writeMap(s, p->context, 9));
  STEP(writeMap(s, p->status, 10));
  return rc;
}

int DecodeReplyFields(CodecRecord* base, CodecStream* s) {
  auto* p = reinterpret_cast<ReplyPacket*>(base);
  int rc = kOk;
  // Here version, request_id, servant, function and attributes are required, and the rest are
  // optional.
  STEP(readShort(s, &p->version, 1, true));
  STEP(readChar(s, &p->packet_type, 2, false));
  STEP(readInt32(s, &p->message_type, 3, false));
  STEP(readInt32(s, &p->request_id, 4, true));
  STEP(readString(s, p->servant, 5, true));
  STEP(readString(s, p->function, 6, true));
  STEP(readBytes(s, p->attributes, 7, true));
  STEP(readInt32(s, &p->timeout, 8, false));
  STEP(readMap(s, p->context, 9, false));
  STEP(readMap(s, p->status, 10, false));
  return rc;
}

// ---- common.ResponsePackage ----

int EncodeResponse(const CodecRecord* base, CodecStream* s) {
  auto* p = reinterpret_cast<const ResponsePackage*>(base);
  int rc = kOk;
  STEP(writeInt32(s, p->result, 0));
  STEP(WriteBuf(s, p->message, 1));
  STEP(writeInt64(s, p->server_time, 2));
  STEP(WriteBuf(s, p->extra, 3));
  return rc;
}

int DecodeResponse(CodecRecord* base, CodecStream* s) {
  auto* p = reinterpret_cast<ResponsePackage*>(base);
  int rc = kOk;
  // Every field of the response is required on decode.
  STEP(readInt32(s, &p->result, 0, true));
  STEP(readString(s, p->message, 1, true));
  STEP(readInt64(s, &p->server_time, 2, true));
  STEP(readString(s, p->extra, 3, true));
  return rc;
}

// Allocates every buffer pointer in the list; false when one fails.
template <typename... B>
bool AllocBuffers(B**... buffers) {
  // The comma fold assigns every pointer left to right, even after an earlier failure. The
  // caller's Free... then releases whichever buffers were made, so the result only says whether
  // all of them succeeded.
  bool ok = true;
  ((*buffers = NewBuffer(), ok = ok && *buffers != nullptr), ...);
  return ok;
}

template <typename T>
T* Calloc() {
  // calloc zeroes the whole record, so any member not yet allocated is null when Free... runs on a
  // partly built record.
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// Parses a signed decimal 64-bit integer with leading white space; nothing when no digits lead or
// the value is out of range.
bool ParseEventTime(const std::string& text, int64_t* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // strtoll skips leading white space and stops at the first non-digit, so "12x" gives 12, while
  // "x" leaves end at begin and fails. errno is cleared first because strtoll sets it only on
  // overflow.
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  *out = v;
  return true;
}

}  // namespace

EventRecord* NewEventRecord() {
  auto* r = Calloc<EventRecord>();
  if (r == nullptr) return nullptr;
  // The flag and version defaults are set before any allocation, so every returned record carries
  // them.
  r->base = {"event.EventRecord", EncodeEventRecord, DecodeEventRecord};
  r->flag = 1;
  r->version = 1;
  r->params = NewMap("string");
  if (!AllocBuffers(&r->reserved0, &r->reserved1, &r->reserved2, &r->event_code, &r->extra, &r->reserved10) ||
      r->params == nullptr) {
    FreeEventRecord(r);
    return nullptr;
  }
  return r;
}

void FreeEventRecord(EventRecord* r) {
  if (r == nullptr) return;
  for (CodecBuffer* b : {r->reserved0, r->reserved1, r->reserved2, r->event_code, r->extra, r->reserved10}) {
    FreeBuffer(b);
  }
  FreeMap(r->params);
  std::free(r);
}

RequestPackage* NewRequestPackage() {
  auto* p = Calloc<RequestPackage>();
  if (p == nullptr) return nullptr;
  p->base = {"common.RequestPackage", EncodeRequestPackageFields, DecodeRequestPackageFields};
  // The type names passed here label the array's elements and the map's values.
  p->events = NewArray("event.EventRecord");
  p->reserved6 = NewMap("string");
  if (!AllocBuffers(&p->app_key, &p->reserved2, &p->sdk_version, &p->reserved5, &p->reserved7, &p->reserved8,
                    &p->reserved9, &p->platform) ||
      p->events == nullptr || p->reserved6 == nullptr) {
    FreeRequestPackage(p);
    return nullptr;
  }
  return p;
}

void FreeRequestPackage(RequestPackage* p) {
  if (p == nullptr) return;
  for (CodecBuffer* b : {p->app_key, p->reserved2, p->sdk_version, p->reserved5, p->reserved7, p->reserved8,
                         p->reserved9, p->platform}) {
    FreeBuffer(b);
  }
  FreeArray(p->events);
  FreeMap(p->reserved6);
  std::free(p);
}

SocketRequestPackage* NewSocketRequestPackage() {
  auto* p = Calloc<SocketRequestPackage>();
  if (p == nullptr) return nullptr;
  p->base = {"common.SocketRequestPackage", EncodeSocketRequest, DecodeSocketRequest};
  p->headers = NewMap("string");
  p->body = NewBuffer();
  if (p->headers == nullptr || p->body == nullptr) {
    FreeSocketRequestPackage(p);
    return nullptr;
  }
  return p;
}

void FreeSocketRequestPackage(SocketRequestPackage* p) {
  if (p == nullptr) return;
  FreeMap(p->headers);
  FreeBuffer(p->body);
  std::free(p);
}

SocketResponsePackage* NewSocketResponsePackage() {
  auto* p = Calloc<SocketResponsePackage>();
  if (p == nullptr) return nullptr;
  p->base = {"common.SocketResponsePackage", EncodeSocketResponse, DecodeSocketResponse};
  p->headers = NewMap("string");
  if (!AllocBuffers(&p->body, &p->message) || p->headers == nullptr) {
    FreeSocketResponsePackage(p);
    return nullptr;
  }
  return p;
}

void FreeSocketResponsePackage(SocketResponsePackage* p) {
  if (p == nullptr) return;
  FreeMap(p->headers);
  FreeBuffer(p->body);
  FreeBuffer(p->message);
  std::free(p);
}

ReplyPacket* NewReplyPacket() {
  auto* p = Calloc<ReplyPacket>();
  if (p == nullptr) return nullptr;
  // The reply packet's base has an empty class name, and its version defaults to 2.
  p->base = {"", EncodeReplyFields, DecodeReplyFields};
  p->version = 2;
  p->context = NewMap("string");
  p->status = NewMap("string");
  if (!AllocBuffers(&p->servant, &p->function, &p->attributes) || p->context == nullptr || p->status == nullptr) {
    FreeReplyPacket(p);
    return nullptr;
  }
  return p;
}

void FreeReplyPacket(ReplyPacket* p) {
  if (p == nullptr) return;
  FreeBuffer(p->servant);
  FreeBuffer(p->function);
  FreeBuffer(p->attributes);
  FreeMap(p->context);
  FreeMap(p->status);
  std::free(p);
}

int DecodeReplyPacket(ReplyPacket* packet, const uint8_t* bytes, size_t length) {
  // A null byte pointer is accepted only with length 0, and that then fails the length check as
  // kMalformed.
  if (packet == nullptr || (bytes == nullptr && length != 0)) return kBadArgument;
  if (length < 4) return kMalformed;
  // The first four bytes are read big-endian, so 00 00 01 02 gives 258. The value is only stored,
  // and field decoding starts after it.
  packet->stored_length = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
                          uint32_t{bytes[3]};
  CodecStream* s = NewStream();
  if (s == nullptr) return kBadArgument;
  int rc = StreamSetBytes(s, bytes + 4, length - 4);
  if (rc == kOk) rc = packet->base.decode(&packet->base, s);
  FreeStream(s);
  return rc;
}

int EncodeReplyPacket(const ReplyPacket* packet, CodecBuffer* out) {
  if (packet == nullptr || out == nullptr) return kBadArgument;
  CodecStream* s = NewStream();
  if (s == nullptr) return kBadArgument;
  int rc = packet->base.encode(&packet->base, s);
  if (rc == kOk) {
    // The prefix counts its own four bytes, so a 10-byte field encoding gives a total of 14,
    // written as 00 00 00 0E.
    const uint32_t total = s->buffer->length + 4;
    const uint8_t prefix[4] = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                               static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    // The prefix is assigned first and the fields are appended after it.
    rc = BufferAssign(out, prefix, 4);
    if (rc == kOk) rc = BufferAppend(out, s->buffer->data, s->buffer->length);
  }
  FreeStream(s);
  return rc;
}

ResponsePackage* NewResponsePackage() {
  auto* p = Calloc<ResponsePackage>();
  if (p == nullptr) return nullptr;
  p->base = {"common.ResponsePackage", EncodeResponse, DecodeResponse};
  if (!AllocBuffers(&p->message, &p->extra)) {
    FreeResponsePackage(p);
    return nullptr;
  }
  return p;
}

void FreeResponsePackage(ResponsePackage* p) {
  if (p == nullptr) return;
  FreeBuffer(p->message);
  FreeBuffer(p->extra);
  std::free(p);
}

// Appends to *out without clearing it, so "a=b|c" adds "a%3Db%7Cc".
static void AppendEscapedParamValue(const std::string& value, std::string* out) {
  for (char c : value) {
    switch (c) {
      case '\0': return;  // the value ends at its first zero byte
      case '\n':
      case '\r': *out += ' '; break;
      case '&': *out += "%26"; break;
      case '+': *out += "%2B"; break;
      case '=': *out += "%3D"; break;
      case '|': *out += "%7C"; break;
      default: *out += c; break;
    }
  }
}

std::string EscapeParamValue(const std::string& value) {
  std::string out;
  // Escaping never shortens a value, so the unescaped size is a lower bound on what is needed.
  out.reserve(value.size());
  AppendEscapedParamValue(value, &out);
  return out;
}

RequestPackage* BuildRequestPackage(const std::string& event_code,
                                    const std::map<std::string, std::string>& params,
                                    const std::string& app_key) {
  EventRecord* record = NewEventRecord();
  if (record == nullptr) return nullptr;
  // The event code is cut at its first zero byte, as parameter values are, so "login\0x" becomes
  // "login".
  const std::string code = event_code.substr(0, event_code.find('\0'));
  // From here on, rc is checked before each step, so a failed assignment skips both the parameter
  // copy and the package build.
  int rc = BufferAssign(record->event_code, code.data(), code.size());

  int64_t event_time = 0;
  auto it = params.find("event_time");
  // A missing or unparsable event_time such as "soon" falls back to now, while "  42ms" parses as
  // 42.
  if (it == params.end() || !ParseEventTime(it->second, &event_time)) event_time = NowMs();
  record->event_time = event_time;

  // One buffer for every escaped value: an event carries some fifty parameters. Escaping makes a
  // value at most three times as long; the room asked for is what the keys and values need unescaped.
  size_t key_bytes = 0, value_bytes = 0;
  for (const auto& [key, value] : params) {
    key_bytes += key.size();
    value_bytes += value.size();
  }
  // Both the key array and the value array reserve the entry count and the total unescaped byte
  // count before any put.
  if (rc == kOk) rc = ArrayReserve(record->params->keys, params.size(), key_bytes);
  if (rc == kOk) rc = ArrayReserve(record->params->values, params.size(), value_bytes);
  std::string escaped;
  for (const auto& [key, value] : params) {
    if (rc != kOk) break;
    escaped.clear();
    AppendEscapedParamValue(value, &escaped);
    // Keys go in unchanged and values go in escaped, in the key order of the std::map.
    rc = MapPut(record->params, key.data(), key.size(), escaped.data(), escaped.size());
  }

  // The stream and the package are attempted only when the step before succeeded; a null stream
  // leaves the package null.
  CodecStream* s = rc == kOk ? NewStream() : nullptr;
  RequestPackage* package = s != nullptr ? NewRequestPackage() : nullptr;
  if (package != nullptr) {
    // The whole event record is written as a struct, and those bytes, not the record itself,
    // become the single element of events.
    rc = writeStruct(s, &record->base);
    package->version = 2;
    STEP(BufferAssign(package->app_key, app_key.data(), app_key.size()));
    STEP(BufferAssign(package->sdk_version, kSdkVersion, std::strlen(kSdkVersion)));
    STEP(BufferAssign(package->platform, "win", 3));
    STEP(ArrayPush(package->events, s->buffer->data, s->buffer->length));
    if (rc != kOk) {
      FreeRequestPackage(package);
      package = nullptr;
    }
  }
  // The stream and the event record are released on every path. Only the package is returned, and
  // the caller owns it.
  FreeStream(s);
  FreeEventRecord(record);
  return package;
}

CodecBuffer* EncodeRequestPackage(const RequestPackage* package) {
  if (package == nullptr) return nullptr;
  CodecStream* s = NewStream();
  if (s == nullptr) return nullptr;
  CodecBuffer* out = nullptr;
  // On success the buffer is detached from the stream by nulling its pointer before FreeStream,
  // and the caller owns it.
  if (package->base.encode(&package->base, s) == kOk) {
    out = s->buffer;
    s->buffer = nullptr;
  }
  FreeStream(s);
  return out;
}

}  // namespace codec
