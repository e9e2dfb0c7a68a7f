/*
 * Tests for the graphics facts detector, the GPU vendor classifier and the OpenGL demo check, each
 * run inside a fixtures::TempPrefix. The fixture resets MultiInst and starts it for an installer
 * path before each test, because the registry keys read here are built from MultiInst's
 * environment key. The detector is a singleton holding cached facts, so the test calls Reload
 * after each batch of registry writes and only then reads facts. The demo test records a result,
 * removes it, and then waits for the background checker to write its own.
 */
#include "common/sysinfo/graphic_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/product/multi_inst.h"
#include "common/registry_util.h"
#include "fixtures/temp_prefix.h"

namespace fs = std::filesystem;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

namespace {

class GraphicInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
  }
  // Builds the per-program cache key under the environment key, for example
  // <env>\GraphicInfo\dxdiag.exe.
  std::string Key(const char* program) { return MultiInst::Instance().GetEnvKey() + "\\GraphicInfo\\" + program; }
  fixtures::TempPrefix prefix_;
};

TEST_F(GraphicInfoTest, CacheReadsAndHivePrecedence) {
  auto& d = GraphicInfoDetector::Instance();
  d.Reload();
  auto f = d.facts();
  // With nothing cached, the OpenGL vendor is empty, the class is UNKNOWN and one card is counted.
  EXPECT_EQ(f.opengl_vendor, "");
  EXPECT_EQ(f.graphics_vendor, "UNKNOWN");
  EXPECT_EQ(f.graphic_card_count, 1);

  // A non-empty current-user value wins over the machine value. The empty user OpenglVendor falls
  // back to the machine value, while the user OpenglRenderer overrides the machine one.
  WriteRegistryString(HKEY_LOCAL_MACHINE, Key("QuenlixAssistant.exe"), "OpenglVendor", "NVIDIA Corporation");
  WriteRegistryString(HKEY_CURRENT_USER, Key("QuenlixAssistant.exe"), "OpenglVendor", "");  // empty: machine's
  WriteRegistryString(HKEY_LOCAL_MACHINE, Key("QuenlixAssistant.exe"), "OpenglRenderer", "machine renderer");
  WriteRegistryString(HKEY_CURRENT_USER, Key("QuenlixAssistant.exe"), "OpenglRenderer", "GeForce RTX 3060");
  WriteRegistryQword(HKEY_LOCAL_MACHINE, Key("dxdiag.exe"), "GraphicCardCount", 2);
  WriteRegistryString(HKEY_LOCAL_MACHINE, Key("dxdiag.exe"), "SecondGCVendor", "Intel");
  d.Reload();
  // facts returns a copy (auto deduces a value), so f is assigned again after Reload to see the
  // new values.
  f = d.facts();
  EXPECT_EQ(f.opengl_vendor, "NVIDIA Corporation");
  EXPECT_EQ(f.opengl_renderer, "GeForce RTX 3060");
  // graphics_vendor is derived from the OpenGL strings, and "NVIDIA Corporation" is classed as
  // NVIDIA.
  EXPECT_EQ(f.graphics_vendor, "NVIDIA");
  EXPECT_EQ(f.graphic_card_count, 2);
  EXPECT_EQ(f.second_gc_vendor, "Intel");
}

// The vendor is checked before the renderer, so an NVIDIA vendor with an Intel renderer is NVIDIA.
// Lower-case intel is not recognised, but the lower-case microsoft row with a gdi generic renderer
// still gives Microsoft. ATI matches inside a longer word, so PLATINUM is AMD.
TEST(GpuVendorTest, ClassificationOrder) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* cls;
  } cases[] = {
      {"NVIDIA Corporation", "Intel UHD", "NVIDIA"},
      {"ATI Technologies Inc.", "", "AMD"},
      {"", "Radeon RX 6600", "AMD"},
      {"Intel", "UHD Graphics 620", "Intel"},
      {"intel", "uhd graphics", "UNKNOWN"},
      {"Qualcomm", "Adreno", "Qualcomm"},
      {"Microsoft Corporation", "Microsoft Basic Render Driver", "Microsoft"},
      {"microsoft", "gdi generic", "Microsoft"},
      {"", "", "UNKNOWN"},
      {"PLATINUM", "", "AMD"},  // "ATI" inside an upper-case word
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyGpuVendor(c.vendor, c.renderer), c.cls) << c.vendor << "/" << c.renderer;
}

TEST_F(GraphicInfoTest, OpenglDemoRunsTheCheckerOnceAndRecordsItsExitCode) {
  const std::string env = MultiInst::Instance().GetEnvKey();
  WriteRegistryQword(HKEY_LOCAL_MACHINE, env, "OpenglDemoResult", 0);
  // A recorded OpenglDemoResult is returned at once and no checker runs.
  EXPECT_EQ(GetOpenglDemoResult(), 0);  // recorded: no check

  // The checker: a program in the versioned application folder that exits with 3.
  WriteRegistryString(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetRegistryKey(kModuleApplication), "Version", "3.1.0.0");
  const fs::path checker =
      prefix_.Host("C:\\Program Files\\Halvern\\Quenlix\\Application\\3.1.0.0\\opengl_checker.exe");
  fs::create_directories(checker.parent_path());
  // A shell script marked executable acts as the checker, and its exit code 3 is the value
  // expected in the registry.
  std::ofstream(checker) << "#!/bin/sh\nexit 3\n";
  ::chmod(checker.c_str(), 0755);
  // Removing the environment key drops the recorded 0, so the next call finds no result and starts
  // the check.
  DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, env);
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoNotRecorded);
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoNotRecorded);  // the check starts once
  // Blocks until the background check has written its result, so the reads below do not race it.
  WaitForOpenglDemoCheckForTesting();
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, env, "OpenglDemoResult", -1), 3);
  EXPECT_EQ(GetOpenglDemoResult(), 3);
}

}  // namespace
