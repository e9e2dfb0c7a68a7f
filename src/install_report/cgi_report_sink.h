// Routes the HTTP layer's "cgi_monitor" timing events to the report front. The start-up installs it once,
// before the first request; the HTTP layer itself never links the reports.
#pragma once

namespace quenlix_report {

void InstallCgiMonitorReportSink();

}  // namespace quenlix_report
