// The request life cycle's use of the wire format: building a request body, choosing and running an
// uploader, and judging the collector's reply.
#pragma once

#include <memory>
#include <string>

#include "report/tallyo_types.h"

class TallyoUploader;

namespace tallyo_wire {

// The uploader of `upload_type` (1: TCP; other values: HTTP, which sends nothing).
std::shared_ptr<TallyoUploader> MakeUploader(int upload_type);

// The framed, compressed and encrypted body of one event; false leaves `body` unchanged and sets
// `unencodable` when no later attempt can succeed either (only a missing session key passes).
bool BuildBody(const std::string& event_code, const ReportParams& params, std::string& body, bool& unencodable);

// One upload: true when the whole body went out and the collector closed in order; `reply` gets its
// bytes. Bounded by the transport's upload deadline, and cut short when the transport stops.
bool Upload(TallyoUploader& uploader, const std::string& host, uint16_t port, const std::string& body,
            std::string& reply);

enum class ReplyVerdict {
  kEmpty,        // nothing came back
  kUndecodable,  // the frame, the decryption, the decompression or the records did not decode
  kRefused,      // decoded, result -1
  kAccepted,     // decoded, any other result
};
ReplyVerdict JudgeReply(const std::string& reply);

}  // namespace tallyo_wire
