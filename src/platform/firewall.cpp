/*
 * Keeps firewall rules as string values under one machine registry key, one value per rule named
 * by the rule's id, each holding a pipe-separated text that FormatFirewallRule writes and
 * ParseFirewallRule reads back. FirewallRules reads by enumerating every value of that key and
 * parsing those that are REG_SZ and begin with "v2.". Writes go through WriteRule, which creates
 * the key when missing. Item and Remove match rules by name, which several rules may share; Update
 * and the registry value go by id.
 */
#include "platform/firewall.h"

#include <map>
#include <random>
#include <sstream>

#include "base/utf.h"
#include "platform/prefix.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr const char* kRulesKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";


// Each group is masked to its width and the last group joins two numbers (4 + 8 hex digits), so
// the text is 38 characters and fits the buffer with its NUL.
std::string NewRuleId() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> d;
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%04X%08X}", d(rd), d(rd) & 0xFFFF, d(rd) & 0xFFFF,
                d(rd) & 0xFFFF, d(rd) & 0xFFFF, d(rd));
  return buf;
}

bool WriteRule(const FirewallRule& rule) {
  ScopedHKey key;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kRulesKey, 0, "", REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                     key.receive(), nullptr) != ERROR_SUCCESS)
    return false;
  // Stored as UTF-16 with the terminating NUL counted in the byte length, two bytes per unit.
  std::u16string text = base::Utf8ToUtf16(FormatFirewallRule(rule));
  text.push_back(u'\0');
  return RegSetValueEx(key.get(), rule.id, 0, REG_SZ, text.data(), static_cast<DWORD>(text.size() * 2)) ==
         ERROR_SUCCESS;
}

// An odd trailing byte is dropped, and the text ends at the first NUL, so the stored terminator is
// not part of the rule.
std::string FromUtf16Le(const std::vector<BYTE>& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return base::Utf16ToUtf8(text);
}

}  // namespace

// Any action other than allow is written as Block.
std::string FormatFirewallRule(const FirewallRule& rule) {
  std::string s = "v2.30|";
  s += std::string("Action=") + (rule.action == kNetFwActionAllow ? "Allow" : "Block") + "|";
  s += std::string("Active=") + (rule.enabled ? "TRUE" : "FALSE") + "|";
  s += std::string("Dir=") + (rule.direction == kNetFwDirectionOut ? "Out" : "In") + "|";
  // Profile fields are written only for a partial mask; ParseFirewallRule reads no Profile field
  // as all, so Domain plus Private gives two fields and all three give none.
  if ((rule.profiles & kNetFwProfileAll) != kNetFwProfileAll) {
    if (rule.profiles & kNetFwProfileDomain) s += "Profile=Domain|";
    if (rule.profiles & kNetFwProfilePrivate) s += "Profile=Private|";
    if (rule.profiles & kNetFwProfilePublic) s += "Profile=Public|";
  }
  if (!rule.application_name.empty()) s += "App=" + rule.application_name + "|";
  s += "Name=" + rule.name + "|";
  return s;
}

std::optional<FirewallRule> ParseFirewallRule(const std::string& id, const std::string& text) {
  // The first field, the version, is skipped unread; fields without '=' and unknown keys are
  // ignored.
  if (text.rfind("v2.", 0) != 0) return std::nullopt;
  FirewallRule r;
  r.id = id;
  int profiles = 0;
  std::stringstream ss(text);
  std::string field;
  std::getline(ss, field, '|');  // version
  while (std::getline(ss, field, '|')) {
    const size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = field.substr(0, eq), v = field.substr(eq + 1);
    if (k == "Action") r.action = v == "Allow" ? kNetFwActionAllow : kNetFwActionBlock;
    else if (k == "Active") r.enabled = v == "TRUE";
    else if (k == "Dir") r.direction = v == "Out" ? kNetFwDirectionOut : kNetFwDirectionIn;
    else if (k == "Profile") profiles |= v == "Domain" ? kNetFwProfileDomain : v == "Private" ? kNetFwProfilePrivate
                                                                              : v == "Public" ? kNetFwProfilePublic : 0;
    else if (k == "App") r.application_name = v;
    else if (k == "Name") r.name = v;
  }
  // No Profile field, or only unrecognised values, means all profiles.
  r.profiles = profiles == 0 ? kNetFwProfileAll : profiles;
  return r;
}

std::optional<FirewallRules> CreateFirewallPolicyRules() {
  // A setting of "0" leaves no rule collection at all.
  if (GetSetting("firewall.available", "1") == "0") return std::nullopt;
  return FirewallRules();
}

std::vector<FirewallRule> FirewallRules::All() const {
  std::vector<FirewallRule> out;
  ScopedHKey key;
  // A missing key gives an empty list.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRulesKey, 0, KEY_READ, key.receive()) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    std::string name;
    DWORD type = 0, size = 0;
    // The first call only learns the name, type and size; enumeration ends at the first failure,
    // which includes the end of the values.
    if (RegEnumValue(key.get(), i, &name, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    std::vector<BYTE> data(size);
    if (RegQueryValueEx(key.get(), name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) continue;
    // The query sets `size` to the bytes actually read.
    data.resize(size);
    if (auto rule = ParseFirewallRule(name, FromUtf16Le(data))) out.push_back(*rule);
  }
  return out;
}

std::optional<FirewallRule> FirewallRules::Item(const std::string& name) const {
  // Reads every rule again on each call and returns the first match in enumeration order.
  for (auto& r : All()) {
    if (r.name == name) return r;
  }
  return std::nullopt;
}

bool FirewallRules::Add(const FirewallRule& rule) {
  FirewallRule r = rule;
  // The caller's id is always replaced by a fresh one.
  r.id = NewRuleId();
  return WriteRule(r);
}

bool FirewallRules::Update(const FirewallRule& rule) {
  if (rule.id.empty()) return false;
  ScopedHKey key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRulesKey, 0, KEY_READ, key.receive()) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  // Only an id that already has a value is overwritten, so Update never creates a rule.
  if (RegQueryValueEx(key.get(), rule.id, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) return false;
  return WriteRule(rule);
}

bool FirewallRules::Remove(const std::string& name) {
  ScopedHKey key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRulesKey, 0, KEY_READ | KEY_WRITE, key.receive()) != ERROR_SUCCESS)
    return false;
  bool removed = false;
  // Every rule with this name is deleted; true when at least one was.
  for (auto& r : All()) {
    if (r.name == name && RegDeleteValue(key.get(), r.id) == ERROR_SUCCESS) removed = true;
  }
  return removed;
}

}  // namespace platform
