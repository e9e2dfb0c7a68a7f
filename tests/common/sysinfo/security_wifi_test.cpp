/*
 * Tests for the security software and Wi-Fi probes, where answers from system queries are supplied
 * through platform settings. The fixture resets MultiInst and the security software cache before
 * each test, because GetSecuritySoftwareType reads the SecuritySoftwareType value under
 * MultiInst's base key and caches it. SecuritySoftwareCode turns product names into a summed code,
 * and ClassifySecuritySoftware writes that code to the registry. WifiSsid picks an SSID from the
 * interface list held in the wlan.interfaces setting.
 */
#include "common/sysinfo/security_wifi.h"

#include <gtest/gtest.h>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

namespace {

class SecurityWifiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
    ResetSecuritySoftwareCacheForTesting();
  }
  fixtures::TempPrefix prefix_;
};

TEST_F(SecurityWifiTest, SecurityTypeIsReadAndCodesAreSummedOnce) {
  // With nothing recorded, reading gives 0 and does not write the value.
  EXPECT_EQ(GetSecuritySoftwareType(), 0);  // nothing recorded, nothing measured in the installer
  EXPECT_FALSE(HasRegistryQword(MultiInst::Instance().base_key(), "SecuritySoftwareType"));
  WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "SecuritySoftwareType", 11);
  EXPECT_EQ(GetSecuritySoftwareType(), 11);

  // A row adds its code once however many names match it, so two Orvel names give 10 and names
  // matching three rows give 10101. Matching is case-sensitive, and a name matching several rows
  // counts only for the row searched first. An empty list gives 0.
  struct Case {
    std::vector<std::string> names;
    int32_t code;
  } cases[] = {
      {{"Orvel Total Security", "Orvel Antivirus"}, 10},
      {{"Sentor 瑞星 Suite"}, 1000},  // the row searched first wins
      {{"orvel lower case"}, 0},
      {{"金山毒霸", "火绒安全", "Sentor"}, 10101},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SecuritySoftwareCode(c.names), c.code);
}

TEST_F(SecurityWifiTest, AFailedQueryRecordsNothing) {
  // With no antivirus list configured the query fails and nothing is recorded. Once the setting
  // lists Orvel and Sentor, the recorded code is 11.
  ClassifySecuritySoftware();  // no security center answers here
  EXPECT_FALSE(HasRegistryQword(MultiInst::Instance().base_key(), "SecuritySoftwareType"));
  platform::SetSetting("wmi.antivirus_products", R"(["Orvel Antivirus", "Sentor"])");
  ClassifySecuritySoftware();
  EXPECT_EQ(ReadRegistryQword(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "SecuritySoftwareType", -1),
            11);
}

// The SSID of a connected interface is chosen, and when several are connected the last one listed
// wins even if its SSID is empty. An interface with a query_error gives nothing. Ill-formed SSID
// bytes become U+FFFD, and a nonzero service error gives an empty result.
TEST_F(SecurityWifiTest, WifiTable) {
  struct Case {
    const char* interfaces;
    const char* service_error;
    std::string ssid;
  } cases[] = {
      {R"([{"name":"wlan0","connected":true,"ssid_hex":"486f6d65"},{"name":"wlan1","connected":false,"ssid_hex":"4f74686572"}])",
       nullptr, "Home"},
      {R"([{"name":"a","connected":true,"ssid_hex":"4f6e65"},{"name":"b","connected":true,"ssid_hex":"54776f"}])", nullptr,
       "Two"},
      {R"([{"name":"a","connected":true,"ssid_hex":"4f6e65"},{"name":"b","connected":true,"ssid_hex":""}])", nullptr, ""},
      {R"([{"name":"a","connected":true,"ssid_hex":"41ff42"}])", nullptr, "A\xEF\xBF\xBD" "B"},
      {R"([{"name":"a","connected":true,"query_error":5,"ssid_hex":"41"}])", nullptr, ""},
      {"[]", nullptr, ""},
      {"[]", "1062", ""},
  };
  for (const auto& c : cases) {
    platform::SetSetting("wlan.interfaces", c.interfaces);
    // A null service_error is written as "0", so every row resets the error left by the row before
    // it.
    platform::SetSetting("wlan.service_error", c.service_error ? c.service_error : "0");
    EXPECT_EQ(WifiSsid(), c.ssid) << c.interfaces;
  }
}

}  // namespace
