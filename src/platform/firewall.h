// The Windows Firewall policy: the rules collection, its rules and their properties, kept where Windows
// keeps them, as REG_SZ values under
// HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\FirewallRules (value name: the rule's id; data: "v2.30|Action=Allow|Active=TRUE|
// Dir=In|Profile=...|App=...|Name=...|").
//
// The setting "firewall.available" = 0 of the prefix makes the policy unavailable (the firewall service
// is stopped), as `CreatePolicy` then fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

constexpr int32_t kNetFwActionBlock = 0;
constexpr int32_t kNetFwActionAllow = 1;
constexpr int32_t kNetFwProfileDomain = 1;
constexpr int32_t kNetFwProfilePrivate = 2;
constexpr int32_t kNetFwProfilePublic = 4;
constexpr int32_t kNetFwProfileAll = 0x7FFFFFFF;
constexpr int32_t kNetFwDirectionIn = 1;
constexpr int32_t kNetFwDirectionOut = 2;

// One rule, detached from the store until it is added or, for a rule found in the store, until a
// setter writes it back.
struct FirewallRule {
  std::string id;  // the value name; empty for a rule not yet added
  std::string name;
  std::string application_name;
  int32_t action = kNetFwActionBlock;
  int32_t profiles = kNetFwProfileAll;
  int32_t direction = kNetFwDirectionIn;
  bool enabled = false;
};

class FirewallRules {
 public:
  // The first rule with this name; no value when there is none.
  std::optional<FirewallRule> Item(const std::string& name) const;
  std::vector<FirewallRule> All() const;
  // Adds a new rule (it gets an id). False when the store cannot be written.
  bool Add(const FirewallRule& rule);
  // Writes back a changed rule found with `Item`. False when it no longer exists or cannot be written.
  bool Update(const FirewallRule& rule);
  // Removes every rule with this name. False when there was none or the store cannot be written.
  bool Remove(const std::string& name);
};

// The policy object: no value when the firewall service is unavailable.
std::optional<FirewallRules> CreateFirewallPolicyRules();

// Rule text of the store, and back (exposed for tests).
std::string FormatFirewallRule(const FirewallRule& rule);
std::optional<FirewallRule> ParseFirewallRule(const std::string& id, const std::string& text);

}  // namespace platform
