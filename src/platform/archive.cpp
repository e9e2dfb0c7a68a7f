#include "platform/archive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/drives.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/process_start.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A password no archive of ours has: an encrypted archive then fails at once instead of asking.
constexpr const char* kNoPassword = "-p\x01quenlix-no-password\x01";

// The longest link target an archive may hold.
constexpr uint64_t kMaxLinkTargetBytes = 4096;

fs::path ToolPath() { return fs::path(GetSetting("archive.program", "/usr/bin/7zz")); }

// 7zz's switches that make it open the archive only as `format`.
std::vector<std::string> FormatSwitches(ArchiveFormat format) {
  if (format == ArchiveFormat::k7z) return {"-t7z"};
  return {};
}

// The listing's name of a format ("Type = 7z"); empty for any.
std::string_view FormatType(ArchiveFormat format) { return format == ArchiveFormat::k7z ? "7z" : ""; }

struct ToolRun {
  uint32_t start_error = kErrorSuccess;
  std::optional<uint32_t> exit_code;
  bool cancelled = false;
  std::string out;  // standard output, unless a chunk handler takes it
  std::string err;  // standard error
};

// Runs 7zz with `args` (argv without the program). `on_out`, when given, receives standard output
// chunks instead of `out`. A stop request kills the child and reaps it.
ToolRun RunTool(const std::vector<std::string>& args, const std::function<void(std::string_view)>& on_out,
                const std::stop_token& stop, std::string_view current_directory = {}) {
  ToolRun run;
  std::vector<std::string> argv;
  argv.push_back("7zz");
  argv.insert(argv.end(), args.begin(), args.end());
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    run.start_error = Win32ErrorFromErrno(errno);
    return run;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.start_error = Win32ErrorFromErrno(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }
  StartOptions options;
  options.stdout_fd = out_pipe[1];
  options.stderr_fd = err_pipe[1];
  options.current_directory = std::string(current_directory);
  StartResult started = StartHostProgram(ToolPath(), argv, options);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (started.error != kErrorSuccess) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    run.start_error = started.error;
    return run;
  }
  Process& child = started.process;
  int fds_open[2] = {out_pipe[0], err_pipe[0]};
  for (int fd : fds_open) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buffer[16384];
  // Reads what the pipe holds now; false once it has ended.
  auto drain = [&](int fd, bool is_out) {
    for (;;) {
      // A child that writes faster than this reads must not keep a stopped run reading.
      if (stop.stop_requested()) return true;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string_view chunk(buffer, static_cast<size_t>(n));
        if (!is_out) {
          if (run.err.size() < (1u << 16)) run.err.append(chunk);
        } else if (on_out) {
          on_out(chunk);
        } else {
          run.out.append(chunk);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  };
  bool out_open = true;
  bool err_open = true;
  // The child has ended once both pipes are closed and its pidfd is readable.
  for (;;) {
    if (stop.stop_requested()) {
      child.Terminate(kStillActive);
      child.Wait(std::chrono::seconds(10));
      run.cancelled = true;
      break;
    }
    pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0},
                     {(!out_open && !err_open) ? child.pidfd() : -1, POLLIN, 0}};
    const int rc = ::poll(fds, 3, 100);
    if (rc < 0 && errno != EINTR) break;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) out_open = drain(out_pipe[0], true);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) err_open = drain(err_pipe[0], false);
    if (!out_open && !err_open && child.HasEnded()) break;
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // A stop asked for before the answer counts, even when 7zz had just finished.
  if (stop.stop_requested()) run.cancelled = true;
  if (!run.cancelled) {
    child.Wait(std::chrono::seconds(30));
    run.exit_code = child.ExitCode();
  }
  return run;
}

// 7zz's error lines, one per line, for the result's message.
std::string ErrorText(const ToolRun& run) {
  std::string text;
  size_t pos = 0;
  const std::string& err = run.err;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    std::string_view line(err.data() + pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!text.empty()) text += "; ";
      text.append(line);
    }
    pos = end + 1;
  }
  if (text.empty() && run.exit_code) text = "7zz exit code " + std::to_string(*run.exit_code);
  return text;
}

ArchiveResult Fail(ArchiveError error, std::string message) { return ArchiveResult{error, std::move(message)}; }

ArchiveResult StartFailure(const ToolRun& run) {
  return Fail(ArchiveError::kToolMissing, "cannot start 7zz, error " + std::to_string(run.start_error));
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The components of a name, split at '/' and '\' alike; no value when one of them is empty, "." or "..".
std::optional<std::vector<std::string_view>> Components(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = pos;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    std::string_view part = name.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

bool IsAbsoluteName(std::string_view name) {
  if (name.empty()) return false;
  if (IsSeparator(name[0])) return true;
  // "C:" and anything with a drive or stream colon.
  return name.find(':') != std::string_view::npos;
}

// Whether a link target, read from a link in a folder `depth` levels below the top, stays inside the top
// folder when its components are those between the separators `separators`.
bool TargetStaysInside(long depth, std::string_view target, std::string_view separators) {
  size_t pos = 0;
  while (pos <= target.size()) {
    size_t end = target.find_first_of(separators, pos);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(pos, end - pos);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    pos = end + 1;
  }
  return depth >= 0;
}

// Whether the link target `target` of the entry `name` stays inside the folder. The link's own depth is
// counted as the host creates the entry, with folders only at "/": 7zz writes "a\b\up" as one name at
// the top. That is also the smaller depth, so the check is the stricter one should a tool split the name
// at "\" as well. The target must stay inside both when "\" separates nothing (as the host resolves
// it) and when it separates components (as a tool may write it).
bool IsSafeLinkTarget(std::string_view name, std::string_view target) {
  if (target.empty() || IsAbsoluteName(target)) return false;
  if (!Components(name)) return false;
  const long depth = static_cast<long>(std::count(name.begin(), name.end(), '/'));
  return TargetStaysInside(depth, target, "/") && TargetStaysInside(depth, target, "/\\");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A name as the link checks compare names: its components (split at '/' and '\' alike, as the
// entry-name check splits them) joined by "/", ASCII letters lowered.
std::string NormalName(std::string_view name) {
  std::string out;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = pos;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (!out.empty()) out += '/';
    out += Lower(name.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::optional<fs::path> HostOf(std::string_view windows_path) { return ToHostPath(windows_path); }

// The drive letter of a Windows path (C:\... or \\?\C:\...), upper case; none without one.
std::optional<char> DriveLetterOf(std::string_view path) {
  if (path.rfind("\\\\?\\", 0) == 0) path.remove_prefix(4);
  if (path.size() < 2 || path[1] != ':') return std::nullopt;
  const char c = path[0];
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c;
  return std::nullopt;
}

// Free bytes of the host file system that holds `path` (or its nearest existing folder).
std::optional<uint64_t> HostFreeBytes(fs::path path) {
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec)) {
    fs::path parent = path.parent_path();
    if (parent == path) break;
    path = parent;
  }
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Free bytes of the drive a Windows path is on, as the layer's drive facts tell them (the facts the
// rest of the installer sees, settings included); the host's file system only for a path without a
// drive or a drive without that fact.
std::optional<uint64_t> FreeBytes(std::string_view windows_path, const fs::path& host_path) {
  if (auto letter = DriveLetterOf(windows_path)) {
    if (auto facts = GetDriveFacts(*letter); facts && facts->free_bytes) return facts->free_bytes;
  }
  return HostFreeBytes(host_path);
}

// Whether the canonical path `path` is the canonical folder `root` or lies below it.
bool IsWithin(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Every symbolic link below `root` must point inside it, checked twice: by its name and target as
// written (the check made before extracting, now on the names the host created), and by the path the
// host resolves it to, through the other links on its way (a link "x/s" -> ".." and a link "l" ->
// "x/s/../v" each read as inside, yet "l" names a file beside the folder). A file with several names
// must have all of them below `root`: one that shares a file beside the folder is a hard link out of it.
// A stop ends the walk (false).
bool LinksStayInside(const fs::path& root, const std::stop_token& stop) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
  };
  struct FileIdHash {
    size_t operator()(const FileId& id) const { return std::hash<uint64_t>()(id.ino) ^ (id.dev * 31u); }
  };
  std::unordered_map<FileId, std::pair<nlink_t, nlink_t>, FileIdHash> shared;  // file -> names, names seen
  for (auto it = fs::recursive_directory_iterator(real_root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (stop.stop_requested()) return false;
    const auto status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(it->path(), ec);
      if (ec) return false;
      const std::string rel = it->path().lexically_relative(real_root).generic_string();
      if (!IsSafeLinkTarget(rel, target.native())) return false;
      // The link's target from the link's folder, resolved by the host; the part of it that does not
      // exist is taken as written. A link that goes round in a circle has no path: it is refused too.
      const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
      if (ec || !IsWithin(resolved, real_root)) return false;
    } else if (fs::is_regular_file(status)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) return false;
      if (st.st_nlink > 1) {
        auto& [names, seen] = shared[FileId{st.st_dev, st.st_ino}];
        names = st.st_nlink;
        ++seen;
      }
    } else if (!fs::is_directory(status)) {
      return false;  // no devices, sockets or pipes from an archive
    }
  }
  if (ec) return false;
  for (const auto& [id, count] : shared) {
    if (count.second < count.first) return false;
  }
  return true;
}

// Moves everything in `from` into `to`, folders merged, files and links replacing what is there.
bool MoveInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (!fs::is_directory(to, ec)) return false;
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const fs::path dest = to / entry.path().filename();
    const bool src_dir = fs::is_directory(entry.symlink_status(ec));
    const auto dest_status = fs::symlink_status(dest, ec);
    if (src_dir && fs::is_directory(dest_status)) {
      if (!MoveInto(entry.path(), dest)) return false;
      continue;
    }
    if (fs::exists(dest_status)) {
      fs::remove_all(dest, ec);
      if (ec) return false;
    }
    fs::rename(entry.path(), dest, ec);
    if (ec) return false;
  }
  return !ec;
}

std::atomic<unsigned> staging_counter{0};

// Work files of a run carry its process id: staging folders ".<target name>.extract-<pid>-<n>" and new
// archives "<archive name>.tmp-<pid>-<n>.7z". The pid of a name `prefix` + "<pid>-<n>" + `suffix`.
std::optional<pid_t> WorkFileOwner(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string_view rest =
      std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
  long long pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > (1ll << 31)) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  for (char c : rest.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool ProcessIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the work files of `folder` named `prefix` + "<pid>-<n>" + `suffix` that a process left when
// it was killed mid-way: those whose process is gone. Those of a process that still runs (this one
// included) are its own; a symbolic link of such a name is left alone.
void RemoveLeftWorkFiles(const fs::path& folder, const std::string& prefix, const std::string& suffix, bool folders) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto owner = WorkFileOwner(entry.path().filename().string(), prefix, suffix);
    if (!owner || *owner == ::getpid()) continue;
    const auto status = entry.symlink_status(ec);
    if ((folders ? !fs::is_directory(status) : !fs::is_regular_file(status)) || !ProcessIsGone(*owner)) continue;
    left.push_back(entry.path());
  }
  for (const fs::path& path : left) fs::remove_all(path, ec);
}

// Where an extraction stages its files: beside the target, ".<target name>.extract-<pid>-<n>", so that
// the target sees no half-written entries. The result is moved in by renaming, so the staging folder
// must lie on the target's file system: a drive's root (its parent is the prefix's folder of drive
// links, which need not lie on the drive's file system) and a folder on which another file system is
// mounted stage inside themselves, ".extract-<pid>-<n>".
struct StagingPlace {
  fs::path folder;     // the folder that holds the staging folder
  std::string prefix;  // its name up to the "<pid>-<n>"
  std::string name;    // its name
};

bool IsOtherFileSystem(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

StagingPlace StagingPlaceFor(const fs::path& target, const std::vector<ArchiveEntry>& entries) {
  StagingPlace place;
  const fs::path parent = target.parent_path();
  const bool drive_root = !target.has_filename() || parent == target || parent == PrefixDir() / "dosdevices";
  if (drive_root || IsOtherFileSystem(target, parent)) {
    place.folder = target;
    place.prefix = ".extract-";
  } else {
    place.folder = parent;
    place.prefix = "." + target.filename().string() + ".extract-";
  }
  // Inside the target, the staging folder must not be the name of an entry at the archive's top.
  std::unordered_set<std::string> top;
  if (place.folder == target) {
    for (const ArchiveEntry& e : entries) top.insert(Lower(e.name.substr(0, e.name.find_first_of("/\\"))));
  }
  do {
    place.name = place.prefix + std::to_string(::getpid()) + "-" + std::to_string(staging_counter.fetch_add(1));
  } while (top.count(Lower(place.name)) != 0);
  return place;
}

struct LinkTarget {
  size_t entry = 0;    // index in the listing
  std::string target;  // the link's data
};

// Reads the targets of the links named `name` (`indices`: the entries of that name, in the archive's
// order). 7zz picks entries by name and gives the data of every entry of that name one after the
// other; the listing's sizes cut that into the data of each entry, so that each link is checked against
// its own target. Only the links' bytes are kept, and 7zz is stopped as soon as the last link's data is
// in: a large file of the same name after the links is not read, one before them is passed over without
// being kept, and nothing past the listed sizes is read.
ArchiveResult ReadLinkTargets(const fs::path& archive, ArchiveFormat format, const std::string& name,
                              const std::vector<ArchiveEntry>& entries, const std::vector<size_t>& indices,
                              const std::stop_token& caller_stop, std::vector<LinkTarget>& links) {
  struct Span {
    uint64_t begin = 0;
    uint64_t end = 0;
  };
  std::vector<Span> spans;
  uint64_t offset = 0;
  for (size_t index : indices) {
    const ArchiveEntry& e = entries[index];
    if (e.is_dir) continue;  // a folder gives no data
    if (e.is_link) {
      links.push_back(LinkTarget{index, {}});
      spans.push_back(Span{offset, offset + e.size});
    }
    offset += e.size;
  }
  const uint64_t needed = spans.empty() ? 0 : spans.back().end;
  if (needed == 0) return ArchiveResult{};
  std::stop_source enough;
  std::stop_callback forward(caller_stop, [&enough] { enough.request_stop(); });
  uint64_t received = 0;
  auto on_out = [&](std::string_view chunk) {
    if (received >= needed) return;
    const uint64_t chunk_begin = received;
    received += chunk.size();
    for (size_t i = 0; i < spans.size(); ++i) {
      const uint64_t from = std::max(spans[i].begin, chunk_begin);
      const uint64_t to = std::min(spans[i].end, received);
      if (from < to) links[i].target.append(chunk.substr(from - chunk_begin, to - from));
    }
    if (received >= needed) enough.request_stop();
  };
  std::vector<std::string> args = {"e", "-so", "-spd", "-sccUTF-8", "-scsUTF-8", kNoPassword};
  for (std::string& s : FormatSwitches(format)) args.push_back(std::move(s));
  args.insert(args.end(), {"--", archive.string(), name});
  ToolRun run = RunTool(args, on_out, enough.get_token());
  if (run.start_error != kErrorSuccess) return StartFailure(run);
  if (caller_stop.stop_requested()) return Fail(ArchiveError::kCancelled, "cancelled");
  if (received >= needed) return ArchiveResult{};
  if (!run.exit_code || *run.exit_code != 0) return Fail(ArchiveError::kExtractFailed, ErrorText(run));
  return Fail(ArchiveError::kUnsafeEntry, "the data of the entries named " + name + " does not match the listing");
}

}  // namespace

std::optional<std::string> ArchiveToolProblem() {
  const fs::path tool = ToolPath();
  if (::access(tool.c_str(), X_OK) == 0) return std::nullopt;
  return tool.string();
}

bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || IsAbsoluteName(name)) return false;
  return Components(name).has_value();
}

ArchiveResult ListArchive(std::string_view archive, std::vector<ArchiveEntry>& entries, std::stop_token stop,
                          ArchiveFormat format) {
  entries.clear();
  auto host = HostOf(archive);
  if (!host) return Fail(ArchiveError::kBadPath, std::string(archive));
  std::error_code ec;
  if (!fs::is_regular_file(*host, ec)) return Fail(ArchiveError::kNotFound, std::string(archive));
  std::vector<std::string> args = {"l", "-slt", "-sccUTF-8", "-scsUTF-8", kNoPassword};
  for (std::string& s : FormatSwitches(format)) args.push_back(std::move(s));
  args.insert(args.end(), {"--", host->string()});
  ToolRun run = RunTool(args, {}, stop);
  if (run.start_error != kErrorSuccess) return StartFailure(run);
  if (run.cancelled) return Fail(ArchiveError::kCancelled, "cancelled");
  if (!run.exit_code || *run.exit_code != 0) return Fail(ArchiveError::kCannotOpen, ErrorText(run));
  // The archive's own block comes first; the entries follow a line of ten hyphens, one block each.
  const std::string& text = run.out;
  size_t pos = text.find("\n----------\n");
  if (const std::string_view type = FormatType(format); !type.empty()) {
    // The archive's block names its format: the one asked for, not one found inside it.
    const std::string_view head(text.data(), pos == std::string::npos ? text.size() : pos + 1);
    if (head.find("\nType = " + std::string(type) + "\n") == std::string_view::npos) {
      return Fail(ArchiveError::kCannotOpen, "not a " + std::string(type) + " archive");
    }
  }
  if (pos == std::string::npos) return ArchiveResult{};  // no entries
  pos += 12;
  ArchiveEntry current;
  bool has_path = false;
  auto finish = [&]() {
    if (has_path) entries.push_back(current);
    current = ArchiveEntry{};
    has_path = false;
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      finish();
      continue;
    }
    const size_t eq = line.find(" = ");
    if (eq == std::string_view::npos) {
      // A line that is no "key = value" (a name holding a line break, say): the listing cannot be
      // trusted.
      entries.clear();
      return Fail(ArchiveError::kUnsafeEntry, "unreadable listing line");
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 3);
    if (key == "Path") {
      if (has_path) finish();
      current.name = std::string(value);
      has_path = true;
    } else if (key == "Size") {
      uint64_t size = 0;
      for (char c : value) {
        if (c < '0' || c > '9') break;
        size = size * 10 + static_cast<uint64_t>(c - '0');
      }
      current.size = size;
    } else if (key == "Folder") {
      current.is_dir = value == "+";
    } else if (key == "Symbolic Link") {
      // Formats without Unix modes in their attributes (tar among them) name a link's target here.
      if (!value.empty()) current.is_link = true;
    } else if (key == "Hard Link") {
      // The entry whose file a hard link shares (tar: named from the archive's top).
      current.hard_link = std::string(value);
    } else if (key == "Attributes") {
      // "D drwxr-xr-x", "A -rw-r--r--", "A lrwxrwxrwx", or Windows letters alone.
      const size_t blank = value.find(' ');
      const std::string_view letters = value.substr(0, blank);
      if (letters.find('D') != std::string_view::npos) current.is_dir = true;
      if (blank != std::string_view::npos) {
        const std::string_view mode = value.substr(blank + 1);
        if (!mode.empty() && mode[0] == 'd') current.is_dir = true;
        if (!mode.empty() && mode[0] == 'l') current.is_link = true;
      }
    }
  }
  finish();
  return ArchiveResult{};
}

ArchiveResult ExtractArchive(std::string_view archive, std::string_view target_folder,
                             const ExtractOptions& options) {
  auto host_archive = HostOf(archive);
  auto host_target = HostOf(target_folder);
  if (!host_archive || !host_target) return Fail(ArchiveError::kBadPath, std::string(target_folder));
  if (options.stop.stop_requested()) return Fail(ArchiveError::kCancelled, "cancelled");

  // 1. List and check every entry before anything is written.
  std::vector<ArchiveEntry> entries;
  ArchiveResult listed = ListArchive(archive, entries, options.stop, options.format);
  if (!listed.ok()) return listed;
  uint64_t total = 0;
  std::unordered_set<std::string> links;          // normal names of the link entries, hard links too
  std::unordered_set<std::string> symbolic_links;  // those of the symbolic links alone
  for (const ArchiveEntry& e : entries) {
    if (!IsSafeEntryName(e.name)) return Fail(ArchiveError::kUnsafeEntry, "unsafe entry name: " + e.name);
    if (!e.hard_link.empty() && !IsSafeEntryName(e.hard_link)) {
      return Fail(ArchiveError::kUnsafeEntry, "link leaves the folder: " + e.name + " => " + e.hard_link);
    }
    if (e.is_link) symbolic_links.insert(NormalName(e.name));
    if (e.is_link || !e.hard_link.empty()) links.insert(NormalName(e.name));
    if (total + e.size < total) return Fail(ArchiveError::kTooLarge, "sizes overflow");
    total += e.size;
  }
  if (options.stop.stop_requested()) return Fail(ArchiveError::kCancelled, "cancelled");
  // Nothing may be written through a link of the archive: no entry's folder, at any depth, is a link.
  // Nor may a hard link share a file through one: its entry must not be a symbolic link nor lie below
  // a link.
  if (!links.empty()) {
    const auto below_a_link = [&links](const std::string& name) {
      for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        if (links.count(name.substr(0, slash)) != 0) return true;
      }
      return false;
    };
    for (const ArchiveEntry& e : entries) {
      if (below_a_link(NormalName(e.name))) return Fail(ArchiveError::kUnsafeEntry, "entry below a link: " + e.name);
      if (e.hard_link.empty()) continue;
      const std::string shared = NormalName(e.hard_link);
      if (symbolic_links.count(shared) != 0 || below_a_link(shared)) {
        return Fail(ArchiveError::kUnsafeEntry, "hard link through a link: " + e.name + " => " + e.hard_link);
      }
    }
  }
  if (options.max_total_bytes != 0 && total > options.max_total_bytes) {
    return Fail(ArchiveError::kTooLarge, "archive lists " + std::to_string(total) + " bytes, limit " +
                                             std::to_string(options.max_total_bytes));
  }
  if (auto free = FreeBytes(target_folder, *host_target); free && total > *free) {
    return Fail(ArchiveError::kNoSpace,
                "archive lists " + std::to_string(total) + " bytes, " + std::to_string(*free) + " free");
  }
  // Link targets are the links' data: read them before extracting.
  std::unordered_map<std::string, std::vector<size_t>> by_name;  // link names -> entries of that name
  std::vector<std::string> link_names;                            // in order of first appearance
  for (const ArchiveEntry& e : entries) {
    if (!e.is_link) continue;
    if (e.size > kMaxLinkTargetBytes) return Fail(ArchiveError::kUnsafeEntry, "link target too long: " + e.name);
    if (by_name.emplace(e.name, std::vector<size_t>{}).second) link_names.push_back(e.name);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto it = by_name.find(entries[i].name); it != by_name.end()) it->second.push_back(i);
  }
  for (const std::string& name : link_names) {
    std::vector<LinkTarget> targets;
    ArchiveResult read =
        ReadLinkTargets(*host_archive, options.format, name, entries, by_name[name], options.stop, targets);
    if (!read.ok()) return read;
    for (const LinkTarget& link : targets) {
      if (!IsSafeLinkTarget(entries[link.entry].name, link.target)) {
        return Fail(ArchiveError::kUnsafeEntry, "link leaves the folder: " + name + " -> " + link.target);
      }
    }
  }

  // 2. Extract into a staging folder on the target's file system.
  std::error_code ec;
  fs::path target = host_target->lexically_normal();
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  const StagingPlace place = StagingPlaceFor(target, entries);
  fs::create_directories(place.folder, ec);
  RemoveLeftWorkFiles(place.folder, place.prefix, "", true);
  const fs::path staging = place.folder / place.name;
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec)) {
    return Fail(ArchiveError::kIoError, "cannot create " + staging.string() + ": " + ec.message());
  }
  struct StagingGuard {
    fs::path path;
    ~StagingGuard() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } guard{staging};

  int last_percent = -1;
  std::string pending;  // progress text not yet parsed
  auto on_out = [&](std::string_view chunk) {
    if (!options.progress) return;
    pending.append(chunk);
    // Progress is "NN%" between backspaces; the last complete value counts.
    int percent = -1;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (pending[i] != '%') continue;
      size_t j = i;
      int value = 0;
      int scale = 1;
      while (j > 0 && pending[j - 1] >= '0' && pending[j - 1] <= '9' && scale <= 100) {
        --j;
        value += (pending[j] - '0') * scale;
        scale *= 10;
      }
      if (j < i && value <= 100) percent = value;
    }
    const size_t keep = pending.size() > 8 ? pending.size() - 8 : 0;
    pending.erase(0, keep);
    if (percent >= 0 && percent != last_percent) {
      last_percent = percent;
      options.progress(percent);
    }
  };
  std::vector<std::string> args = {"x", "-y", "-aoa", "-bso0", "-bse2", "-bsp1", "-sccUTF-8", "-scsUTF-8", kNoPassword};
  for (std::string& s : FormatSwitches(options.format)) args.push_back(std::move(s));
  args.insert(args.end(), {"-o" + staging.string(), "--", host_archive->string()});
  ToolRun run = RunTool(args, on_out, options.stop);
  if (run.start_error != kErrorSuccess) return StartFailure(run);
  if (run.cancelled) return Fail(ArchiveError::kCancelled, "cancelled");
  if (!run.exit_code || *run.exit_code != 0) return Fail(ArchiveError::kExtractFailed, ErrorText(run));
  if (!LinksStayInside(staging, options.stop)) {
    if (options.stop.stop_requested()) return Fail(ArchiveError::kCancelled, "cancelled");
    return Fail(ArchiveError::kUnsafeEntry, "a link leaves the folder");
  }

  // 3. Move the result into the target.
  if (!MoveInto(staging, target)) return Fail(ArchiveError::kIoError, "cannot move into " + target.string());
  if (options.progress && last_percent != 100) options.progress(100);
  return ArchiveResult{};
}

ArchiveResult CreateArchive(std::string_view archive, std::string_view source_folder,
                            const std::vector<std::string>& items) {
  auto host_archive = HostOf(archive);
  auto host_source = HostOf(source_folder);
  if (!host_archive || !host_source) return Fail(ArchiveError::kBadPath, std::string(archive));
  std::error_code ec;
  if (!fs::is_directory(*host_source, ec)) return Fail(ArchiveError::kNotFound, std::string(source_folder));
  fs::create_directories(host_archive->parent_path(), ec);
  RemoveLeftWorkFiles(host_archive->parent_path(), host_archive->filename().string() + ".tmp-", ".7z", false);
  const fs::path temp = host_archive->string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(staging_counter.fetch_add(1)) + ".7z";
  fs::remove(temp, ec);
  // 7zz runs in the source folder and takes the names relative to it.
  std::vector<std::string> args = {"a", "-t7z", "-y", "-bso0", "-bse2", "-bsp0", "-spd", "-sccUTF-8", "-scsUTF-8",
                                   "-w" + host_archive->parent_path().string(), temp.string(), "--"};
  if (items.empty()) {
    for (const auto& entry : fs::directory_iterator(*host_source, ec)) {
      args.push_back(entry.path().filename().string());
    }
    if (args.back() == "--") {
      return Fail(ArchiveError::kNotFound, "nothing to pack in " + std::string(source_folder));
    }
  } else {
    for (const std::string& item : items) {
      if (!IsSafeEntryName(item)) return Fail(ArchiveError::kUnsafeEntry, "unsafe item: " + item);
      args.push_back(item);
    }
  }
  ToolRun run = RunTool(args, {}, {}, source_folder);
  if (run.start_error != kErrorSuccess) return StartFailure(run);
  if (!run.exit_code || *run.exit_code != 0) {
    fs::remove(temp, ec);
    return Fail(ArchiveError::kExtractFailed, ErrorText(run));
  }
  fs::rename(temp, *host_archive, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Fail(ArchiveError::kIoError, "cannot rename to " + host_archive->string());
  }
  return ArchiveResult{};
}

}  // namespace platform
