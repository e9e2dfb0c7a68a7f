// A fresh machine for one feedback test: a prefix and the product's paths set up for an installer in
// the downloads folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/product/multi_inst.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

class FeedbackMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Users\\Public\\Downloads\\QuenlixInstaller.exe");
  }
  void TearDown() override { MultiInst::Instance().ResetForTesting(); }

  // Creates a file (and its folders) at a Windows path of the prefix; returns its host path.
  std::filesystem::path Touch(const std::string& windows_path, const std::string& text = "x") {
    const auto host = prefix_.Host(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << text;
    return host;
  }

  fixtures::TempPrefix prefix_;
};
