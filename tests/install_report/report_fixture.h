// A fresh machine for one report test: a prefix, the product's paths set up for an installer in the
// downloads folder, an OpenGL result on record (so no checker starts), and every machine source of the
// process restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "common/sysinfo/system_probe.h"
#include "fixtures/temp_prefix.h"
#include "platform/machine.h"
#include "platform/power_status.h"
#include "platform/prefix.h"
#include "platform/screen.h"

class ReportMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Users\\Public\\Downloads\\QuenlixInstaller.exe");
    WriteRegistryQword(platform::HKEY_LOCAL_MACHINE, EnvKey(), "OpenglDemoResult", 1);
    ResetSystemProbesForTesting();
  }
  void TearDown() override {
    platform::SetMachineSourcesForTesting(platform::MachineSources{});
    platform::SetPowerSupplyDirForTesting({});
    platform::ResetAvailableMemoryForTesting();
    platform::ResetScreenFactsForTesting();
    ResetSystemProbesForTesting();
    MultiInst::Instance().ResetForTesting();
  }

 public:
  std::string BaseKey() const { return MultiInst::Instance().GetRegistryKey(kModuleData); }
  std::string EnvKey() const { return MultiInst::Instance().GetEnvKey(); }
  std::string AppKey() const { return MultiInst::Instance().GetRegistryKey(kModuleApplication); }

  // Creates a file (and its folders) at a Windows path of the prefix.
  void Touch(const std::string& windows_path, const std::string& text = "x") {
    const auto host = prefix_.Host(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << text;
  }

 protected:
  fixtures::TempPrefix prefix_;
};
