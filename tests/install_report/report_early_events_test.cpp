// Events reported before the report system is started (the start-up's first service requests report
// their timing while the configuration is still being read) are kept by the report front and reach
// the collector once the system starts. One test per process: it needs
// a report front that has never been started.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "collector.h"
#include "install_report/install_events.h"
#include "install_report/report_fixture.h"
#include "install_report/report_system.h"
#include "install_report/reporter.h"
#include "report/tallyo_client.h"

namespace {

class ReportEarlyEventsTest : public ReportMachineTest {};

TEST_F(ReportEarlyEventsTest, EventsBeforeTheStartReachTheCollector) {
  report_collector::CollectorOptions options;
  report_collector::Collector collector(options);
  std::string error;
  ASSERT_TRUE(collector.Start(&error)) << error;
  ASSERT_TRUE(platform::SetSetting("report.collector_host", "127.0.0.1"));
  ASSERT_TRUE(platform::SetSetting("report.collector_port", std::to_string(collector.port())));

  // Raised before the SDK exists: nothing can send them yet.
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
  collector.Stop();
}

}  // namespace
