// The firewall allow rule that the installer keeps for its own executable for the length of a run.
// Neither call reports anything: without a firewall the run goes on without the rule.
#pragma once

#include <string>

inline constexpr const char* kInstallerFirewallRuleName = "Quenlix Installer";

// Makes sure an enabled allow rule of this name exists for the program: an existing rule is re-pointed
// to the program and enabled; only when that fails is it replaced.
void EnsureFirewallRule(const std::string& rule_name, const std::string& program_path);
// Removes the rule of this name when it exists.
void RemoveFirewallRule(const std::string& rule_name);
