// Start-up of the event reports: the SDK's configuration, the static parameters and the volatile
// getters handed to the report front, and a once-per-process refresh of the machine's virtualisation
// state in the registry and of the cached graphics facts.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "report/tallyo_client.h"

// The SDK's app key: the setting "report.app_key" (16 upper-case letters and digits), with a built-in
// default. The device-identifier library is initialised with the same key.
std::string GetReportAppKey();

// Sets `app_key`, `debug` (the machine's "DEV_enable_tallyo_debug" is exactly 1) and `db_path` (the
// product's db folder, created when missing). An elevated process whose event store there fails
// UserDatabaseTrusted gets `enable_storage` 0 (events in memory only) and makes no folder.
void InitTallyoConfig(TallyoConfig& config);

// Makes reporting ready (start-up, once): configuration, static parameters, getters, the report front,
// and the identity sources of the engine's service requests; the first call in the process also starts
// the machine-state refresh.
void InitReportSystem();

// The refresh: after 0.5 s, except on Windows 7, writes "HyperVState" and (unless the processor is
// neither Intel's nor AMD's) "VtState" (`SaveVtStateDword`), both REG_DWORD 1 or 0, each replacing a
// REG_QWORD an earlier run left; then refreshes the graphics facts. A refused write is logged and
// changes nothing else. Once `stop` is requested the refresh ends: it leaves its pause at once and skips
// every step it has not begun.
void RefreshMachineStateTask(std::stop_token stop = {});

// Waits for a refresh started by InitReportSystem to end (tests); true when none runs.
bool WaitForMachineStateRefresh(int timeout_ms);
// Asks the refresh to end and joins it (shutdown); true when it has ended within the time or never ran.
bool StopMachineStateRefresh(int timeout_ms);
