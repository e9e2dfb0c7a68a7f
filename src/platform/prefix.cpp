/*
 * Maps the program's Windows view onto a host folder, the prefix. It chooses and lays out the
 * prefix, translates Windows paths to host paths and back, reads and writes the prefix's
 * settings.json, and names the files that back shared named objects. PrefixDir settles the prefix
 * once under a mutex until ReloadPrefix marks it stale, and every path, setting and object
 * function goes through it. Settings are parsed into one cache keyed by the file's identity and
 * times; complaints about a bad file or value are logged once, after the cache lock is released.
 * Object files live in a /dev/shm folder named by a hash of the prefix, then in a global or
 * per-session namespace folder, under escaped names.
 */
#include "platform/prefix.h"

#include "platform/object_access.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "platform/file.h"
#include "platform/layer_log.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Guarded by g_prefix_mutex. While g_prefix_ready is false, the next PrefixDir call recomputes
// g_prefix.
std::mutex g_prefix_mutex;
fs::path g_prefix;
bool g_prefix_ready = false;

// Tries $USER, then the password entry of the effective user, then a fixed fallback, so some name
// is always returned.
std::string HostUserName() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  return "user";
}

// QUENLIX_PREFIX wins. Otherwise the prefix is ~/.quenlix, with home taken from $HOME, then the
// password entry, then /tmp when neither gives one.
fs::path DefaultPrefix() {
  if (const char* p = std::getenv("QUENLIX_PREFIX"); p && *p) return fs::path(p);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    passwd* pw = getpwuid(geteuid());
    home = pw && pw->pw_dir ? pw->pw_dir : "/tmp";
  }
  return fs::path(home) / ".quenlix";
}

// Both slash kinds separate components, and empty components from doubled or trailing separators
// are dropped: "a//b/../c/" gives {"a", "c"}.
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
  // An existing exact entry wins, even a dangling link, because symlink_status does not follow it.
  // The folder is scanned only when nothing has that exact name.
  if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found) return exact;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    // The first case-insensitive match in iteration order is taken. With both "Foo" and "FOO"
    // present and "foo" asked for, which one is returned depends on directory order.
    if (base::EqualsIgnoreAsciiCase(entry, name)) return it->path();
  }
  // With no match, the name is appended as given, although nothing exists there.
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
    if (v.size() >= 4 && base::EqualsIgnoreAsciiCase(v.substr(0, 4), "UNC\\")) {
      v.remove_prefix(4);
      out.root = "unc";
      out.components = SplitComponents(v);
      // A UNC path needs at least a server and a share, so "\\server" alone gives nothing.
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
    // Drive letters are lowered, so "D:\x" and "d:\x" reach the same dosdevices entry "d:".
    out.root = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(v[0])))) + ":";
    v.remove_prefix(2);
  } else if (!v.empty() && v[0] == '\\') {
    // A rooted path without a drive is taken as being on C:.
    out.root = "c:";
  } else {
    return std::nullopt;
  }
  out.components = SplitComponents(v);
  return out;
}

// The settings file holds a few dozen short values; a file far larger is no settings file of ours and is
// not read (a link to /dev/zero or a huge file must not take the memory).
constexpr uint64_t kSettingsFileLimit = 4 * 1024 * 1024;

// The parsed settings file, read again only when the file has changed (another inode, size or time
// of change): a request reads several settings, and the file changes only by tests and the demo.
struct SettingsCache {
  std::mutex lock;
  fs::path path;
  // False forces a reread on the next call. It is cleared after a failed read, or when the file
  // changed while it was being read.
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // Identity and times of the file the cache was filled from; in a valid cache, a size of -1 marks
  // that no file existed.
  off_t size = -1;
  struct timespec mtime {};
  struct timespec ctime {};
  std::shared_ptr<const nlohmann::json> value;  // null: no file, or a file that is not used
  // The file exists but is not used (unreadable, not JSON, not an object); `complaint` says why. Each
  // complaint is logged once, until the file changes.
  bool damaged = false;
  std::string complaint;
  std::string logged_complaint;
  std::set<std::string> logged_keys;  // settings whose wrong values were logged
  std::string to_log;                 // a complaint to log once the lock is released
};

// The cache is allocated and never destroyed, so its mutex and data outlive the process's other
// static objects.
SettingsCache& Settings() {
  static auto* cache = new SettingsCache();  // used by settings reads during exit
  return *cache;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Logs a complaint about the settings file once (until the file changes). Under the cache's lock.
void ComplainAboutFile(SettingsCache& cache, std::string complaint) {
  cache.damaged = true;
  cache.complaint = std::move(complaint);
  // The same complaint again, such as each read of an unchanged broken file, logs nothing. A
  // different complaint replaces the remembered one and is queued.
  if (cache.complaint == cache.logged_complaint) return;
  cache.logged_complaint = cache.complaint;
  // This only queues the message. ReadSettings or SetSetting logs it after dropping the lock, so
  // LayerLog never runs under the cache lock.
  cache.to_log = "settings file " + cache.path.string() + " is not used: " + cache.complaint +
                 "; every setting takes its default";
}

std::shared_ptr<const nlohmann::json> ReadSettingsLocked(SettingsCache& cache) {
  const fs::path path = PrefixDir() / "settings.json";
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A cache hit needs the same path, and either a file that is still absent (size -1) or matching
  // device, inode, size, modification time and change time.
  if (cache.valid && cache.path == path) {
    if (!exists && cache.size < 0) return cache.value;
    if (exists && cache.dev == st.st_dev && cache.ino == st.st_ino && cache.size == st.st_size &&
        SameTime(cache.mtime, st.st_mtim) && SameTime(cache.ctime, st.st_ctim)) {
      return cache.value;
    }
  }
  // A different prefix starts fresh, so a complaint about the old file cannot silence the same
  // complaint about the new one.
  if (cache.path != path) cache.logged_complaint.clear();
  cache.path = path;
  cache.valid = true;
  // Everything learned from the previous file is dropped, including which bad settings were
  // logged, so they are reported again for the new content.
  cache.value.reset();
  cache.size = -1;
  cache.damaged = false;
  cache.complaint.clear();
  cache.logged_keys.clear();
  if (!exists) {
    // A missing file is no complaint, so a broken file that later reappears has its complaint
    // logged again.
    cache.logged_complaint.clear();
    return nullptr;
  }
  std::string text;
  std::string why;
  if (const auto error = ReadHostFile(path, &text, kSettingsFileLimit, &why); error != ERROR_SUCCESS) {
    // After a failed read the cache stays invalid and the next call tries again, while
    // logged_complaint keeps the same error from being logged on each call.
    cache.valid = false;
    ComplainAboutFile(cache, why.empty() ? "it cannot be read (error " + std::to_string(error) + ")"
                                         : why + " (error " + std::to_string(error) + ")");
    return nullptr;
  }
  struct stat opened {};
  // What was read belongs to the file as it is now only when nothing replaced it meanwhile.
  if (::stat(path.c_str(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_size != st.st_size ||
      !SameTime(opened.st_mtim, st.st_mtim)) {
    cache.valid = false;
  } else {
    cache.dev = st.st_dev;
    cache.ino = st.st_ino;
    cache.size = st.st_size;
    cache.mtime = st.st_mtim;
    cache.ctime = st.st_ctim;
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    ComplainAboutFile(cache, e.what());
    return nullptr;
  }
  if (!j.is_object()) {
    ComplainAboutFile(cache, std::string("it holds a JSON ") + j.type_name() + ", not an object");
    return nullptr;
  }
  // A good file clears the remembered complaint, so breaking it again later is logged.
  cache.logged_complaint.clear();
  cache.value = std::make_shared<const nlohmann::json>(std::move(j));
  return cache.value;
}

// The pointer is copied under the lock and the log is written outside it; the caller keeps its
// snapshot even if a later reread replaces cache.value.
std::shared_ptr<const nlohmann::json> ReadSettings() {
  SettingsCache& cache = Settings();
  std::shared_ptr<const nlohmann::json> value;
  std::string to_log;
  {
    std::lock_guard guard(cache.lock);
    value = ReadSettingsLocked(cache);
    to_log.swap(cache.to_log);
  }
  if (!to_log.empty()) LayerLog(std::move(to_log));
  return value;
}

// Logs once per setting (until the file changes) that its value is not used.
void ComplainAboutSetting(std::string_view key, const std::string& complaint) {
  SettingsCache& cache = Settings();
  {
    std::lock_guard guard(cache.lock);
    // insert fails for a key already logged since the file was last reread, and a failed insert
    // stops a second log.
    if (!cache.logged_keys.insert(std::string(key)).second) return;
  }
  LayerLog("setting " + std::string(key) + " in " + (PrefixDir() / "settings.json").string() + " " + complaint);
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

// Creates drive_c with a Windows-like folder tree and dosdevices/c:, a relative link that stays
// valid if the prefix folder moves. Existing entries are kept and creation errors are ignored; the
// result only tells whether drive_c and the c: entry exist.
bool EnsurePrefixLayout(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / "drive_c", ec);
  fs::create_directories(dir / "dosdevices", ec);
  fs::path c_link = dir / "dosdevices" / "c:";
  // An existing c: entry, even a dangling link, is left as it is.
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

// The first call, or the first after ReloadPrefix, picks the prefix, lays it out, then makes it
// canonical; if canonicalizing fails, the path is kept as given. The returned reference is to a
// global that a later recompute overwrites.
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

// Only marks the prefix stale; the next PrefixDir call recomputes it, and the settings cache
// rereads because its stored path no longer matches.
void ReloadPrefix() {
  std::lock_guard lock(g_prefix_mutex);
  g_prefix_ready = false;
}

// Walks from dosdevices/<root> one component at a time through AppendComponent, so
// "C:\WINDOWS\system32" reaches drive_c/Windows/System32 through the c: link by case-insensitive
// matching.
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
  // UNC paths map under a dosdevices/unc folder, created on demand, whose first two components are
  // the server and the share.
  if (parsed->root == "unc") {
    std::error_code ec;
    fs::create_directories(host, ec);
  }
  for (const auto& c : parsed->components) host = AppendComponent(host, c);
  return host;
}

// Picks the drive whose canonical target is the longest prefix of the canonical host path and ends
// on a component boundary. With c: at /p/drive_c, /p/drive_c/Users/x gives "C:\Users\x", while
// /p/drive_cx does not match c:.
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
  // When no drive covers the path, it is shown under Z:, the host root: "/etc/hosts" gives
  // "Z:\etc\hosts" and "/" gives "Z:\".
  if (!best) {
    std::string w = "Z:";
    for (char c : abs.string()) w.push_back(c == '/' ? '\\' : c);
    if (w == "Z:") w += "\\";
    best = w;
  }
  return best;
}

// Unparseable input comes back unchanged. Otherwise the drive is upper-cased and "." and ".." are
// resolved: "c:/a/./b/.." gives "C:\a", and a bare "d:" gives "D:\". UNC output starts with one
// backslash, and the loop adds the second before the server.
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

// Trims the part's leading separators and adds one backslash unless the folder already ends in a
// separator. An empty folder gives the trimmed part alone.
std::string JoinWindowsPath(std::string_view folder, std::string_view part) {
  std::string out(folder);
  while (!part.empty() && (part.front() == '\\' || part.front() == '/')) part.remove_prefix(1);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += part;
  return out;
}

// Fixed for the process at first use, unlike the prefix.
const std::string& UserName() {
  static const std::string name = HostUserName();
  return name;
}

// Gives the folders that EnsurePrefixLayout creates, as Windows paths on C:; a value outside the
// enum gives an empty string.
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

// Non-string scalars are turned into text: true gives "1", 42 gives "42" and 1.5 gives "1.5".
// Arrays, objects and null are logged once and count as absent.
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
  ComplainAboutSetting(key, std::string("is a JSON ") + it->type_name() +
                                ", not a string, number or boolean: its default is used");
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
  // Base 0 accepts decimal, 0x hex and leading-0 octal, so "0x10" is 16 and "010" is 8. Overflow,
  // a value with no digits, or trailing text each fall back to the default and log a complaint.
  long long n = std::strtoll(v->c_str(), &end, 0);
  if (errno != 0 || end == v->c_str() || *end != '\0') {
    ComplainAboutSetting(key, "= \"" + *v + "\" is not an integer: its default " + std::to_string(fallback) +
                                  " is used");
    return fallback;
  }
  return n;
}

long long GetSettingMs(std::string_view key, long long fallback, long long ceiling) {
  auto v = GetSetting(key);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v->c_str(), &end, 0);
  const bool whole = end != v->c_str() && *end == '\0';
  // A positive value too large for long long, such as "99999999999999999999", is taken as the
  // ceiling; a negative one that overflows is rejected.
  if (whole && errno == ERANGE && n > 0) return ceiling;  // beyond any clock: no end
  if (!whole || errno != 0) {
    ComplainAboutSetting(key, "= \"" + *v + "\" is not a number of milliseconds: its default " +
                                  std::to_string(fallback) + " is used");
    return fallback;
  }
  if (n < 0) {
    ComplainAboutSetting(key, "= " + *v + " is negative: its default " + std::to_string(fallback) + " is used");
    return fallback;
  }
  // Valid values are capped: with a ceiling of 60000, "90000" gives 60000.
  return std::min(n, ceiling);
}

// Its own mutex serializes writers, so two callers cannot both read the old file and drop each
// other's key. Values are always stored as JSON strings, so a number set here reads back as its
// text.
bool SetSetting(std::string_view key, std::string_view value) {
  static std::mutex write_mutex;
  std::lock_guard lock(write_mutex);
  std::shared_ptr<const nlohmann::json> current;
  bool damaged = false;
  std::string to_log;
  {
    SettingsCache& cache = Settings();
    std::lock_guard guard(cache.lock);
    current = ReadSettingsLocked(cache);
    damaged = !current && cache.damaged;
    to_log.swap(cache.to_log);
  }
  if (!to_log.empty()) LayerLog(std::move(to_log));
  // A file that is there but not used is kept as it is for someone to mend, not replaced by one
  // setting alone.
  if (damaged) return false;
  // An absent file starts from an empty object; the current file's other keys are kept.
  nlohmann::json j = current ? *current : nlohmann::json::object();
  j[std::string(key)] = std::string(value);
  // The whole object is rewritten, indented by two spaces.
  return WriteHostFileAtomic(PrefixDir() / "settings.json", j.dump(2), FileSync::kNone) == ERROR_SUCCESS;
}

// QUENLIX_SESSION must be a whole decimal number from 0 to 65535; anything else, or no variable,
// gives session 1.
int SessionId() {
  if (const char* s = std::getenv("QUENLIX_SESSION"); s && *s) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end != s && *end == '\0' && v >= 0 && v < 65536) return static_cast<int>(v);
  }
  return 1;
}

namespace {

// Sixteen hex digits of the FNV-1a hash of the prefix path: processes on the same prefix share one
// object folder, and different prefixes get different ones.
std::string ObjectDirOf(const fs::path& prefix) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(Fnv1a64(prefix.string())));
  return "/dev/shm/quenlix-" + std::string(buf);
}

// Namespace folder and file name of an object name.
std::pair<std::string, std::string> ObjectParts(std::string_view object_name) {
  std::string_view name = object_name;
  std::string ns;
  if (name.size() >= 7 && base::EqualsIgnoreAsciiCase(name.substr(0, 7), "Global\\")) {
    ns = "global";
    name.remove_prefix(7);
  } else {
    if (name.size() >= 6 && base::EqualsIgnoreAsciiCase(name.substr(0, 6), "Local\\")) name.remove_prefix(6);
    ns = "local-" + std::to_string(SessionId());
  }
  // Escape everything but a safe set, so that distinct names stay distinct files.
  std::string file;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '{' || c == '}') {
      file.push_back(static_cast<char>(c));
    } else {
      char esc[4];
      // Every other byte becomes %XX, '%' included, so "a b" gives "a%20b" and "a%b" gives
      // "a%25b".
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      file += esc;
    }
  }
  // An empty name, "." and ".." become "%00", "%00." and "%00..", which are ordinary file names.
  if (file.empty() || file == "." || file == "..") file = "%00" + file;
  // Beyond 240 characters, the first 200 are kept and joined by "~" to the hash of the whole
  // escaped name, giving 217 characters.
  if (file.size() > 240) {
    // Keep names inside the file-name limit while staying distinct.
    char h[20];
    std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(Fnv1a64(file)));
    file = file.substr(0, 200) + "~" + h;
  }
  return {std::move(ns), std::move(file)};
}

}  // namespace

// Makes sure the prefix's object folder exists with the shared access. A failure there is not
// reported; only the path is returned.
fs::path ObjectDir() {
  fs::path dir = ObjectDirOf(PrefixDir());
  EnsureSharedFolder(dir.c_str());
  return dir;
}

// Builds the file path and creates its folders, but does not return whether that creation worked.
fs::path ObjectPath(std::string_view object_name) {
  const std::string file = ObjectFilePath(object_name);
  EnsureObjectFolders(file);
  return file;
}

// Only builds the string and creates no object folder; EnsureObjectFolders or CheckObjectFolders
// create it.
std::string ObjectFilePath(std::string_view object_name) {
  auto [ns, file] = ObjectParts(object_name);
  return ObjectDirOf(PrefixDir()) + "/" + ns + "/" + file;
}

bool EnsureObjectFolders(const std::string& object_file) {
  const auto ns_end = object_file.rfind('/');
  if (ns_end == std::string::npos) return false;
  const std::string ns = object_file.substr(0, ns_end);
  const auto dir_end = ns.rfind('/');
  if (dir_end == std::string::npos) return false;
  // A file in place of one of the object folders is damage, not an object (objects live inside the
  // namespace folders): it goes, as a link does.
  auto ensure = [](const std::string& folder) {
    if (EnsureSharedFolder(folder.c_str())) return true;
    struct stat st {};
    // Gives up when the entry is gone (lstat fails) or is a folder that EnsureSharedFolder still
    // rejected. Only a non-folder is removed before one more try.
    if (::lstat(folder.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (::unlink(folder.c_str()) != 0 && errno != ENOENT) return false;
    LayerLog("object folder " + folder + " was no folder: removed");
    return EnsureSharedFolder(folder.c_str());
  };
  return ensure(ns.substr(0, dir_end)) && ensure(ns);
}

// Remembers folders already ensured, so each namespace folder is checked once per process. The
// check runs outside the lock, so two threads may ensure the same folder; EnsureSharedFolder
// accepts an existing folder.
bool CheckObjectFolders(const std::string& object_file) {
  static std::mutex lock;
  static auto* checked = new std::set<std::string>();  // used by objects opened during exit
  const std::string folder = object_file.substr(0, object_file.rfind('/'));
  {
    std::lock_guard guard(lock);
    if (checked->count(folder) != 0) return true;
  }
  if (!EnsureObjectFolders(object_file)) return false;
  std::lock_guard guard(lock);
  checked->insert(folder);
  return true;
}

// True when the path is free for a new object: absent, or a link, folder or special file that was
// removed. A regular file counts as an object and is left in place, giving false; a folder that is
// not empty also gives false.
bool RemoveStrayObjectEntry(const std::string& object_file) {
  struct stat st {};
  if (::lstat(object_file.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return false;
  const char* kind = S_ISLNK(st.st_mode) ? "a link" : S_ISDIR(st.st_mode) ? "a folder" : "a special file";
  // A link itself goes, never what it points to; a folder only when it is empty.
  const int rc = S_ISDIR(st.st_mode) ? ::rmdir(object_file.c_str()) : ::unlink(object_file.c_str());
  if (rc != 0 && errno != ENOENT) return false;
  LayerLog("object file " + object_file + " was " + kind + ", no object: removed");
  return true;
}

// Removes the namespace folder, then the object folder. rmdir only removes empty folders, so
// existing objects are never touched.
void RemoveEmptyObjectFolders(const std::string& object_file) {
  const auto ns_end = object_file.rfind('/');
  if (ns_end == std::string::npos) return;
  const std::string ns = object_file.substr(0, ns_end);
  // Fails harmlessly while other objects remain; an object made at the same moment finds its folder
  // gone and makes it again.
  if (::rmdir(ns.c_str()) != 0) return;
  const auto dir_end = ns.rfind('/');
  // The result is ignored: the object folder stays while another namespace folder still exists in
  // it.
  if (dir_end != std::string::npos) ::rmdir(ns.substr(0, dir_end).c_str());
}

}  // namespace platform
