// The maker's recall service (small configuration items chosen by a business id, a command and a list
// of conditions) and the one item the installer asks it for: the support group that the feedback card
// invites the user to join.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The support group: its number and join link. The defaults come from prefix settings:
//   "support.group_number"     the group's number (nine digits; 100000000)
//   "support.group_join_page"  the group-join page, https only (https://hublo.halvern.com/group/join)
//   "support.group_key"        the group-join token (empty)
//   "support.group_auth_key"   the authorisation token (empty)
struct SupportGroupInfo {
  std::string number;
  std::string link;
};

// The defaults: the number, and the link
// <join page>?_wv=1027&k=<key>&authKey=<auth key, percent-encoded>&noverify=0&group_code=<number>.
SupportGroupInfo DefaultSupportGroupInfo();

// The request body (members sorted at every level; requestId new for each call).
nlohmann::json BuildRecallRequest(const std::string& cmd, const std::string& bid, const nlohmann::json& conditions);

// The "fieldS" of the reply's first item (null when the reply has none); nothing when the request failed
// or the reply is not JSON of the expected shape.
std::optional<nlohmann::json> FetchPmoRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& conditions);

// The support group for a feedback scene ("unkown" when empty); the defaults as far as the service's item
// cannot be read. A link from the service is taken only when it is an https address.
SupportGroupInfo FetchHubloGroupCfg(const std::string& scene);
