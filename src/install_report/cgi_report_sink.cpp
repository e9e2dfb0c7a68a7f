/*
 * Forwards each event the HTTP layer hands its monitor sink, name and parameters unchanged, to the
 * report front.
 */
#include "install_report/cgi_report_sink.h"

#include "download/cgi_monitor.h"
#include "install_report/reporter.h"

namespace quenlix_report {

void InstallCgiMonitorReportSink() {
  SetCgiMonitorSink([](const std::string& name, const CgiParams& params) { Reporter::Instance().Report(name, params); });
}

}  // namespace quenlix_report
