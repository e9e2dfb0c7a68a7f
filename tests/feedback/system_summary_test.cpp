// The system summary: display adapters from a planted PCI tree, vendor classes and ids, release names,
// memory text, the performance setting, and the per-process measures.
#include "feedback/system_summary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "common/registry_util.h"
#include "feedback/feedback_fixture.h"
#include "platform/diagnosis_sources.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using namespace feedback;

namespace {

// The fixture plants a PCI tree in the prefix; TearDown clears the sources so that other tests
// read the default ones.
class SystemSummaryTest : public FeedbackMachineTest {
 protected:
  void TearDown() override {
    platform::SetPciSourcesForTesting({}, {});
    FeedbackMachineTest::TearDown();
  }
  // Each value file ends with a newline, which the reader has to trim before it can parse the hex.
  void Device(const std::string& slot, const std::string& cls, const std::string& vendor, const std::string& device) {
    const fs::path d = prefix_.dir() / "pci" / slot;
    fs::create_directories(d);
    std::ofstream(d / "class") << cls << "\n";
    std::ofstream(d / "vendor") << vendor << "\n";
    std::ofstream(d / "device") << device << "\n";
  }
};

TEST_F(SystemSummaryTest, DisplayAdaptersFromThePciTree) {
  Device("0000:00:02.0", "0x030000", "0x8086", "0x5917");
  Device("0000:01:00.0", "0x030200", "0x10de", "0x2504");
  // Only classes starting 0x03 count as display devices, so this 0x0601 device is skipped and two
  // adapters remain.
  Device("0000:00:1f.0", "0x060100", "0x8086", "0x9d4e");  // a bridge, no display
  // Vendor lines start at the left margin, device lines are tab-indented under their vendor, and
  // '#' lines are comments.
  std::ofstream(prefix_.dir() / "pci.ids") << "# ids\n8086  Intel Corporation\n\t5917  UHD Graphics 620\n"
                                           << "10de  NVIDIA Corporation\n\t2504  GA106 [GeForce RTX 3060]\n";
  platform::SetPciSourcesForTesting(prefix_.dir() / "pci", prefix_.dir() / "pci.ids");
  const auto adapters = EnumerateDisplayAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].description, "Intel Corporation UHD Graphics 620");
  EXPECT_EQ(adapters[0].vendor_class, 1);
  EXPECT_EQ(adapters[1].vendor_class, 3);
  // Ids are stored in upper case without the 0x prefix.
  EXPECT_EQ(adapters[1].vendor_id, "10DE");
  EXPECT_EQ(adapters[1].device_id, "2504");
  // Descriptions are joined by \n, each followed by a pair of parentheses that is empty here.
  EXPECT_EQ(GetGpuListText(), "Intel Corporation UHD Graphics 620()\nNVIDIA Corporation GA106 [GeForce RTX 3060]()");
}

// Matching is case-sensitive, so lower-case ven_ yields class 0 and empty ids. A non-hex vendor
// still gets a class but no vendor id, while the device id is read on its own, and a truncated
// VEN_10D yields nothing.
TEST(SystemSummaryText, VendorsReleasesAndMemory) {
  const std::tuple<const char*, int32_t, const char*, const char*> ids[] = {
      {"PCI\\VEN_10DE&DEV_2504&SUBSYS_0", 3, "10DE", "2504"},
      {"pci\\ven_10de&dev_2504&subsys_0", 0, "", ""},
      {"PCI\\VEN_1002&DEV_73BF", 2, "1002", "73BF"},
      {"ACPI\\VEN_QCOM&DEV_043A", 4, "", "043A"},
      {"VEN_10D", 0, "", ""}};
  for (const auto& [id, cls, vendor, device] : ids) {
    EXPECT_EQ(ClassifyGpuVendor(id), cls) << id;
    EXPECT_EQ(ExtractVendorId(id), vendor) << id;
    EXPECT_EQ(ExtractDeviceId(id), device) << id;
  }
  EXPECT_EQ(OsReleaseName(10, 0, 22000), "11");
  EXPECT_EQ(OsReleaseName(10, 0, 21999), "10");
  EXPECT_EQ(OsReleaseName(6, 3, 9600), "8.1");
  EXPECT_EQ(OsReleaseName(5, 1, 2600), "");
  const uint64_t gib = 1ull << 30;
  // 15.7 GiB comes out as 15 while 15.9 GiB comes out as 16, so the two amounts are not rounded
  // the same way; a zero second argument gives empty text.
  EXPECT_EQ(FormatMemoryText(gib * 157 / 10, gib * 159 / 10), "15GB（可用）/ 16GB（总内存）");
  EXPECT_EQ(FormatMemoryText(gib, 0), "");
}

// Only a QWORD value is read: the DWORD of the same name reads as empty, and the QWORD 3 maps to a
// mode text.
TEST_F(SystemSummaryTest, PerformanceModeOnlyFromAQword) {
  const char* key = "SOFTWARE\\Halvern\\Quenlix\\Settings\\Common";
  EXPECT_EQ(GetPerformanceModeText(), "");
  WriteRegistryDword(platform::HKEY_CURRENT_USER, key, "PerformanceMode", 1);
  EXPECT_EQ(GetPerformanceModeText(), "") << "a REG_DWORD reads as empty";
  WriteRegistryQword(platform::HKEY_CURRENT_USER, key, "PerformanceMode", 3);
  EXPECT_EQ(GetPerformanceModeText(), "自定义");
  EXPECT_EQ(GetSystemSummary().size(), 9u);
}

TEST_F(SystemSummaryTest, OpenglVersionReadsZerosUntilKnown) {
  const auto summary = GetSystemSummary();
  const auto opengl = std::find_if(summary.begin(), summary.end(), [](const auto& e) { return e.first == "OpenGL版本"; });
  ASSERT_NE(opengl, summary.end());
  // The OpenGL version reads as 0.0.0 until it is known.
  EXPECT_EQ(opengl->second, "0.0.0");
}

TEST(ProcessMeasures, CpuAndPrivateMemory) {
  // Pid 0 gives -1 for CPU and 0 for memory, the "not measured" values.
  EXPECT_EQ(GetProcessCpuUsage(0), -1);
  const uint32_t self = static_cast<uint32_t>(::getpid());
  EXPECT_GE(GetProcessCpuUsage(self), 0);
  EXPECT_GT(GetPrivateMemoryKb(self), 0u);
  EXPECT_EQ(GetPrivateMemoryKb(0), 0u);
  PruneCpuSamplers({});
  // Measuring the test's own pid left one sampler; an empty set prunes nothing, while a set that
  // lacks that pid removes its sampler.
  EXPECT_EQ(CpuSamplerCountForTesting(), 1u) << "an empty set drops nothing";
  PruneCpuSamplers({self + 1});
  EXPECT_EQ(CpuSamplerCountForTesting(), 0u);
}

}  // namespace
