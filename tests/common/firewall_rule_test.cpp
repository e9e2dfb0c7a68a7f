/*
 * Tests adding and removing the installer's firewall rule against the rule store behind
 * CreateFirewallPolicyRules, each test on its own TempPrefix, and the text form a rule is stored
 * in.
 */
#include "common/firewall_rule.h"

#include <gtest/gtest.h>

#include "fixtures/temp_prefix.h"
#include "platform/firewall.h"
#include "platform/prefix.h"

using namespace platform;

namespace {

class FirewallRuleTest : public ::testing::Test {
 protected:
  // Asks CreateFirewallPolicyRules anew on each call and returns every rule, so each check sees
  // the store as it is now.
  std::vector<FirewallRule> Rules() { return CreateFirewallPolicyRules()->All(); }
  fixtures::TempPrefix prefix_;
  const std::string exe_ = "C:\\Users\\me\\Downloads\\QuenlixInstaller.exe";
};

TEST_F(FirewallRuleTest, AddsOneEnabledAllowRuleAndRemovesIt) {
  EnsureFirewallRule(kInstallerFirewallRuleName, exe_);
  auto rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "Quenlix Installer");
  EXPECT_EQ(rules[0].application_name, exe_);
  EXPECT_EQ(rules[0].action, kNetFwActionAllow);
  EXPECT_EQ(rules[0].profiles, kNetFwProfileAll);
  EXPECT_EQ(rules[0].direction, kNetFwDirectionIn);
  EXPECT_TRUE(rules[0].enabled);
  // Calling it again must find the rule by name rather than add a second.
  EnsureFirewallRule(kInstallerFirewallRuleName, exe_);
  EXPECT_EQ(Rules().size(), 1u);

  RemoveFirewallRule(kInstallerFirewallRuleName);
  EXPECT_TRUE(Rules().empty());
  RemoveFirewallRule(kInstallerFirewallRuleName);  // a missing rule is no error
}

TEST_F(FirewallRuleTest, ExistingRuleIsRepointedAndEnabled) {
  FirewallRule other;
  other.name = "Quenlix Installer";
  other.application_name = "C:\\old\\installer.exe";
  other.action = kNetFwActionAllow;
  other.enabled = false;
  FirewallRule unrelated = other;
  unrelated.name = "Something else";
  ASSERT_TRUE(CreateFirewallPolicyRules()->Add(other));
  ASSERT_TRUE(CreateFirewallPolicyRules()->Add(unrelated));
  // The stored id identifies the rule, so it can be compared after the update.
  const std::string id = CreateFirewallPolicyRules()->Item("Quenlix Installer")->id;

  // The existing disabled rule of that name is updated in place: same id, new path, enabled; the
  // unrelated rule keeps its old path.
  EnsureFirewallRule(kInstallerFirewallRuleName, exe_);
  auto rule = CreateFirewallPolicyRules()->Item("Quenlix Installer");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->id, id);  // the same rule, not a second one
  EXPECT_EQ(rule->application_name, exe_);
  EXPECT_TRUE(rule->enabled);
  EXPECT_EQ(Rules().size(), 2u);
  EXPECT_EQ(CreateFirewallPolicyRules()->Item("Something else")->application_name, "C:\\old\\installer.exe");
}

TEST_F(FirewallRuleTest, NoFirewallNothingHappens) {
  // With the firewall marked unavailable both calls must do nothing; the setting is restored
  // before the store is listed.
  SetSetting("firewall.available", "0");
  EnsureFirewallRule(kInstallerFirewallRuleName, exe_);
  RemoveFirewallRule(kInstallerFirewallRuleName);
  SetSetting("firewall.available", "1");
  EXPECT_TRUE(Rules().empty());
}

TEST(FirewallRuleTextTest, RoundTrip) {
  FirewallRule r;
  r.id = "{X}";
  r.name = "Näme";
  r.application_name = "C:\\a b\\c.exe";
  r.action = kNetFwActionAllow;
  r.profiles = kNetFwProfilePrivate | kNetFwProfilePublic;
  r.enabled = true;
  // Version token first, then fields in a fixed order each closed by |, with one Profile entry per
  // profile bit.
  const std::string text = FormatFirewallRule(r);
  EXPECT_EQ(text, "v2.30|Action=Allow|Active=TRUE|Dir=In|Profile=Private|Profile=Public|App=C:\\a b\\c.exe|Name=Näme|");
  // The id is passed apart from the text, which does not carry it.
  auto back = ParseFirewallRule("{X}", text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, r.name);
  EXPECT_EQ(back->profiles, r.profiles);
  EXPECT_EQ(back->application_name, r.application_name);
  // Text not in this form gives no rule.
  EXPECT_FALSE(ParseFirewallRule("{Y}", "garbage"));
}

}  // namespace
