// The run's "env_status" event: Hyper-V, hardware virtualisation (support, firmware, second-level
// address translation), the mainboard's maker and the product's "MsSdkDownRet". It carries no install
// common keys.
#pragma once

#include <string>

void ReportEnvStatus(const std::string& source);
// The body of the environment-status thread: ReportEnvStatus("QuenlixInstaller.exe").
void EnvStatusThreadProc();

// Starts the environment-status thread (once per process; the owner joins it at exit) and waits for it
// (shutdown and tests); Join answers true when no thread runs or it ended in time.
void StartEnvStatusThread();
bool JoinEnvStatusThread(int timeout_ms);
