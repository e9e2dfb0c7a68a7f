#include "platform/prefix.h"

#include "platform/object_access.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace platform {
namespace {

std::mutex g_prefix_mutex;
fs::path g_prefix;
bool g_prefix_ready = false;

std::string HostUserName() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  return "user";
}

fs::path DefaultPrefix() {
  if (const char* p = std::getenv("QUENLIX_PREFIX"); p && *p) return fs::path(p);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    passwd* pw = getpwuid(geteuid());
    home = pw && pw->pw_dir ? pw->pw_dir : "/tmp";
  }
  return fs::path(home) / ".quenlix";
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::vector<std::string> SplitComponents(std::string_view rest) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : rest) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  // Resolve "." and ".."; ".." at the root stays at the root, as on Windows.
  std::vector<std::string> resolved;
  for (auto& c : out) {
    if (c == ".") continue;
    if (c == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(c));
  }
  return resolved;
}

// Appends one component, matching an existing entry without case when the exact name is absent.
fs::path AppendComponent(const fs::path& base, const std::string& name) {
  fs::path exact = base / name;
  std::error_code ec;
  if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found) return exact;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (IEquals(entry, name)) return it->path();
  }
  return exact;
}

struct ParsedPath {
  std::string root;  // "c:" style drive (lower case) or "unc"
  std::vector<std::string> components;
};

std::optional<ParsedPath> ParseWindowsPath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  ParsedPath out;
  auto is_drive = [](std::string_view v) {
    return v.size() >= 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
           (v.size() == 2 || v[2] == '\\');
  };
  std::string_view v(s);
  if (v.rfind("\\\\?\\", 0) == 0 || v.rfind("\\\\.\\", 0) == 0) {
    v.remove_prefix(4);
    if (v.size() >= 4 && IEquals(v.substr(0, 4), "UNC\\")) {
      v.remove_prefix(4);
      out.root = "unc";
      out.components = SplitComponents(v);
      if (out.components.size() < 2) return std::nullopt;
      return out;
    }
    if (!is_drive(v)) return std::nullopt;
  } else if (v.rfind("\\\\", 0) == 0) {
    v.remove_prefix(2);
    out.root = "unc";
    out.components = SplitComponents(v);
    if (out.components.size() < 2) return std::nullopt;
    return out;
  }
  if (is_drive(v)) {
    out.root = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(v[0])))) + ":";
    v.remove_prefix(2);
  } else if (!v.empty() && v[0] == '\\') {
    out.root = "c:";
  } else {
    return std::nullopt;
  }
  out.components = SplitComponents(v);
  return out;
}

bool WriteFileAtomically(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << data;
    f.flush();
    if (!f) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

std::optional<nlohmann::json> ReadSettings() {
  std::ifstream f(PrefixDir() / "settings.json", std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// FNV-1a, 64 bits, with the standard offset basis and prime.
uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

bool EnsurePrefixLayout(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / "drive_c", ec);
  fs::create_directories(dir / "dosdevices", ec);
  fs::path c_link = dir / "dosdevices" / "c:";
  if (fs::symlink_status(c_link, ec).type() == fs::file_type::not_found) {
    fs::create_directory_symlink("../drive_c", c_link, ec);
  }
  const std::string user = HostUserName();
  const char* folders[] = {
      "Windows/System32",
      "Windows/Temp",
      "Program Files",
      "Program Files (x86)",
      "ProgramData/Microsoft/Windows/Start Menu/Programs",
      "Users/Public/Desktop",
  };
  for (const char* f : folders) fs::create_directories(dir / "drive_c" / f, ec);
  const fs::path home = dir / "drive_c" / "Users" / user;
  const char* user_folders[] = {
      "AppData/Local/Temp",
      "AppData/Roaming/Microsoft/Windows/Start Menu/Programs",
      "Desktop",
  };
  for (const char* f : user_folders) fs::create_directories(home / f, ec);
  return fs::is_directory(dir / "drive_c") && fs::exists(c_link);
}

const fs::path& PrefixDir() {
  std::lock_guard lock(g_prefix_mutex);
  if (!g_prefix_ready) {
    g_prefix = DefaultPrefix();
    EnsurePrefixLayout(g_prefix);
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(g_prefix, ec);
    if (!ec) g_prefix = canon;
    g_prefix_ready = true;
  }
  return g_prefix;
}

void ReloadPrefix() {
  std::lock_guard lock(g_prefix_mutex);
  g_prefix_ready = false;
}

std::optional<fs::path> ToHostPath(std::string_view windows_path) {
  auto parsed = ParseWindowsPath(windows_path);
  if (!parsed) return std::nullopt;
  fs::path base = PrefixDir() / "dosdevices";
  fs::path host = base / parsed->root;
  std::error_code link_ec;
  if (parsed->root == "z:" && fs::symlink_status(host, link_ec).type() == fs::file_type::not_found) {
    // As in Wine, Z: is the host's root unless the prefix gives it another folder. It is no fixed disk of
    // the machine (no dosdevices link), so no drive list offers it.
    host = "/";
  }
  if (parsed->root == "unc") {
    std::error_code ec;
    fs::create_directories(host, ec);
  }
  for (const auto& c : parsed->components) host = AppendComponent(host, c);
  return host;
}

std::optional<std::string> ToWindowsPath(const fs::path& host_path) {
  std::error_code ec;
  fs::path abs = fs::weakly_canonical(host_path, ec);
  if (ec) return std::nullopt;
  const fs::path devices = PrefixDir() / "dosdevices";
  std::optional<std::string> best;
  size_t best_len = 0;
  for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != 2 || name[1] != ':' || !std::isalpha(static_cast<unsigned char>(name[0]))) continue;
    std::error_code ec2;
    fs::path target = fs::weakly_canonical(it->path(), ec2);
    if (ec2) continue;
    auto t = target.string();
    auto a = abs.string();
    if (a.size() >= t.size() && a.compare(0, t.size(), t) == 0 &&
        (a.size() == t.size() || a[t.size()] == '/') && t.size() > best_len) {
      std::string rest = a.substr(t.size());
      for (char& c : rest) {
        if (c == '/') c = '\\';
      }
      std::string w(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
      w += ":";
      w += rest.empty() ? "\\" : rest;
      best = w;
      best_len = t.size();
    }
  }
  if (!best) {
    std::string w = "Z:";
    for (char c : abs.string()) w.push_back(c == '/' ? '\\' : c);
    if (w == "Z:") w += "\\";
    best = w;
  }
  return best;
}

std::string NormalizeWindowsPath(std::string_view windows_path) {
  auto parsed = ParseWindowsPath(windows_path);
  if (!parsed) return std::string(windows_path);
  std::string out;
  if (parsed->root == "unc") {
    out = "\\";
  } else {
    out = parsed->root;
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  }
  for (const auto& c : parsed->components) {
    out += "\\";
    out += c;
  }
  if (out.size() == 2) out += "\\";
  return out;
}

std::string JoinWindowsPath(std::string_view folder, std::string_view part) {
  std::string out(folder);
  while (!part.empty() && (part.front() == '\\' || part.front() == '/')) part.remove_prefix(1);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += part;
  return out;
}

const std::string& UserName() {
  static const std::string name = HostUserName();
  return name;
}

std::string KnownFolderPath(KnownFolder folder) {
  const std::string home = "C:\\Users\\" + UserName();
  switch (folder) {
    case KnownFolder::kWindows: return "C:\\Windows";
    case KnownFolder::kSystem: return "C:\\Windows\\System32";
    case KnownFolder::kProgramFiles: return "C:\\Program Files";
    case KnownFolder::kProgramFilesX86: return "C:\\Program Files (x86)";
    case KnownFolder::kProgramData: return "C:\\ProgramData";
    case KnownFolder::kUserProfile: return home;
    case KnownFolder::kLocalAppData: return home + "\\AppData\\Local";
    case KnownFolder::kRoamingAppData: return home + "\\AppData\\Roaming";
    case KnownFolder::kTemp: return home + "\\AppData\\Local\\Temp";
    case KnownFolder::kDesktop: return home + "\\Desktop";
    case KnownFolder::kStartMenu: return home + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu";
    case KnownFolder::kPrograms: return home + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
    case KnownFolder::kCommonDesktop: return "C:\\Users\\Public\\Desktop";
    case KnownFolder::kCommonStartMenu: return "C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
    case KnownFolder::kCommonPrograms: return "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  }
  return {};
}

std::optional<std::string> GetSetting(std::string_view key) {
  auto j = ReadSettings();
  if (!j) return std::nullopt;
  auto it = j->find(std::string(key));
  if (it == j->end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number_unsigned()) return std::to_string(it->get<unsigned long long>());
  if (it->is_number_float()) return it->dump();
  return std::nullopt;
}

std::string GetSetting(std::string_view key, std::string_view fallback) {
  auto v = GetSetting(key);
  return v ? *v : std::string(fallback);
}

long long GetSettingInt(std::string_view key, long long fallback) {
  auto v = GetSetting(key);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v->c_str(), &end, 0);
  if (errno != 0 || end == v->c_str() || *end != '\0') return fallback;
  return n;
}

bool SetSetting(std::string_view key, std::string_view value) {
  static std::mutex write_mutex;
  std::lock_guard lock(write_mutex);
  nlohmann::json j = ReadSettings().value_or(nlohmann::json::object());
  j[std::string(key)] = std::string(value);
  return WriteFileAtomically(PrefixDir() / "settings.json", j.dump(2));
}

int SessionId() {
  if (const char* s = std::getenv("QUENLIX_SESSION"); s && *s) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end != s && *end == '\0' && v >= 0 && v < 65536) return static_cast<int>(v);
  }
  return 1;
}

fs::path ObjectDir() {
  const std::string key = PrefixDir().string();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(Fnv1a64(key)));
  fs::path dir = fs::path("/dev/shm") / ("quenlix-" + std::string(buf));
  EnsureSharedFolder(dir.c_str());
  return dir;
}

fs::path ObjectPath(std::string_view object_name) {
  std::string_view name = object_name;
  std::string ns;
  if (name.size() >= 7 && IEquals(name.substr(0, 7), "Global\\")) {
    ns = "global";
    name.remove_prefix(7);
  } else {
    if (name.size() >= 6 && IEquals(name.substr(0, 6), "Local\\")) name.remove_prefix(6);
    ns = "local-" + std::to_string(SessionId());
  }
  // Escape everything but a safe set, so that distinct names stay distinct files.
  std::string file;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '{' || c == '}') {
      file.push_back(static_cast<char>(c));
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      file += esc;
    }
  }
  if (file.empty() || file == "." || file == "..") file = "%00" + file;
  if (file.size() > 240) {
    // Keep names inside the file-name limit while staying distinct.
    char h[20];
    std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(Fnv1a64(file)));
    file = file.substr(0, 200) + "~" + h;
  }
  fs::path dir = ObjectDir() / ns;
  EnsureSharedFolder(dir.c_str());
  return dir / file;
}

}  // namespace platform
