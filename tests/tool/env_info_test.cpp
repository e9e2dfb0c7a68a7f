#include "tool/env_info.h"

#include <gtest/gtest.h>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

namespace {

class EnvInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
  }
  fixtures::TempPrefix prefix_;
};

TEST_F(EnvInfoTest, ExactlyItsThirtyKeysSortedWithTheirTypes) {
  const nlohmann::json j = CollectEnvInfo();
  const std::vector<std::pair<std::string, nlohmann::json::value_t>> want = {
      {"architecture", nlohmann::json::value_t::string},
      {"architecture_machine", nlohmann::json::value_t::string},
      {"client_type", nlohmann::json::value_t::number_integer},
      {"cpu_core_number", nlohmann::json::value_t::number_integer},
      {"cpu_model", nlohmann::json::value_t::string},
      {"cpu_vendor", nlohmann::json::value_t::string},
      {"graphics_model", nlohmann::json::value_t::string},
      {"graphics_vendor", nlohmann::json::value_t::string},
      {"guid", nlohmann::json::value_t::string},
      {"hyperv_state", nlohmann::json::value_t::number_integer},
      {"image_version", nlohmann::json::value_t::string},
      {"is_auto_pre_download", nlohmann::json::value_t::number_integer},
      {"is_open_market", nlohmann::json::value_t::number_integer},
      {"is_support_hyperv", nlohmann::json::value_t::number_integer},
      {"locale", nlohmann::json::value_t::string},
      {"login_openid", nlohmann::json::value_t::string},
      {"login_type", nlohmann::json::value_t::string},
      {"main_version", nlohmann::json::value_t::string},
      {"max_disk_size", nlohmann::json::value_t::number_unsigned},
      {"media_channel", nlohmann::json::value_t::string},
      {"oem_type", nlohmann::json::value_t::number_integer},
      {"physical_memory", nlohmann::json::value_t::number_integer},
      {"pmo_install_time", nlohmann::json::value_t::number_unsigned},
      {"pmo_open_time", nlohmann::json::value_t::number_unsigned},
      {"quenlix_version", nlohmann::json::value_t::string},
      {"quill_version", nlohmann::json::value_t::string},
      {"region", nlohmann::json::value_t::string},
      {"system_version", nlohmann::json::value_t::string},
      {"tavik", nlohmann::json::value_t::string},
      {"vt_state", nlohmann::json::value_t::number_integer},
  };
  ASSERT_EQ(j.size(), want.size());
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    EXPECT_EQ(it.key(), want[i].first);
    // Small non-negative signed numbers are still signed in the JSON value.
    EXPECT_EQ(it->type(), want[i].second) << it.key();
  }
  const std::string text = j.dump();
  EXPECT_EQ(text.find("\": "), std::string::npos);  // compact: no blank after a key
}

TEST_F(EnvInfoTest, FallbacksOnAnEmptyMachine) {
  platform::SetSetting("system.locale", "");
  EnvInfo e = CollectEnvInfo();
  EXPECT_EQ(e.quill_version, "1.0.0.0");
  EXPECT_EQ(e.quenlix_version, "1.0.0.0");
  EXPECT_EQ(e.image_version, "1.0.0.0");
  EXPECT_EQ(e.client_type, -1);
  EXPECT_EQ(e.media_channel, "2000");
  EXPECT_EQ(e.pmo_install_time, 0u);
  EXPECT_EQ(e.pmo_open_time, 0u);
  EXPECT_EQ(e.oem_type, 0);
  EXPECT_EQ(e.is_support_hyperv, 1);
  EXPECT_EQ(e.is_auto_pre_download, 1);
  EXPECT_EQ(e.is_open_market, 0);
  EXPECT_TRUE(e.login_openid.empty());
  EXPECT_EQ(e.architecture, e.architecture_machine);
  EXPECT_GE(e.vt_state, -1);
  EXPECT_LE(e.vt_state, 1);

  WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, MultiInst::Instance().base_key(), "ChannelId", 3001);
  SetClientType(2);
  MultiInst::Instance().GetInstallPath(true);
  EnvInfo f = CollectEnvInfo();
  EXPECT_EQ(f.media_channel, "3001");
  EXPECT_EQ(f.client_type, 2);
  EXPECT_GT(f.pmo_install_time, 1'600'000'000u);
  EXPECT_EQ(f.max_disk_size, e.max_disk_size);  // the template is gathered once
}

}  // namespace
