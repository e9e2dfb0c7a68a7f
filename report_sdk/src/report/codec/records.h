// The records exchanged with the collector, in the tag/type codec (codec.h).
//
// One event becomes one EventRecord ("event.EventRecord") inside one RequestPackage
// ("common.RequestPackage"); the envelope compresses and encrypts the encoded package and sends it in a
// SocketRequestPackage. The collector answers with a SocketResponsePackage whose body, decrypted and
// decompressed, is a ReplyPacket carrying a ResponsePackage under the attribute "detail".
//
// Each record starts with its CodecRecord (class name, encode, decode); New... makes one with its
// defaults (null on allocation failure), Free... releases it with everything it owns (null is fine).
// `encode` writes every field in tag order; `decode` stops at the first failing field.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "report/codec/codec.h"

namespace codec {

// "event.EventRecord"
struct EventRecord {
  CodecRecord base;
  CodecBuffer* reserved0;   // tag 0, always empty
  CodecBuffer* reserved1;   // tag 1, always empty
  CodecBuffer* reserved2;   // tag 2, always empty
  CodecBuffer* event_code;  // tag 3, required
  int32_t reserved4;        // tag 4, always 0
  CodecMap* params;         // tag 5, string values escaped; entries read back stay encoded
  CodecBuffer* extra;       // tag 6, byte array, always empty, not read
  int64_t event_time;       // tag 7, required: milliseconds since 1970-01-01 UTC
  int8_t flag;              // tag 8, default 1 (read as a flag)
  int16_t version;          // tag 9, default 1
  CodecBuffer* reserved10;  // tag 10, always empty
};
EventRecord* NewEventRecord();
void FreeEventRecord(EventRecord* record);

// "common.RequestPackage"
struct RequestPackage {
  CodecRecord base;
  int32_t version;           // tag 0, required: 2
  CodecBuffer* app_key;      // tag 1, required
  CodecBuffer* reserved2;    // tag 2, required, always empty
  CodecBuffer* sdk_version;  // tag 3, required: "1.1.2.3"
  CodecArray* events;        // tag 4, required: encoded EventRecord struct fields (exactly one)
  CodecBuffer* reserved5;    // tag 5
  CodecMap* reserved6;       // tag 6, always empty (68 0C)
  CodecBuffer* reserved7;    // tag 7
  CodecBuffer* reserved8;    // tag 8
  CodecBuffer* reserved9;    // tag 9
  CodecBuffer* platform;     // tag 10: "win"
};
RequestPackage* NewRequestPackage();
void FreeRequestPackage(RequestPackage* package);

// "common.SocketRequestPackage": the outer request.
struct SocketRequestPackage {
  CodecRecord base;
  CodecMap* headers;  // tag 0, required, insertion order
  CodecBuffer* body;  // tag 1, required: the compressed, encrypted RequestPackage
};
SocketRequestPackage* NewSocketRequestPackage();
void FreeSocketRequestPackage(SocketRequestPackage* package);

// "common.SocketResponsePackage": the outer reply.
struct SocketResponsePackage {
  CodecRecord base;
  int32_t code;          // tag 0, required, not interpreted
  CodecMap* headers;     // tag 1, required, not interpreted
  CodecBuffer* body;     // tag 2, required: compressed and encrypted ReplyPacket
  CodecBuffer* message;  // tag 3, optional, written only when non-empty
};
SocketResponsePackage* NewSocketResponsePackage();
void FreeSocketResponsePackage(SocketResponsePackage* package);

// The reply packet inside a reply body: a 4-byte big-endian length, then these fields.
struct ReplyPacket {
  CodecRecord base;
  uint32_t stored_length;   // the leading length, kept but not checked
  int16_t version;          // tag 1, required, default 2
  int8_t packet_type;       // tag 2
  int32_t message_type;     // tag 3
  int32_t request_id;       // tag 4, required
  CodecBuffer* servant;     // tag 5, required
  CodecBuffer* function;    // tag 6, required
  CodecBuffer* attributes;  // tag 7, required: encoded map<string, list<char>> at tag 0
  int32_t timeout;          // tag 8
  CodecMap* context;        // tag 9
  CodecMap* status;         // tag 10
};
ReplyPacket* NewReplyPacket();
void FreeReplyPacket(ReplyPacket* packet);
// The 4-byte length, then the fields. kMalformed for fewer than 4 bytes or a missing required field.
int DecodeReplyPacket(ReplyPacket* packet, const uint8_t* bytes, size_t length);
// The length prefix (length of what follows plus 4), then the fields.
int EncodeReplyPacket(const ReplyPacket* packet, CodecBuffer* out);

// "common.ResponsePackage"
struct ResponsePackage {
  CodecRecord base;
  int32_t result;          // tag 0, required: -1 means refused
  CodecBuffer* message;    // tag 1, required
  int64_t server_time;     // tag 2, required
  CodecBuffer* extra;      // tag 3, required
};
ResponsePackage* NewResponsePackage();
void FreeResponsePackage(ResponsePackage* package);

// Fills an event record and its request package from one event. `params` is ordered by key; values
// are escaped (line breaks to a space, & + = | to %26 %2B %3D %7C). The event time is "event_time"
// when it parses as a decimal number, else now. Null on failure.
RequestPackage* BuildRequestPackage(const std::string& event_code,
                                    const std::map<std::string, std::string>& params,
                                    const std::string& app_key);
// Runs the package's encode on a new stream; null on failure.
CodecBuffer* EncodeRequestPackage(const RequestPackage* package);

// The escaping of parameter values, on its own.
std::string EscapeParamValue(const std::string& value);

// The SDK version carried in every request package.
inline constexpr const char kSdkVersion[] = "1.1.2.3";

}  // namespace codec
