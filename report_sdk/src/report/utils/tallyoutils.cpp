#include "report/utils/tallyoutils.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <shared_mutex>
#include <thread>

#include "base/ascii.h"
#include "base/never_destroyed.h"
#include "base/utf.h"
#include "platform/codepage.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "platform/prefix.h"
#include "platform/shm/named_objects.h"
#include "report/tallyo_client.h"
#include "report/utils/log/log.h"

namespace utils {
namespace fs = std::filesystem;

Utf8String& Utf8String::operator=(std::string_view text) {
  if (!base::IsValidUtf8(text)) throw std::invalid_argument("Invalid UTF-8 string\n");
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned c = static_cast<unsigned char>(text[i]);
    i += (c & 0xF8) == 0xF0 ? 4 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xE0) == 0xC0 ? 2 : 1;
    ++count;
  }
  text_.assign(text);
  length_ = count;
  return *this;
}

namespace {

// The system's ANSI code page (platform/codepage.h).
std::string AnsiCodePage() { return std::to_string(platform::AnsiCodePage()); }

// Converts from the ANSI code page into a buffer of twice the text's length plus two bytes (the
// terminating zero included): no value when the result does not fit or the conversion fails.
std::optional<std::string> AnsiToUtf8(const std::string& text) {
  const size_t budget = text.size() * 2 + 2;
  std::string cp = AnsiCodePage();
  std::string out;
  if (cp == "65001") {
    out = base::SanitizeUtf8(text);
  } else {
    iconv_t cd = iconv_open("UTF-8", ("CP" + cp).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    out.assign(budget, '\0');
    char* in_ptr = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* out_ptr = out.data();
    size_t out_left = out.size() - 1;
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
    out.resize(out.size() - 1 - out_left);
  }
  if (out.size() + 1 > budget) return std::nullopt;
  size_t zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  return out;
}

}  // namespace

std::string EnsureUtf8(const std::string& text) {
  if (text.empty() || base::IsValidUtf8(text)) return text;
  auto converted = AnsiToUtf8(text);
  if (converted && !converted->empty() && base::IsValidUtf8(*converted)) return *converted;
  return "Invalid UTF-8 String";
}

void MergeParams(ReportParams& dest, const ReportParams& source, bool repair) {
  // Both maps are in key order: each entry goes in right after the one before, without a search.
  auto hint = dest.begin();
  for (const auto& [k, v] : source) {
    hint = std::next(dest.insert_or_assign(hint, k, repair ? EnsureUtf8(v) : v));
  }
}

void NormalizeSlashes(std::string& path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out.push_back(c);
  }
  path.swap(out);
}

bool CreateDirectories(const std::string& windows_path) {
  std::string p = windows_path;
  NormalizeSlashes(p);
  size_t first = p.find('\\');
  if (first == std::string::npos || first < 2) return false;  // a drive comes first: no UNC path
  return platform::CreateFolders(p) == platform::ERROR_SUCCESS;
}

bool CreateFileDirectory(const std::string& windows_file_path) {
  std::string p = windows_file_path;
  NormalizeSlashes(p);
  size_t last = p.rfind('\\');
  if (last == std::string::npos) return false;
  return CreateDirectories(p.substr(0, last));
}

std::string GetAppDataDir() {
  std::string dir = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  auto host = platform::ToHostPath(dir);
  std::error_code ec;
  if (!host || !fs::is_directory(*host, ec)) CreateDirectories(dir);
  return dir;
}

std::string GetExeFileName() { return platform::ExecutableHostPath().filename().string(); }

namespace {
std::string MakeIniPath(const char* folder) {
  const std::string& key = TallyoClient::config().app_key;
  if (key.empty()) return {};
  std::string dir = platform::JoinWindowsPath(GetAppDataDir(), folder);
  if (dir.size() > 259) dir.resize(259);
  std::string path = dir + (dir.empty() || dir.back() == '\\' ? "" : "\\") + key + ".ini";
  CreateFileDirectory(path);
  return path;
}
}  // namespace

const std::string& GetTallyoIniPath() {
  static const std::string path = MakeIniPath("Halvern\\TallyoConfig");
  return path;
}

const std::string& GetQzIniPath() {
  static const std::string path = MakeIniPath("Halvern\\QzConfig");
  return path;
}

// ---- profile files ----

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// An ini file of the SDK holds a few sections of short values; a file far larger is not read (and is
// then replaced whole by the next write).
constexpr uint64_t kIniFileLimit = 1024 * 1024;

std::vector<std::string> ReadLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::string text;
  std::string why;
  const platform::DWORD read = platform::ReadHostFile(file, &text, kIniFileLimit, &why);
  if (read != platform::ERROR_SUCCESS) {
    if (read != platform::ERROR_FILE_NOT_FOUND && read != platform::ERROR_PATH_NOT_FOUND) {
      TLOG(3) << "ini file not read: " << file.string() << ": " << why;
    }
    return lines;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Section header name, when the line is one.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

std::optional<std::pair<std::string_view, std::string_view>> KeyValueOf(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
}

// The host path of a file in a folder that exists, remembered: the ini files are touched for every
// event, and their folders do not move while the process runs.
std::optional<fs::path> HostFile(const std::string& windows_file) {
  static std::mutex mutex;
  static base::NeverDestroyed<std::map<std::string, fs::path>> known;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known->find(windows_file);
    if (it != known->end()) return it->second;
  }
  auto host = platform::ToHostPath(windows_file);
  std::error_code ec;
  if (host && fs::is_directory(host->parent_path(), ec)) {
    std::lock_guard<std::mutex> lock(mutex);
    known->emplace(windows_file, *host);
  }
  return host;
}

fs::path LockPathOf(const fs::path& host) {
  fs::path p = host;
  p += ".lock";
  return p;
}

}  // namespace

bool LockFileFor(int fd, int operation, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ProfileLock::ProfileLock(const std::string& windows_file) {
  auto host = HostFile(windows_file);
  if (!host) return;
  fd_ = ::open(LockPathOf(*host).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  if (!LockFileFor(fd_, LOCK_EX, kProfileLockWait)) {
    busy_ = errno == EWOULDBLOCK || errno == EINTR;
    TLOG(3) << "ini lock not taken: " << host->string();
    ::close(fd_);
    fd_ = -1;
  }
}

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::string ReadProfileString(const std::string& windows_file, std::string_view section,
                              std::string_view key, std::string_view fallback) {
  auto cut = [](std::string_view v) { return std::string(v.substr(0, 259)); };
  auto host = HostFile(windows_file);
  if (!host) return cut(fallback);
  bool in_section = false;
  for (const auto& line : ReadLines(*host)) {
    if (auto s = SectionOf(line)) {
      in_section = base::EqualsIgnoreAsciiCase(*s, section);
      continue;
    }
    if (!in_section) continue;
    auto kv = KeyValueOf(line);
    if (!kv || !base::EqualsIgnoreAsciiCase(kv->first, key)) continue;
    std::string_view v = kv->second;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return cut(v);
  }
  return cut(fallback);
}

bool WriteProfileStrings(const std::string& windows_file, std::string_view section,
                         const std::vector<std::pair<std::string, std::string>>& values) {
  auto host = HostFile(windows_file);
  if (!host) return false;
  std::vector<std::string> lines = ReadLines(*host);
  for (const auto& [key, value] : values) {
    // Find the section and, inside it, the key.
    size_t sec_begin = lines.size(), sec_end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      auto s = SectionOf(lines[i]);
      if (!s) continue;
      if (sec_begin != lines.size()) {
        sec_end = i;
        break;
      }
      if (base::EqualsIgnoreAsciiCase(*s, section)) sec_begin = i;
    }
    std::string entry = key + "=" + value;
    if (sec_begin == lines.size()) {
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(entry);
      continue;
    }
    bool replaced = false;
    size_t last_entry = sec_begin;
    for (size_t i = sec_begin + 1; i < sec_end; ++i) {
      if (Trim(lines[i]).empty()) continue;
      last_entry = i;
      auto kv = KeyValueOf(lines[i]);
      if (kv && base::EqualsIgnoreAsciiCase(kv->first, key)) {
        lines[i] = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<long>(last_entry + 1), entry);
  }
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return WriteFileAtomically(windows_file, text);
}

bool WriteFileAtomically(const std::string& windows_file, const std::string& text, bool durable) {
  auto host = HostFile(windows_file);
  if (!host) return false;
  const platform::DWORD r =
      platform::WriteHostFileAtomic(*host, text, durable ? platform::FileSync::kData : platform::FileSync::kNone);
  if (r != platform::ERROR_SUCCESS) {
    TLOG(3) << "file write error " << r << ": " << host->string();
    return false;
  }
  return true;
}

// ---- the store ----

IniStore& IniStore::Instance() {
  // used until the last report of the process
  static base::NeverDestroyed<IniStore> store(base::kBuiltBy, [] { return IniStore(); });
  return *store;
}

std::string IniStore::Get(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& fallback) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& sec = cache_[file][section];
  auto it = sec.find(key);
  if (it != sec.end()) return it->second.text;
  std::string value = file.empty() ? fallback.substr(0, 259) : ReadProfileString(file, section, key, fallback);
  sec[key] = Value{value, false};
  return value;
}

void IniStore::Set(const std::string& file, const std::string& section, const std::string& key,
                   const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& v = cache_[file][section][key];
  if (v.text != value) v.dirty = true;
  v.text = value;
}

void IniStore::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [file, sections] : cache_) {
    if (file.empty()) continue;
    for (auto& [section, keys] : sections) {
      std::vector<std::pair<std::string, std::string>> changed;
      for (auto& [key, v] : keys) {
        if (v.dirty) changed.emplace_back(key, v.text);
      }
      if (changed.empty()) continue;
      ProfileLock file_lock(file);
      if (file_lock.locked() && WriteProfileStrings(file, section, changed)) {
        for (auto& [key, v] : keys) v.dirty = false;
      }
    }
  }
}

std::string IniStore::IncrementInFile(const std::string& file, const std::string& section,
                                      const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = cache_[file][section][key];
  long long n = slot.text.empty() ? 0 : std::strtoll(slot.text.c_str(), nullptr, 10);
  if (!file.empty()) {
    // The next value follows the last one any process wrote, which only the file under its lock
    // tells: a value is given out only once it is written there, however long another process holds
    // the lock, so that no value goes out twice. A file that cannot be locked or written at all
    // cannot help: the process counts on from its own last value.
    for (;;) {
      ProfileLock file_lock(file);
      if (file_lock.locked()) {
        const long long stored = std::strtoll(ReadProfileString(file, section, key, "0").c_str(), nullptr, 10);
        if (!slot.dirty || stored > n) n = stored;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", n == LLONG_MAX ? n : n + 1);
        if (WriteProfileStrings(file, section, {{key, buf}})) {
          slot.text = buf;
          slot.dirty = false;
          return slot.text;
        }
        break;
      }
      if (!file_lock.busy()) break;
      TLOG(3) << "counter waits for its file: " << file;
    }
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", n == LLONG_MAX ? n : n + 1);
  slot.text = buf;
  slot.dirty = true;
  return slot.text;
}

namespace {

// The shared state of one counter, in a named object of the platform.
// The file always holds a value at least as large as every value given out, so that a run after
// all users died (killed, power loss) never gives one out again: values up to `reserved` are covered
// by a ceiling written ahead to the file, and a value above it is given out only once a new ceiling
// is written.
struct SharedCounterState {
  int64_t value;     // the last value given out
  int64_t written;   // the file's own value: the last one written by a flush, or found there
  int64_t reserved;  // values up to this one are covered by the file
  int64_t ceiling;   // what the last reservation wrote to the file; 0 once a flush replaced it
};

// How far ahead of the counter a reservation writes the file.
constexpr int64_t kCounterBlock = 1024;

long long ReadCounterFile(const std::string& file, const std::string& section, const std::string& key) {
  return std::strtoll(ReadProfileString(file, section, key, "0").c_str(), nullptr, 10);
}

std::string CounterObjectName(const std::string& file, const std::string& section, const std::string& key) {
  // Names of files, sections and keys compare without case, as the profile functions do.
  std::string id = file + '\n' + section + '\n' + key;
  uint64_t h = 14695981039346656037ULL;  // FNV-1a, 64 bits
  for (unsigned char c : id) {
    h ^= static_cast<unsigned char>(std::tolower(c));
    h *= 1099511628211ULL;
  }
  char name[64];
  std::snprintf(name, sizeof name, "Global\\TallyoCounter_%016llx", static_cast<unsigned long long>(h));
  return name;
}

}  // namespace

struct IniStore::Counter {
  std::string file, section, key;
  platform::SharedObjectFile object;
  SharedCounterState* state = nullptr;
  std::shared_mutex use_mutex;  // shared while the object is used, exclusive to let go of it
  std::mutex flush_mutex;
  int64_t flushed = 0;  // the value this process last brought the file to

  bool Open() {
    // The first process to use the counter takes it from the file; the platform runs the set-up
    // before any other process can open the object.
    auto init = [this](void* view, size_t size) {
      if (size < sizeof(SharedCounterState)) return false;
      ProfileLock lock(file);
      auto* s = static_cast<SharedCounterState*>(view);
      s->value = ReadCounterFile(file, section, key);
      s->written = s->value;
      s->reserved = s->value;  // the first value is reserved before it goes out
      s->ceiling = 0;
      return true;
    };
    if (object.Open(CounterObjectName(file, section, key), sizeof(SharedCounterState),
                    platform::SharedObjectFile::Mode::kCreateOrOpen, init) != platform::SharedObjectFile::Status::kOk ||
        object.size() < sizeof(SharedCounterState)) {
      object.Close();
      return false;
    }
    state = static_cast<SharedCounterState*>(object.data());
    flushed = std::atomic_ref<int64_t>(state->written).load();
    return true;
  }

  // The file's value not counting a reservation of ours: a flush must not go below it (it may have
  // been set higher by hand, or by a process counting in the file itself). Under the file lock.
  int64_t OwnFileValue(long long stored) const {
    const int64_t ceiling = std::atomic_ref<int64_t>(state->ceiling).load();
    return ceiling != 0 && stored == ceiling ? std::atomic_ref<int64_t>(state->written).load() : stored;
  }

  // Writes a new ceiling to the file so that `next` is covered. False when the file could not be
  // locked or written: `next` must not go out then.
  enum class Reserved { kYes, kBusy, kUnusable };
  Reserved Reserve(int64_t next) {
    ProfileLock lock(file);
    if (!lock.locked()) return lock.busy() ? Reserved::kBusy : Reserved::kUnusable;
    std::atomic_ref<int64_t> reserved(state->reserved);
    if (next <= reserved.load()) return Reserved::kYes;  // another thread or process reserved meanwhile
    const long long stored = ReadCounterFile(file, section, key);
    const int64_t own = OwnFileValue(stored);
    const int64_t from = std::max<int64_t>(stored, std::atomic_ref<int64_t>(state->value).load());
    const int64_t ceiling = from > LLONG_MAX - kCounterBlock ? LLONG_MAX : from + kCounterBlock;
    if (!WriteProfileStrings(file, section, {{key, std::to_string(ceiling)}})) return Reserved::kUnusable;
    std::atomic_ref<int64_t>(state->written).store(own);
    std::atomic_ref<int64_t>(state->ceiling).store(ceiling);
    if (reserved.load() < ceiling) reserved.store(ceiling);
    return Reserved::kYes;
  }

  // The next value, once the file covers it. A reservation that another process keeps from being
  // written (it holds the file's lock) is tried again: a value never goes out uncovered then, nor from
  // the file alone, which would repeat values the shared counter gives out. A file that cannot be
  // written at all covers nothing: the value, unique among the running processes, goes out as it is.
  // Null once the process let go of the counter.
  std::optional<std::string> Next() {
    std::shared_lock<std::shared_mutex> use(use_mutex);
    if (state == nullptr) return std::nullopt;
    std::atomic_ref<int64_t> value(state->value);
    int64_t cur = value.load(), next;
    do {
      next = cur == LLONG_MAX ? cur : cur + 1;
    } while (!value.compare_exchange_weak(cur, next));
    while (next > std::atomic_ref<int64_t>(state->reserved).load()) {
      const Reserved r = Reserve(next);
      if (r != Reserved::kBusy) break;
      TLOG(3) << "counter waits for its file: " << file;
    }
    return std::to_string(next);
  }

  // Keeps the reservation at least half a block ahead of the counter, so that the reporting threads
  // seldom write the file themselves. For the transport's run thread.
  void KeepAhead() {
    std::shared_lock<std::shared_mutex> use(use_mutex);
    if (state == nullptr) return;
    const int64_t now = std::atomic_ref<int64_t>(state->value).load();
    const int64_t want = now > LLONG_MAX - kCounterBlock / 2 ? LLONG_MAX : now + kCounterBlock / 2;
    if (want > std::atomic_ref<int64_t>(state->reserved).load()) Reserve(want);  // else tried next pass
  }

  // Brings the file to the last value given out (or keeps its own value where that is larger) and
  // lowers the reservation to it. The order matters: a value given out after `reserved` was lowered
  // is either seen by the second load or finds itself above `reserved` and writes a new ceiling.
  // Under the file lock and the use lock.
  bool WriteBack() {
    ProfileLock lock(file);
    if (!lock.locked()) return false;  // the file keeps its ceiling, which covers every value
    std::atomic_ref<int64_t> value(state->value);
    std::atomic_ref<int64_t> reserved(state->reserved);
    const int64_t seen = value.load();
    reserved.store(seen);
    const int64_t last = value.load();
    const long long stored = ReadCounterFile(file, section, key);
    const int64_t n = std::max<int64_t>(OwnFileValue(stored), last);
    if (n != stored && !WriteProfileStrings(file, section, {{key, std::to_string(n)}})) {
      // The file still holds what it held; values above `seen` go through a reservation again.
      return false;
    }
    std::atomic_ref<int64_t>(state->written).store(n);
    std::atomic_ref<int64_t>(state->ceiling).store(0);
    flushed = last;
    return true;
  }

  void Flush() {
    std::shared_lock<std::shared_mutex> use(use_mutex);
    std::lock_guard<std::mutex> guard(flush_mutex);
    if (state == nullptr) return;
    const int64_t value = std::atomic_ref<int64_t>(state->value).load();
    if (value == flushed && value <= std::atomic_ref<int64_t>(state->written).load() &&
        std::atomic_ref<int64_t>(state->ceiling).load() == 0) {
      return;
    }
    WriteBack();  // tried again at the next flush when it fails
  }

  // Returns the last value given out through the object (none when it was closed already).
  std::optional<int64_t> Close() {
    std::unique_lock<std::shared_mutex> use(use_mutex);
    if (state == nullptr) return std::nullopt;
    WriteBack();
    const int64_t last = std::atomic_ref<int64_t>(state->value).load();
    state = nullptr;
    object.Close();
    return last;
  }
};

std::string IniStore::Increment(const std::string& file, const std::string& section, const std::string& key) {
  if (file.empty()) return IncrementInFile(file, section, key);
  std::shared_ptr<Counter> counter;
  {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    if (!counters_closed_) {
      static std::once_flag at_exit;
      std::call_once(at_exit, [] { std::atexit([] { IniStore::Instance().CloseCounters(); }); });
      auto& slot = counters_[file + '\n' + section + '\n' + key];
      if (!slot) {
        auto made = std::make_shared<Counter>();
        made->file = file;
        made->section = section;
        made->key = key;
        if (made->Open()) slot = std::move(made);
      }
      counter = slot;
    }
  }
  // Without the shared object, or once the process has let go of it: one step on the file.
  if (counter) {
    if (auto next = counter->Next()) return *next;
  }
  return IncrementInFile(file, section, key);
}

std::vector<std::shared_ptr<IniStore::Counter>> IniStore::OpenCounters() {
  std::vector<std::shared_ptr<Counter>> counters;
  std::lock_guard<std::mutex> lock(counters_mutex_);
  for (auto& [id, c] : counters_) {
    if (c) counters.push_back(c);
  }
  return counters;
}

void IniStore::FlushCounters() {
  for (auto& c : OpenCounters()) c->Flush();
}

void IniStore::KeepCountersAhead() {
  for (auto& c : OpenCounters()) c->KeepAhead();
}

void IniStore::CloseCounters() {
  std::map<std::string, std::shared_ptr<Counter>> counters;
  {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    counters_closed_ = true;
    counters.swap(counters_);
  }
  for (auto& [id, c] : counters) {
    if (!c) continue;
    // Counting goes on in the file itself, never below what went out here, also where the file
    // cannot tell.
    if (const auto last = c->Close()) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& slot = cache_[c->file][c->section][c->key];
      if (slot.text.empty() || std::strtoll(slot.text.c_str(), nullptr, 10) < *last) {
        slot = Value{std::to_string(*last), true};
      }
    }
  }
}

std::string NextLogId() { return IniStore::Instance().Increment(GetTallyoIniPath(), GetExeFileName(), "logid"); }

std::string GetSeqTime() { return IniStore::Instance().Get(GetQzIniPath(), "seq_time", "timestamp", "0"); }

}  // namespace utils
