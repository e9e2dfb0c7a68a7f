// Events reported through the front travel the whole way: the SDK prepares them with the static and
// volatile parameters, stores, encrypts and uploads them, and the local collector takes them apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "collector.h"
#include "common/registry_util.h"
#include "download/cgi_monitor.h"
#include "download/http_helpers.h"
#include "install_report/cgi_report_sink.h"
#include "install_report/env_status.h"
#include "install_report/install_events.h"
#include "install_report/report_fixture.h"
#include "install_report/report_system.h"
#include "install_report/reporter.h"
#include "config/global_config.h"
#include "report/tallyo_client.h"
#include "tool/env_info.h"

namespace {

const std::vector<std::string> kStaticKeys = {
    "architecture", "architecture_machine", "biz_id", "cpu_core_number", "logic_cpu_core_number",
    "windows_manufacturer", "locale", "system_type", "system_version", "physical_memory", "session_id",
    "install_source", "cpu_vendor", "cpu_model", "laptop", "ac_status", "power_strategy", "opengl_demo_enable",
    "image_type", "win_oaid", "mobile_oaid", "pc_oaid", "pc_old_oaid"};
const std::vector<std::string> kVolatileKeys = {
    "aimuffle_version", "main_version", "quill_version", "applet_version", "quenlix_version", "image_version",
    "client_type", "hyperv_enable", "vt_enable", "media_channel", "dpi", "screen_inch", "resolution", "imei",
    "login_openid", "login_type", "region", "memory_avail_phys", "graphics_type", "graphics_vendor",
    "opengl_version", "graphics_driver_version", "graphics_driver_publish_date", "graphics_card_count",
    "second_graphics_type", "second_graphics_vendor", "second_graphics_driver_version",
    "second_graphics_driver_publish_date", "vdi_disc_type", "vdi_disk_bus_type", "cpu_special_instruction",
    "security_software_type", "t36", "guid", "zuno40", "zuno32", "is_system_tray_mode", "image_boot_count",
    "virtual_engine_type", "wifi"};
const std::vector<std::string> kCommonKeys = {
    "appid", "apptype", "channel_id", "build_id", "installer_version", "from_source", "new_install", "exp_id",
    "sdk_product", "engine_type", "brand_code", "disk_strategy", "is_relate_engine", "is_request_envtest",
    "is_show_progress", "from", "is_update"};

// A local collector, and the prefix's settings pointing the SDK at it.
class ReportEndToEndTest : public ReportMachineTest {
 protected:
  void SetUp() override {
    ReportMachineTest::SetUp();
    // The SDK starts and stops once per process: ctest runs each case in a process of its own.
    static int cases_in_process = 0;
    if (cases_in_process++ > 0) GTEST_SKIP() << "needs a process of its own (ctest runs each case alone)";
    std::string error;
    ASSERT_TRUE(collector.Start(&error)) << error;
    ASSERT_TRUE(platform::SetSetting("report.collector_host", "127.0.0.1"));
    ASSERT_TRUE(platform::SetSetting("report.collector_port", std::to_string(collector.port())));
  }
  void TearDown() override {
    collector.Stop();
    ReportMachineTest::TearDown();
  }

  report_collector::CollectorOptions options;
  report_collector::Collector collector{options};
};

// Events raised before the report
// system starts (the start-up's first service requests report their timing while the configuration is
// still being read) are kept by the front and reach the collector once the system starts.
TEST_F(ReportEndToEndTest, EventsBeforeTheStartReachTheCollector) {
  quenlix_report::Reporter::Instance().Report("cgi_monitor", {{"url", "https://127.0.0.1/first"}});
  quenlix_report::Reporter::Instance().Report("cgi_monitor", {{"url", "https://127.0.0.1/second"}});

  InitReportSystem();
  ReportInstallerStage(0, true, 0, 0);

  ASSERT_TRUE(collector.WaitForEvents(3, std::chrono::seconds(90))) << "events received: " << collector.events().size();
  std::vector<std::string> urls;
  bool stage = false;
  for (const auto& e : collector.events()) {
    const std::string code = e.at("event_code").get<std::string>();
    if (code == "cgi_monitor") urls.push_back(e.at("params").value("url", ""));
    if (code == "installer_stage") stage = true;
    // Kept events get the common parameters like any other.
    EXPECT_EQ(e.at("params").value("guid", ""), TallyoClient::TallyoDeviceId());
  }
  EXPECT_TRUE(stage);
  // The SDK uploads on several workers: arrival order is not the order of raising.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://127.0.0.1/first", "https://127.0.0.1/second"}));

  quenlix_report::Reporter::Instance().StopWorker();
  TallyoClient::UninitSDK();
  EXPECT_TRUE(WaitForMachineStateRefresh(60000));
}

// Addresses may carry user information (a component address, the install source, an error text that
// names an address). The collector never receives it: not in the request timing event of a real
// exchange, not in an event's own parameters, not in the common parameters.
TEST_F(ReportEndToEndTest, NoUserInformationOfAnAddressReachesTheCollector) {
  ASSERT_TRUE(WriteRegistryString(platform::HKEY_LOCAL_MACHINE, BaseKey(), "InstallSource",
                                  "https://src:s3cr3t@cdn.example/setup"));
  InitReportSystem();
  quenlix_report::InstallCgiMonitorReportSink();
  // Nothing listens on port 1: the exchange fails, so the event carries the request body as well.
  const HttpResponse response =
      HttpPostByCurl("https://user:s3cr3t@127.0.0.1:1/api", R"({"next":"https://a:s3cr3t@cdn.example/f"})", 5000, 5000);
  EXPECT_TRUE(response.Failed());
  quenlix_report::Reporter::Instance().Report("installer_result",
                                              {{"error_message", "download https://b:s3cr3t@cdn.example/x.7z failed"}});

  ASSERT_TRUE(collector.WaitForEvents(2, std::chrono::seconds(90))) << "events received: " << collector.events().size();
  std::map<std::string, nlohmann::json> by_code;
  for (const auto& e : collector.events()) {
    EXPECT_EQ(e.dump().find("s3cr3t"), std::string::npos) << e.dump();
    by_code[e.at("event_code").get<std::string>()] = e.at("params");
  }
  ASSERT_TRUE(by_code.count("cgi_monitor"));
  ASSERT_TRUE(by_code.count("installer_result"));
  EXPECT_EQ(by_code["cgi_monitor"].value("cgi_request_url", ""), "https://127.0.0.1:1/api");
  EXPECT_EQ(by_code["cgi_monitor"].value("cgi_request_body", ""), R"({"next":"https://cdn.example/f"})");
  EXPECT_EQ(by_code["installer_result"].value("error_message", ""), "download https://cdn.example/x.7z failed");
  EXPECT_EQ(by_code["installer_result"].value("install_source", ""), "https://cdn.example/setup");

  SetCgiMonitorSink(nullptr);
  quenlix_report::Reporter::Instance().StopWorker();
  TallyoClient::UninitSDK();
  EXPECT_TRUE(WaitForMachineStateRefresh(60000));
}

TEST_F(ReportEndToEndTest, EventsArriveAtTheCollectorWithEveryKey) {

  GConfig& g = GetGConfig();
  const InstallConfig saved = g.install_config;
  g.install_config.app_id = "com.example.endtoend";
  g.install_config.channel_id = 3003;

  InitReportSystem();
  ReportInstallerStage(0, true, 0, 0);
  ReportEnvStatus("QuenlixInstaller.exe");
  ReportParams click;
  ReportClickEvent("install_start_card", "install_btn", click);

  ASSERT_TRUE(collector.WaitForEvents(3, std::chrono::seconds(90))) << "events received: " << collector.events().size();
  std::map<std::string, nlohmann::json> by_code;
  for (const auto& e : collector.events()) by_code[e.at("event_code").get<std::string>()] = e.at("params");
  ASSERT_TRUE(by_code.count("installer_stage"));
  ASSERT_TRUE(by_code.count("env_status"));
  ASSERT_TRUE(by_code.count("qz_clck"));

  for (const char* code : {"installer_stage", "qz_clck"}) {
    SCOPED_TRACE(code);
    const nlohmann::json& p = by_code[code];
    for (const auto& k : kStaticKeys) EXPECT_TRUE(p.contains(k)) << k;
    for (const auto& k : kVolatileKeys) EXPECT_TRUE(p.contains(k)) << k;
    for (const auto& k : kCommonKeys) EXPECT_TRUE(p.contains(k)) << k;
    EXPECT_EQ(p.value("appid", ""), "com.example.endtoend");
    EXPECT_EQ(p.value("channel_id", ""), "3003");
    EXPECT_EQ(p.value("biz_id", ""), "Quenlix");
    EXPECT_EQ(p.value("region", ""), "CN");
    EXPECT_EQ(p.value("guid", ""), TallyoClient::TallyoDeviceId());
  }
  EXPECT_EQ(by_code["installer_stage"].value("state", ""), "0");
  EXPECT_EQ(by_code["installer_stage"].value("begin", ""), "1");
  EXPECT_EQ(by_code["qz_clck"].value("element_id", ""), "install_btn");

  const nlohmann::json& env = by_code["env_status"];
  for (const auto& k : kStaticKeys) EXPECT_TRUE(env.contains(k)) << k;
  for (const auto& k : kVolatileKeys) EXPECT_TRUE(env.contains(k)) << k;
  for (const auto& k : kCommonKeys) EXPECT_FALSE(env.contains(k)) << k;
  EXPECT_EQ(env.value("source", ""), "QuenlixInstaller.exe");
  // One session per run.
  EXPECT_EQ(env.value("session_id", "a"), by_code["installer_stage"].value("session_id", "b"));

  // The engine's service requests now carry the device ids as well.
  EXPECT_EQ(CollectEnvInfo().guid, TallyoClient::TallyoDeviceId());

  quenlix_report::Reporter::Instance().StopWorker();
  TallyoClient::UninitSDK();
  EXPECT_TRUE(WaitForMachineStateRefresh(60000));
  g.install_config = saved;
}

}  // namespace
