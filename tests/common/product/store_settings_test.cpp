/*
 * Tests the store switches and the per-user registry marks. Both resolve their keys through the
 * singleton, which SetUp resets and initialises for a single instance. Switches return their
 * built-in defaults unless a REG_QWORD is stored in the hive that was asked. Marks are REG_QWORD
 * values equal to 1 under the base key's Mark subkey in HKEY_CURRENT_USER.
 */
#include "common/product/store_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"

using namespace platform;

namespace {

class StoreSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
  }
  fixtures::TempPrefix prefix_;
};

TEST_F(StoreSettingsTest, SwitchesReadTheirDefaultsUnlessAQwordIsStored) {
  // 15 defaults are expected.
  EXPECT_EQ(StoreSettingDefaults().size(), 15u);
  EXPECT_EQ(ReadStoreSwitch(HKEY_CURRENT_USER, "PreDownloadSwitch"), 1);
  EXPECT_EQ(ReadStoreSwitch(HKEY_LOCAL_MACHINE, "AppStoreAutoStartSwitch"), 1);

  // A REG_DWORD 0 does not count: only the product's REG_QWORD numbers do.
  ScopedHKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, MultiInst::Instance().GetStoreSettingsKey(), 0, "", 0, KEY_ALL_ACCESS,
                           nullptr, key.receive(), nullptr),
            0);
  uint32_t zero = 0;
  // A REG_DWORD is ignored, so the switch still reads its default of 1 rather than 0.
  ASSERT_EQ(RegSetValueEx(key.get(), "PreDownloadSwitch", 0, REG_DWORD, &zero, 4), 0);
  EXPECT_EQ(ReadStoreSwitch(HKEY_CURRENT_USER, "PreDownloadSwitch"), 1);

  ASSERT_TRUE(WriteStoreSwitch(HKEY_LOCAL_MACHINE, "AppStoreAutoStartSwitch", 0));
  EXPECT_EQ(ReadStoreSwitch(HKEY_LOCAL_MACHINE, "AppStoreAutoStartSwitch"), 0);
  // A write to the machine hive leaves the per-user reading at its default.
  EXPECT_EQ(ReadStoreSwitch(HKEY_CURRENT_USER, "AppStoreAutoStartSwitch"), 1);  // the other hive
}

TEST_F(StoreSettingsTest, MarksArePerUser) {
  RegistryMark mark("pcpmo.sdk.desktop_link.mark");
  EXPECT_EQ(mark.key_path(), "SOFTWARE\\Halvern\\Quenlix\\Mark");
  EXPECT_FALSE(mark.IsMarked());
  ASSERT_TRUE(mark.SetMarked());
  EXPECT_TRUE(mark.IsMarked());
  // A set mark is stored as the QWORD 1 under the value of its own name.
  EXPECT_EQ(ReadRegistryQword(HKEY_CURRENT_USER, mark.key_path(), "pcpmo.sdk.desktop_link.mark", 0), 1);
  // Marks are independent. Setting one leaves any other mark clear.
  EXPECT_FALSE(RegistryMark("bugfix.switch.autostart.mark").IsMarked());
}

// A mark built before the instance is known (a static one) writes under the key that Init chose.
TEST_F(StoreSettingsTest, AMarkBuiltBeforeInitUsesTheInstanceKey) {
  // Reset again so the mark below is built while no instance is known.
  MultiInst::Instance().ResetForTesting();
  const RegistryMark mark("bugfix.switch.autostart.mark");
  const auto flag = prefix_.Host("C:\\Apps\\Q\\Application\\dist_nb.dll");
  std::filesystem::create_directories(flag.parent_path());
  std::ofstream(flag) << "x";
  MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Apps\\Q\\Application\\installer.exe");
  ASSERT_TRUE(MultiInst::Instance().multi_instance());
  const std::string key = MultiInst::Instance().base_key() + "\\Mark";
  // key_path follows the base key chosen by the later Init, here the suffixed multi-instance key.
  EXPECT_EQ(mark.key_path(), key);
  ASSERT_TRUE(mark.SetMarked());
  EXPECT_EQ(ReadRegistryQword(HKEY_CURRENT_USER, key, "bugfix.switch.autostart.mark", 0), 1);
  // The unsuffixed single-instance key receives nothing.
  EXPECT_EQ(ReadRegistryQword(HKEY_CURRENT_USER, "SOFTWARE\\Halvern\\Quenlix\\Mark", "bugfix.switch.autostart.mark", 0), 0);
}

}  // namespace
