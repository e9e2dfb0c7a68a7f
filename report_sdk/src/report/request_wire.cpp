/*
 * Connects the request life cycle to the wire format. It builds an event's body through the
 * envelope with the configured app key, picks an uploader from the upload type, runs one upload
 * through it, and sorts the collector's reply bytes into a verdict.
 */
#include "report/request_wire.h"

#include "report/envelope/envelope.h"
#include "report/net/tcp_uploader.h"
#include "report/tallyo_client.h"
#include "report/transport_mgr.h"

namespace tallyo_wire {
namespace {

// Selected by an upload type other than 1. No transfer of its own: its events stay stored.
class HttpUploader : public TallyoUploader {
 public:
  bool Upload(const std::string&, uint16_t, const std::string&, std::string&) override { return false; }
};

}  // namespace

std::shared_ptr<TallyoUploader> MakeUploader(int upload_type) {
  if (upload_type == 1) return std::make_shared<TcpUploader>(TransportMgr::Instance().upload_control());
  return std::make_shared<HttpUploader>();
}

bool BuildBody(const std::string& event_code, const ReportParams& params, std::string& body, bool& unencodable) {
  envelope::BuildFailure why = envelope::BuildFailure::kNone;
  const bool built = envelope::BuildRequestBody(event_code, params, TallyoClient::config().app_key, &body, &why);
  // Only a kUnencodable failure marks the event as never sendable; any other failure leaves it to
  // be built again later.
  unencodable = !built && why == envelope::BuildFailure::kUnencodable;
  return built;
}

bool Upload(TallyoUploader& uploader, const std::string& host, uint16_t port, const std::string& body,
            std::string& reply) {
  return uploader.Upload(host, port, body, reply);
}

ReplyVerdict JudgeReply(const std::string& reply) {
  if (reply.empty()) return ReplyVerdict::kEmpty;
  auto result = envelope::ReplyResult(reply);
  if (!result) return ReplyVerdict::kUndecodable;
  // A decoded result of -1 is a refusal; any other value, 0 included, counts as accepted.
  return *result == -1 ? ReplyVerdict::kRefused : ReplyVerdict::kAccepted;
}

}  // namespace tallyo_wire
