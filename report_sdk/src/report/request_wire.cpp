#include "report/request_wire.h"
class TallyoUploader {};
namespace tallyo_wire {
std::shared_ptr<TallyoUploader> MakeUploader(int) { return std::make_shared<TallyoUploader>(); }
bool BuildBody(const std::string& code, const ReportParams&, std::string& body) { if (code.empty()) return false; body = "x"; return true; }
bool Upload(TallyoUploader&, const std::string&, uint16_t, const std::string&, std::string&) { return false; }
ReplyVerdict JudgeReply(const std::string&) { return ReplyVerdict::kEmpty; }
}
