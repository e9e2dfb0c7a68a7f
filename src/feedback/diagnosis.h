// The diagnosis package: a 7z archive of a freshly written report of the machine and the product
// ("diagnosis.log"), the Application and System event logs of the last 72 hours, and copies of the
// log files that the product's programs leave in their folders, each stored flat under a bracketed tag
// that says where it came from ("[image]boot.log").
//
// Only regular files are collected: a link, at the source or anywhere in a walk, is never followed
// nor copied. The files are gathered in a staging folder of this collection's own (a fresh folder
// beside the package, readable by its owner only), which is removed after packing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diagnosis_sources.h"

namespace feedback {

// Extra files larger than this (or exactly this large) are left out.
inline constexpr uint64_t kMaxExtraFileBytes = 52'428'800;
// Of each log that goes into the package, at most its last this many bytes: the end of a log tells what
// went wrong last, and a log without a size limit (or a sparse one) must not fill the disk or the upload.
inline constexpr uint64_t kMaxStagedLogBytes = 16 * 1024 * 1024;

// Builds the package at `package_path` (a Windows path; a file there is replaced). True when the
// package was written. Nothing of the collection steps fails it; only packing does.
bool CollectDiagnosis(const std::string& package_path, const std::vector<std::string>& extra_files);

// The steps, on a staging folder (Windows paths).
void WriteDiagnosisLog(const std::string& staging);
void ExportEventLogs(const std::string& staging);
void CollectLogsFrom(std::string_view tag, const std::string& source, const std::string& staging);
void StageLogFile(std::string_view tag, const std::string& candidate, const std::string& staging);
void CollectComponentSetupLogs(const std::string& staging);
void CollectApplicationVersionLogs(const std::string& folder, const std::string& staging);
void CollectAiAssistantLogs(const std::string& staging);
void CollectEngineLogs(const std::string& folder, const std::string& staging);
void CollectTempLogs(const std::string& staging);

bool IsCandidateLogName(std::string_view file_name);
bool IsVersionFolderName(std::string_view name);

// "system cpu usage": the busy share since the previous call (since start-up for the first), -1 when
// the times cannot be read.
int32_t SystemCpuUsage();
// The busy share between two readings in percent, truncated; 100 when no time lies between them.
int32_t CpuUsagePercent(const platform::SystemTimes& before, const platform::SystemTimes& now);

}  // namespace feedback
