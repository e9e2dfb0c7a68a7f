/*
 * Keeps one named firewall allow rule pointed at a program, through the platform's firewall
 * policy. EnsureFirewallRule first tries to fix an existing rule in place and otherwise removes it
 * and adds a new one. Each function returns silently when the policy cannot be opened.
 */
#include "common/firewall_rule.h"

#include "platform/firewall.h"

namespace {

bool EnableFirewallRuleForApp(platform::FirewallRules& rules, platform::FirewallRule rule, const std::string& path) {
  bool changed = false;
  if (rule.application_name != path) {
    rule.application_name = path;
    changed = true;
  }
  if (!rule.enabled) {
    rule.enabled = true;
    changed = true;
  }
  // Update is called only when something changed; a rule that is already right counts as success
  // without touching the policy.
  return !changed || rules.Update(rule);
}

void AddFirewallRule(platform::FirewallRules& rules, const std::string& name, const std::string& path) {
  platform::FirewallRule rule;
  rule.name = name;
  rule.application_name = path;
  // A new rule allows traffic on all profiles. The result of Add is not checked.
  rule.action = platform::kNetFwActionAllow;
  rule.profiles = platform::kNetFwProfileAll;
  rule.enabled = true;
  rules.Add(rule);
}

}  // namespace

void EnsureFirewallRule(const std::string& rule_name, const std::string& program_path) {
  auto rules = platform::CreateFirewallPolicyRules();
  if (!rules) return;
  if (auto existing = rules->Item(rule_name)) {
    if (EnableFirewallRuleForApp(*rules, *existing, program_path)) return;
    // This is reached only when Update failed; the old rule is removed so the new one can take its
    // name.
    rules->Remove(rule_name);
  }
  AddFirewallRule(*rules, rule_name, program_path);
}

void RemoveFirewallRule(const std::string& rule_name) {
  auto rules = platform::CreateFirewallPolicyRules();
  if (!rules) return;
  if (rules->Item(rule_name)) rules->Remove(rule_name);
}
