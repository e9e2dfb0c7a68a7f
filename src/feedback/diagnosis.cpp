/*
 * Builds the diagnosis package. CollectDiagnosis removes any old package, makes a private staging
 * folder beside it, runs each collection step into that folder, packs the regular files at the
 * folder's top level, and then removes the folder. Every log step ends in CollectLogsFrom, which
 * refuses links and either stages one file or walks a folder. Each file then reaches StageLogFile,
 * which keeps only log-like names and copies them under a tag prefix with a size cap. Paths travel
 * as Windows strings and become host paths only to touch the file system; a path with no host form
 * is skipped. Failures of single steps are swallowed, and only packing decides the result.
 */
#include "feedback/diagnosis.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include "common/log/install_logger.h"
#include "common/process_util.h"
#include "common/product/multi_inst.h"
#include "common/string_util.h"
#include "common/sysinfo/graphic_info.h"
#include "common/sysinfo/system_probe.h"
#include "feedback/system_summary.h"
#include "platform/archive.h"
#include "platform/diagnosis_sources.h"
#include "platform/prefix.h"
#include "platform/process_list.h"
#include "report/tallyo_client.h"

namespace fs = std::filesystem;

namespace feedback {
namespace {

constexpr char kStagingName[] = "QuenlixDiagnosis";
constexpr uint64_t kEventLogAgeMs = 259'200'000;  // 72 hours
// The number of random names MakeStagingFolder draws before it gives up; each name that already
// exists costs one attempt.
constexpr int kStagingAttempts = 16;

// The product processes are each reported by name in diagnosis.log. The host processes are
// reported only for instances whose image path passes the name test in WriteDiagnosisLog.
const char* const kProductProcesses[] = {"QuillHeadless.exe", "Quenlix.exe", "QuenlixStore.exe"};
const char* const kHostProcesses[] = {"KibbitAppEx.exe", "KibbitAppHost.exe"};

struct TempLog {
  const char* file;
  const char* tag;
};
// The files CollectTempLogs looks for in the temporary root. Several files share a tag, so their
// staged names differ only in the file name after the tag.
const TempLog kTempLogs[] = {
    {"uninstall.log", "[temp-uninstall]"},
    {"launcher.log", "[temp-launcher]"},
    {"quenlix_install.log", "[temp-install]"},
    {"QuenlixStore_dxdiag.log", "[temp-dxdiag]"},
    {"PC_PMO_SDK.log", "[temp-PC_PMO_SDK]"},
    {"QuenlixVfs.exe.log", "[temp-vfs]"},
    {"context_menu_ext.dll.log", "[temp-win10menu]"},
    {"PCpmoContextMenu.dll.log", "[temp-win11menu]"},
    {"silent_process.log", "[temp-silent_process]"},
    {"CEF_Quenlix.log", "[temp-cef]"},
    {"CEF_QuenlixStore.log", "[temp-cef]"},
    {"CEF_QuenlixAiAssistant.log", "[temp-cef]"},
    {"QuenlixAiAssistant.log", "[temp-aiassistant]"},
    {"QuenlixAiAssistant.bak.log", "[temp-aiassistant]"},
    {"QuenlixAiDocSeeker.log", "[temp-aiassistant]"},
    {"QuenlixAiDocSeeker.bak.log", "[temp-aiassistant]"},
    {"knowledgebase.log", "[temp-knowledgebase]"},
    {"remote_opengl_server.log", "[temp-remote_opengl]"},
    {"AppletSdkAdapter.log", "[temp-AppletSdkAdapter]"},
};

std::string Join(std::string_view folder, std::string_view part) { return platform::JoinWindowsPath(folder, part); }

std::optional<fs::path> Host(std::string_view windows_path) { return platform::ToHostPath(windows_path); }

// Yields an empty string when the host path has no Windows form.
std::string WindowsOf(const fs::path& host) { return platform::ToWindowsPath(host).value_or(std::string()); }

// Converts UTF-8 to the ANSI code page by way of a wide string; used for text written into
// diagnosis.log and for names tested by prefix.
std::string Ansi(std::string_view utf8) { return WideToAnsi(Utf8ToWide(utf8)); }

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The entries directly in a folder (no links followed), in the file system's order.
std::vector<fs::directory_entry> ListFolder(const std::string& folder) {
  std::vector<fs::directory_entry> out;
  auto host = Host(folder);
  if (!host) return out;
  std::error_code ec;
  // The error_code forms never throw. An error at opening or during the walk ends the listing with
  // the entries read so far.
  for (fs::directory_iterator it(*host, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

bool IsRealFolder(const fs::directory_entry& e) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder does not count as a real folder
  // here. An error yields a status that is not a folder.
  return fs::is_directory(e.symlink_status(ec));
}

bool IsRegular(const fs::directory_entry& e) {
  std::error_code ec;
  return fs::is_regular_file(e.symlink_status(ec));
}

// A fresh folder beside the package that no one else has had a chance to plant anything in.
std::optional<std::string> MakeStagingFolder(const std::string& package_path) {
  const auto package_host = Host(package_path);
  if (!package_host) return std::nullopt;
  std::error_code ec;
  // The parent is created first because the package may go into a folder that does not exist yet.
  // A failure here is left for create_directory to show.
  fs::create_directories(package_host->parent_path(), ec);
  std::random_device random;
  for (int i = 0; i < kStagingAttempts; ++i) {
    // The name is the fixed prefix, a dash and eight zero-padded hex digits of a random value.
    const fs::path dir = package_host->parent_path() / fmt::format("{}-{:08x}", kStagingName, random());
    // create_directory returns false for a path that already exists, so a folder is used only if
    // this call created it; nothing planted beforehand is ever reused.
    if (fs::create_directory(dir, ec) && !ec) {
      // Access is narrowed to the owner after creation. A failure here is ignored and the folder
      // is still used.
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      return WindowsOf(dir);
    }
  }
  return std::nullopt;
}

// Writes Windows line ends: each LF inside the text becomes CR LF, and the line itself ends in CR
// LF. Each line is flushed at once, so what was written stays on disk if the process dies later.
void Line(std::ofstream& out, std::string_view text) {
  std::string converted;
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  out << converted << "\r\n";
  out.flush();
}

std::mutex g_system_times_mutex;
// The reading taken by the last SystemCpuUsage call; the next call measures from it.
std::optional<platform::SystemTimes> g_previous_times;  // guarded by g_system_times_mutex

// Only regular files at the top level of the staging folder go into the archive, listed by bare
// file name. Any iteration error, or an empty folder, fails the package without calling
// CreateArchive.
bool Pack(const std::string& package_path, const std::string& staging) {
  std::vector<std::string> files;
  auto host = Host(staging);
  if (!host) return false;
  std::error_code ec;
  fs::directory_iterator it(*host, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (IsRegular(*it)) files.push_back(it->path().filename().string());  // GatherPackageFile
  }
  if (ec || files.empty()) return false;
  const platform::ArchiveResult r = platform::CreateArchive(package_path, staging, files);
  if (!r.ok()) QLOG("diagnosis package not made: {} {}", r.code(), r.message);
  return r.ok();
}

}  // namespace

// A name qualifies by ending in .log or .xlog, or by starting with one of three prefixes. For
// example, "tombstone_01" qualifies although it has no extension.
bool IsCandidateLogName(std::string_view name) {
  return EndsWith(name, ".log") || EndsWith(name, ".xlog") || name.starts_with("logcatd") ||
         name.starts_with("tombstone") || name.starts_with("context_menu");
}

bool IsVersionFolderName(std::string_view name) {
  try {
    static const std::regex version(R"(\d+(\.\d+){3})");
    return std::regex_match(name.begin(), name.end(), version);
  } catch (const std::regex_error&) {
    return false;
  }
}

void StageLogFile(std::string_view tag, const std::string& candidate, const std::string& staging) {
  // Takes the part after the last slash or backslash, so either separator works.
  const size_t slash = candidate.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? candidate : candidate.substr(slash + 1);
  if (!IsCandidateLogName(name)) return;
  // A link, a folder or a device is refused by the copy; an existing tagged name keeps the first copy.
  platform::CopyRegularFile(candidate, Join(staging, fmt::format("{}{}", tag, name)), kMaxStagedLogBytes);
}

void CollectLogsFrom(std::string_view tag, const std::string& source, const std::string& staging) {
  auto host = Host(source);
  if (!host) return;
  std::error_code ec;
  // symlink_status looks at the path itself, so a source that is a link is dropped before anything
  // is opened.
  const fs::file_status status = fs::symlink_status(*host, ec);
  if (ec || !fs::exists(status) || fs::is_symlink(status)) return;
  if (fs::is_regular_file(status)) {
    StageLogFile(tag, source, staging);
    return;
  }
  if (!fs::is_directory(status)) return;
  // With directory_options::none the walk does not descend into linked folders, and linked files
  // fail IsRegular, so nothing reached through a link is staged.
  fs::recursive_directory_iterator it(*host, fs::directory_options::none, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Every file found gets the same tag. Files with one name in different subfolders therefore
    // map to one staged name.
    if (IsRegular(*it)) StageLogFile(tag, WindowsOf(it->path()), staging);
  }
}

void CollectComponentSetupLogs(const std::string& staging) {
  auto host = Host(Join(MultiInst::Instance().GetDataPath(), "Component"));
  if (!host) return;
  std::error_code ec;
  // Every real folder at any depth under Component is treated as a component with its logs in a
  // "logs" subfolder, tagged by the folder's name; for example, Component/foo/logs gives
  // "[setup-foo]". A folder without logs is passed over quietly by CollectLogsFrom.
  fs::recursive_directory_iterator it(*host, fs::directory_options::none, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (IsRealFolder(*it)) {
      CollectLogsFrom(fmt::format("[setup-{}]", it->path().filename().string()), WindowsOf(it->path() / "logs"),
                      staging);
    }
  }
}

namespace {
void CollectVersionLogs(const std::string& folder, const char* tag_format, const std::string& staging) {
  for (const auto& e : ListFolder(folder)) {
    const std::string name = e.path().filename().string();
    if (!IsRealFolder(e) || !IsVersionFolderName(name)) continue;
    std::error_code ec;
    // The logs path must itself be a real folder; a link named logs is skipped.
    if (fs::is_directory(fs::symlink_status(e.path() / "logs", ec))) {
      CollectLogsFrom(fmt::format(fmt::runtime(tag_format), name), WindowsOf(e.path() / "logs"), staging);
    }
  }
}
}  // namespace

void CollectApplicationVersionLogs(const std::string& folder, const std::string& staging) {
  CollectVersionLogs(folder, "[quenlix-{}]", staging);
}

void CollectAiAssistantLogs(const std::string& staging) {
  CollectVersionLogs(MultiInst::Instance().GetModuleDir(kModuleAiAssistant, true), "[aimuffle-{}]", staging);
}

void CollectEngineLogs(const std::string& folder, const std::string& staging) {
  // For each version folder, the render subfolder and the folder's own top-level .log files that
  // start with either engine prefix are all staged under one version tag.
  for (const auto& e : ListFolder(folder)) {
    const std::string version = e.path().filename().string();
    if (!IsRealFolder(e) || !IsVersionFolderName(version)) continue;
    const std::string tag = fmt::format("[ostrel-{}]", version);
    CollectLogsFrom(tag, WindowsOf(e.path() / "render"), staging);
    for (const auto& f : ListFolder(WindowsOf(e.path()))) {
      // The name is converted to ANSI before the prefix and suffix tests.
      const std::string name = Ansi(f.path().filename().string());
      if (IsRegular(f) && (name.starts_with("ostrel") || name.starts_with("quenlix_drv")) && EndsWith(name, ".log")) {
        CollectLogsFrom(tag, WindowsOf(f.path()), staging);
      }
    }
  }
  // Separately, top-level files in the app-data folder whose names start with "logcatd" are staged
  // under a tag that carries no version.
  for (const auto& f : ListFolder(MultiInst::Instance().GetAppDataDir())) {
    if (IsRegular(f) && f.path().filename().string().starts_with("logcatd")) {
      CollectLogsFrom("[ostrel_android]", WindowsOf(f.path()), staging);
    }
  }
}

void CollectTempLogs(const std::string& staging) {
  const std::string temp = GetTempSubdir(kTempRoot);
  // Every known file is tried, and a missing one is skipped inside CollectLogsFrom.
  for (const TempLog& t : kTempLogs) CollectLogsFrom(t.tag, Join(temp, t.file), staging);
}

void ExportEventLogs(const std::string& staging) {
  for (const char* channel : {"Application", "System"}) {
    // Each channel goes to its own .evtx file in the staging folder, limited to entries younger
    // than kEventLogAgeMs. A failure is only logged, and the other channel is still tried.
    const uint32_t error = platform::ExportEventLog(channel, kEventLogAgeMs, Join(staging, fmt::format("{}.evtx", channel)));
    if (error != platform::kErrorSuccess) QLOG("EvtExportLog failed for initial export with {}.", error);
  }
}

int32_t CpuUsagePercent(const platform::SystemTimes& before, const platform::SystemTimes& now) {
  // Busy share is one minus idle over kernel plus user. For example, kernel 600, user 400 and idle
  // 250 since the previous reading give a total of 1000, a busy share of 0.75, and a result of 75.
  const uint64_t total = (now.kernel - before.kernel) + (now.user - before.user);
  if (total == 0) return 100;
  const float busy = 1.0f - static_cast<float>(now.idle - before.idle) / static_cast<float>(total);
  return static_cast<int32_t>(busy * 100.0f);
}

int32_t SystemCpuUsage() {
  // The lock covers both the read and the store, so two callers never measure from the same
  // previous reading.
  std::lock_guard lock(g_system_times_mutex);
  const auto now = platform::GetSystemTimes();
  if (!now) return -1;
  const platform::SystemTimes before = g_previous_times.value_or(platform::SystemTimes{});
  g_previous_times = now;
  return CpuUsagePercent(before, *now);
}

void WriteDiagnosisLog(const std::string& staging) {
  auto host = Host(Join(staging, "diagnosis.log"));
  if (!host) return;
  // Binary mode keeps Line's CR LF as written, and trunc replaces a diagnosis.log left by an
  // earlier run. If the file cannot be opened, nothing is written and the collection goes on.
  std::ofstream out(*host, std::ios::binary | std::ios::trunc);
  if (!out) return;
  int vendor = 0;
  std::string brand;
  QueryCpuVendorAndBrand(vendor, brand);
  Line(out, "CPU: " + brand);
  Line(out, "windows version: " + GetOsVersionString());
  Line(out, "GPU: ");
  // The set drops duplicate adapter descriptions, such as two identical cards, and lists them
  // sorted.
  std::set<std::string> devices;
  for (const auto& a : platform::ListDisplayAdapters()) devices.insert(Ansi(a.description));
  for (const auto& d : devices) Line(out, d);
  MultiInst& mi = MultiInst::Instance();
  Line(out, "MainVersion: " + mi.GetMainVersion());
  Line(out, "QuenlixVersion: " + mi.GetModuleVersion(kModuleApplication));
  Line(out, "ImageVersion: " + mi.GetModuleVersion(kModuleImage));
  Line(out, "QuillVersion: " + mi.GetModuleVersion(kModuleBox));
  Line(out, "GUID: " + TallyoClient::TallyoDeviceId());
  Line(out, fmt::format("ChannelId: {}", mi.GetChannelId()));
  Line(out, "env detect desc: ");
  GraphicInfoDetector::Instance().WaitForOpenglInfo();
  for (const auto& [label, value] : GetSystemSummary()) Line(out, Ansi(label) + ": " + Ansi(value));
  std::set<uint32_t> seen;
  for (const char* name : kProductProcesses) {
    // CPU is read for the one pid found by name, while private memory is summed over every process
    // of that name. The pid found is added to seen whatever its value.
    const uint32_t pid = FindProcessIdByName(name);
    uint64_t memory = 0;
    for (const platform::Process& p : OpenProcessesByName(name)) memory += GetPrivateMemoryKb(p.id());
    Line(out, fmt::format("{} cpu:{} private memory:{}", name, GetProcessCpuUsage(pid), memory));
    seen.insert(pid);
  }
  for (const char* name : kHostProcesses) {
    for (const platform::Process& p : OpenProcessesByName(name)) {
      const auto image = platform::ProcessImagePath(p.id());
      // A host process is skipped when its image path is unknown or does not contain the tested
      // string.
      if (!image || WindowsOf(*image).find("Quenlix") == std::string::npos) continue;
      Line(out, fmt::format("{} cpu:{} private memory:{}", name, GetProcessCpuUsage(p.id()), GetPrivateMemoryKb(p.id())));
      seen.insert(p.id());
    }
  }
  PruneCpuSamplers(seen);
  // Written last. Its value covers the time since the previous SystemCpuUsage call, wherever that
  // call came from.
  Line(out, fmt::format("system cpu usage:{}", SystemCpuUsage()));
}

bool CollectDiagnosis(const std::string& package_path, const std::vector<std::string>& extra_files) {
  std::error_code ec;
  // The old package is removed first, so a failed run leaves no stale archive that could pass for
  // this one.
  if (auto host = Host(package_path)) fs::remove_all(*host, ec);
  const auto staging = MakeStagingFolder(package_path);
  if (!staging) {
    QLOG("no staging folder for the diagnosis beside {}", package_path);
    return false;
  }
  MultiInst& mi = MultiInst::Instance();
  WriteDiagnosisLog(*staging);
  ExportEventLogs(*staging);
  CollectComponentSetupLogs(*staging);
  // The application folder serves both the versioned application logs and the engine logs.
  const std::string application = mi.GetModuleDir(kModuleApplication, true);
  CollectApplicationVersionLogs(application, *staging);
  CollectAiAssistantLogs(*staging);
  CollectEngineLogs(application, *staging);
  CollectLogsFrom("[quill]", Join(mi.GetModuleVersionDir(kModuleBox, false), "logs"), *staging);
  CollectLogsFrom("[image]", Join(mi.GetModuleDir(kModuleImage, false), "logs"), *staging);
  CollectLogsFrom("[ostrel]", Join(mi.GetAppDataDir(), "logs"), *staging);
  CollectTempLogs(*staging);
  const std::string user_temp = platform::KnownFolderPath(platform::KnownFolder::kTemp);
  CollectLogsFrom("[render]", Join(user_temp, "AndroidEmulator"), *staging);
  CollectLogsFrom("[zwrk]", Join(Join(mi.GetDataPath(), "zwrk_data"), "log"), *staging);
  CollectLogsFrom("[cloud_sdk]", Join(user_temp, "nbul_cgsdk"), *staging);
  CollectLogsFrom("[context_menu]", mi.GetDataSubdir(kDataContextMenu, true), *staging);
  // An extra file must be a regular file, not a link, and smaller than kMaxExtraFileBytes. It is
  // staged under its bare name with no tag.
  for (const std::string& extra : extra_files) {
    auto host = Host(extra);
    if (!host) continue;
    const fs::file_status status = fs::symlink_status(*host, ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const uintmax_t size = fs::file_size(*host, ec);
    if (ec || size >= kMaxExtraFileBytes) continue;
    platform::CopyRegularFile(extra, Join(*staging, host->filename().string()), kMaxExtraFileBytes);
  }
  // The staging folder is removed whether or not packing worked, and the result is the pack result
  // alone.
  const bool packed = Pack(package_path, *staging);
  if (auto host = Host(*staging)) fs::remove_all(*host, ec);
  return packed;
}

}  // namespace feedback
