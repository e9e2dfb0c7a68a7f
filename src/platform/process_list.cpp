#include "platform/process_list.h"

#include "platform/diagnosis_sources.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  if (!f || !std::getline(f, line)) return std::nullopt;
  return line;
}

// Whether `path` is `folder` or lies below it (both absolute and canonical).
bool IsWithin(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  if (f.empty() || p.size() < f.size() || p.compare(0, f.size(), f) != 0) return false;
  return p.size() == f.size() || f.back() == '/' || p[f.size()] == '/';
}

// A folder with the layout of a prefix: this one's or another's.
bool HasPrefixLayout(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder / "drive_c", ec) && fs::is_directory(folder / "dosdevices", ec);
}

}  // namespace

bool ImageOnThisMachine(const fs::path& image) {
  std::error_code ec;
  const fs::path prefix = fs::weakly_canonical(PrefixDir(), ec);
  if (ec || prefix.empty() || !image.is_absolute()) return false;
  const fs::path folder = image.lexically_normal().parent_path();
  for (fs::path f = folder;; f = f.parent_path()) {
    if (f == prefix) return true;
    if (HasPrefixLayout(f)) return false;
    if (f == f.root_path() || f.empty()) break;
  }
  // Inside no prefix: a drive of this machine that links to a host folder holds it. The host's root is
  // no drive of the machine (Z: by default, or a drive linked there), else every program would be ours.
  for (fs::directory_iterator it(prefix / "dosdevices", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 2 || name[1] != ':') continue;
    std::error_code target_ec;
    const fs::path target = fs::canonical(it->path(), target_ec);
    if (target_ec || target == target.root_path()) continue;
    if (IsWithin(folder, target)) return true;
  }
  return false;
}

std::optional<fs::path> ProcessImagePath(uint32_t pid) {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  std::string s = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    s.resize(s.size() - kDeleted.size());
  }
  return fs::path(s);
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<uint32_t> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      unsigned long v = std::strtoul(e->d_name, &end, 10);
      if (end == e->d_name || *end || v == 0) continue;
      pids.push_back(static_cast<uint32_t>(v));
    }
    ::closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessEntry> out;
  for (uint32_t pid : pids) {
    auto image = ProcessImagePath(pid);
    if (!image) continue;
    out.push_back({pid, image->filename().string()});
  }
  return out;
}

std::vector<uint32_t> FindProcessesByName(std::string_view exe_name) {
  std::vector<uint32_t> out;
  if (exe_name.empty()) return out;
  for (const auto& e : ListProcesses()) {
    if (!base::EqualsIgnoreAsciiCase(e.exe_name, exe_name)) continue;
    // The image is read again: the listing keeps only names, and few processes get this far.
    const auto image = ProcessImagePath(e.pid);
    if (image && ImageOnThisMachine(*image)) out.push_back(e.pid);
  }
  return out;
}

std::optional<CpuTimes> GetMachineTimes() {
  const auto t = GetSystemTimes();
  if (!t) return std::nullopt;
  return CpuTimes{t->kernel, t->user};
}

std::optional<CpuTimes> GetProcessTimes(uint32_t pid) {
  auto line = ReadFirstLine("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return std::nullopt;
  const size_t close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(line->substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // fields after the name: state(3) ... utime(14) stime(15)
  for (int k = 3; k <= 15; ++k) {
    if (!(in >> field)) return std::nullopt;
    if (k == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (k == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  const unsigned long long scale = 10000000ull / static_cast<unsigned long long>(hz);
  return CpuTimes{stime * scale, utime * scale};
}


}  // namespace platform
