/*
 * Reads host sources for diagnostics and reports them in Windows terms: PCI display adapters from
 * sysfs and the PCI id list, DMI fields, processor times from /proc/stat, a process's memory map
 * from /proc/<pid>/maps, the systemd journal exported through journalctl, and tail copies of
 * regular files. The sysfs and id-list roots live in globals that the testing setters replace.
 * Each reader copies those paths under g_sources_mutex and then reads without holding it. Errors
 * come back as Windows error numbers, through Win32ErrorFromErrno wherever errno is the cause.
 */
#include "platform/diagnosis_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/process_start.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// An empty path means the default constant below; only the testing setters write these globals.
std::mutex g_sources_mutex;
fs::path g_pci_devices_dir;  // guarded by g_sources_mutex
fs::path g_pci_ids_file;     // guarded by g_sources_mutex
fs::path g_dmi_dir;          // guarded by g_sources_mutex

constexpr const char kDefaultPciDevices[] = "/sys/bus/pci/devices";
constexpr const char kDefaultPciIds[] = "/usr/share/misc/pci.ids";
constexpr const char kDefaultDmiDir[] = "/sys/class/dmi/id";
// journalctl gets a minute; a journal of three days is exported in seconds.
constexpr auto kJournalLimit = std::chrono::minutes(1);

// Returns only the first line, with trailing carriage returns and spaces cut. A missing file gives
// an empty string, which callers treat as absent.
std::string FirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// "0x10de" -> "10DE".
std::string Hex4(const fs::path& path) {
  std::string v = FirstLine(path);
  // Drops a leading "0x" and upper-cases the rest; nothing is padded, so "0x3" stays "3".
  if (v.rfind("0x", 0) == 0) v = v.substr(2);
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

std::string Lower(std::string v) {
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

// Vendor and device names from the PCI id list: "vvvv  Vendor" lines, "\tdddd  Device" lines below.
std::string PciName(const fs::path& ids, const std::string& vendor, const std::string& device) {
  // Example: for vendor "00AB", the line "00ab  Name" sets vendor_name to "Name", the text from
  // column 6. A following "\t1234  Board" matching device "1234" then returns "Name Board". Lines
  // with two tabs are subsystem entries and are skipped. Reaching the next vendor line returns the
  // vendor name alone, and an unknown vendor gives an empty string.
  std::ifstream in(ids);
  const std::string v = Lower(vendor), d = Lower(device);
  std::string vendor_name;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      if (!vendor_name.empty()) break;  // past the vendor's devices
      if (line.size() > 6 && line.compare(0, 4, v) == 0 && line[4] == ' ') vendor_name = line.substr(6);
      if (line.rfind("C ", 0) == 0) break;  // the class list follows the vendors
      continue;
    }
    if (!vendor_name.empty() && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, d) == 0 && line[5] == ' ') {
      return vendor_name + " " + line.substr(7);
    }
  }
  return vendor_name;
}

std::string KernelRelease() {
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.release) : std::string();
}

}  // namespace

void SetPciSourcesForTesting(const fs::path& devices_dir, const fs::path& ids_file) {
  std::lock_guard lock(g_sources_mutex);
  g_pci_devices_dir = devices_dir;
  g_pci_ids_file = ids_file;
}

std::vector<DisplayAdapter> ListDisplayAdapters() {
  fs::path devices, ids;
  {
    std::lock_guard lock(g_sources_mutex);
    // The paths are copied under the lock so a concurrent testing setter cannot change them in the
    // middle of the scan.
    devices = g_pci_devices_dir.empty() ? fs::path(kDefaultPciDevices) : g_pci_devices_dir;
    ids = g_pci_ids_file.empty() ? fs::path(kDefaultPciIds) : g_pci_ids_file;
  }
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
    // PCI class codes starting with 0x03 are display controllers. The paths are sorted afterwards
    // so the adapter order is stable.
    if (FirstLine(it->path() / "class").rfind("0x03", 0) == 0) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<DisplayAdapter> out;
  for (const auto& dev : found) {
    const std::string vendor = Hex4(dev / "vendor"), device = Hex4(dev / "device");
    // A device whose vendor or device id cannot be read is left out.
    if (vendor.empty() || device.empty()) continue;
    DisplayAdapter a;
    // The subsystem part is device then vendor, and the revision keeps its last two digits.
    // Example: vendor 1234, device 5678, subsystem vendor 1234, subsystem device 0001 and revision
    // "0xa1" give "PCI\VEN_1234&DEV_5678&SUBSYS_00011234&REV_A1".
    a.hardware_id = "PCI\\VEN_" + vendor + "&DEV_" + device;
    const std::string sub_vendor = Hex4(dev / "subsystem_vendor"), sub_device = Hex4(dev / "subsystem_device");
    if (!sub_vendor.empty() && !sub_device.empty()) a.hardware_id += "&SUBSYS_" + sub_device + sub_vendor;
    const std::string revision = Hex4(dev / "revision");
    if (!revision.empty()) a.hardware_id += "&REV_" + revision.substr(revision.size() > 2 ? revision.size() - 2 : 0);
    a.description = PciName(ids, vendor, device);
    if (a.description.empty()) a.description = a.hardware_id;
    // Without a driver link, meaning no bound driver, driver_version stays empty; the error_code
    // form reports the failure instead of throwing.
    const fs::path driver = fs::read_symlink(dev / "driver", ec);
    if (!ec && !driver.empty()) {
      const std::string module = driver.filename().string();
      a.driver_version = FirstLine(fs::path("/sys/module") / module / "version");
      if (a.driver_version.empty()) a.driver_version = KernelRelease();  // built with the kernel
    }
    out.push_back(std::move(a));
  }
  return out;
}

void SetDmiDirForTesting(const fs::path& dir) {
  std::lock_guard lock(g_sources_mutex);
  g_dmi_dir = dir;
}

std::optional<std::string> ReadDmiField(std::string_view name) {
  // A name containing a slash or ".." could reach outside the DMI directory, so only a file
  // directly inside it is read.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path dir;
  {
    std::lock_guard lock(g_sources_mutex);
    dir = g_dmi_dir.empty() ? fs::path(kDefaultDmiDir) : g_dmi_dir;
  }
  std::ifstream in(dir / std::string(name));
  // A missing field gives nullopt, while an existing empty file gives an empty string.
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

std::optional<SystemTimes> GetSystemTimes() {
  std::ifstream in("/proc/stat");
  std::string line;
  // Only the aggregate "cpu " line is read, and any missing trailing field counts as zero.
  if (!std::getline(in, line) || line.compare(0, 4, "cpu ") != 0) return std::nullopt;
  std::istringstream fields(line.substr(4));
  unsigned long long v[8] = {};
  for (auto& x : v) {
    if (!(fields >> x)) x = 0;
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // Converts clock ticks to 100-nanosecond units. With hz 100, one tick is 10 ms, so scale is
  // 100000.
  const unsigned long long scale = 10000000ull / static_cast<unsigned long long>(hz);
  // user nice system idle iowait irq softirq steal; a processor waiting for I/O is idle.
  SystemTimes t;
  t.user = (v[0] + v[1]) * scale;
  t.idle = (v[3] + v[4]) * scale;
  // Kernel time includes idle time, so kernel minus idle is the busy kernel part. Irq, softirq and
  // steal all count as kernel time.
  t.kernel = (v[2] + v[5] + v[6] + v[7]) * scale + t.idle;
  return t;
}

std::vector<MemoryRegion> QueryMemoryRegions(uint32_t pid) {
  std::vector<MemoryRegion> out;
  if (pid == 0) return out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  struct Line {
    uint64_t begin, end;
    std::string perms, path;
    bool file;
  };
  // Uses two passes because a file counts as an image if any of its mappings is executable, and
  // that mapping can come after the others; every line is read before any type is set.
  std::vector<Line> lines;
  std::set<std::string> executed;  // files the process maps for execution: its images
  for (std::string text; std::getline(in, text);) {
    std::istringstream f(text);
    std::string range, perms, offset, device, inode, path;
    if (!(f >> range >> perms >> offset >> device >> inode)) continue;
    std::getline(f >> std::ws, path);
    const size_t dash = range.find('-');
    if (dash == std::string::npos || perms.size() < 4) continue;
    Line l{std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16), perms,
           path, inode != "0" && !path.empty() && path[0] == '/'};
    if (l.file && perms[2] == 'x') executed.insert(path);
    lines.push_back(std::move(l));
  }
  for (const Line& l : lines) {
    MemoryRegion r;
    r.base = l.begin;
    r.size = l.end - l.begin;
    const bool read = l.perms[0] == 'r', write = l.perms[1] == 'w', exec = l.perms[2] == 'x';
    const bool priv = l.perms[3] == 'p';
    // A mapping with no access, such as "---p", is reported as reserved with no-access protection;
    // any permission makes it committed.
    r.state = (read || write || exec) ? kMemCommit : kMemReserve;
    // Example: a library's r--p, r-xp and rw-p mappings all become image, because one of them is
    // executable.
    r.type = !l.file ? kMemPrivate : (executed.count(l.path) ? kMemImage : kMemMapped);
    if (!l.file && !priv) r.type = kMemMapped;  // shared anonymous memory
    if (!(read || write || exec)) {
      r.protect = kPageNoAccess;
    } else if (write) {
      // Private file mappings are copy-on-write. So a file's "rw-p" gives write-copy, while "rw-s"
      // or an anonymous "rw-p" gives read-write.
      const bool copy = l.file && priv;
      r.protect = exec ? (copy ? kPageExecuteWriteCopy : kPageExecuteReadWrite) : (copy ? kPageWriteCopy : kPageReadWrite);
    } else {
      r.protect = exec ? (read ? kPageExecuteRead : kPageExecute) : kPageReadOnly;
    }
    out.push_back(r);
  }
  return out;
}

uint32_t ExportEventLog(std::string_view channel, uint64_t max_age_ms, std::string_view target_path) {
  std::vector<std::string> matches;
  // Each channel maps to a set of journal transports. Any other channel name, or a host with
  // neither journal directory, gives channel-not-found.
  if (channel == "Application") {
    matches = {"_TRANSPORT=syslog", "_TRANSPORT=stdout", "_TRANSPORT=journal"};
  } else if (channel == "System") {
    matches = {"_TRANSPORT=kernel", "_TRANSPORT=driver", "_TRANSPORT=audit"};
  } else {
    return kErrorEvtChannelNotFound;
  }
  std::error_code ec;
  if (!fs::exists("/run/systemd/journal", ec) && !fs::exists("/var/log/journal", ec)) return kErrorEvtChannelNotFound;
  const fs::path program = GetSetting("process.journalctl", "/usr/bin/journalctl");
  if (!fs::exists(program, ec)) return kErrorFileNotFound;
  const auto host = ToHostPath(target_path);
  if (!host) return kErrorPathNotFound;
  // O_NOFOLLOW refuses a link in place of the target file, O_TRUNC replaces earlier content, and
  // mode 0600 applies to a newly created file.
  const int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  std::vector<std::string> argv = {"journalctl", "--quiet", "--no-pager", "--output=export",
                                   "--since=-" + std::to_string(max_age_ms / 1000) + "s"};
  argv.insert(argv.end(), matches.begin(), matches.end());
  StartOptions options;
  options.stdout_fd = fd;
  StartResult started = StartHostProgram(program, argv, options);
  ::close(fd);
  // fd has already been closed here, whether or not the start succeeded.
  if (started.error != kErrorSuccess) return started.error;
  // Past kJournalLimit the program is terminated and ERROR_TIMEOUT is returned; an unknown or
  // non-zero exit code gives a general failure.
  if (started.process.Wait(kJournalLimit) != kWaitObject0) {
    started.process.Terminate(1);
    return static_cast<uint32_t>(ERROR_TIMEOUT);
  }
  const auto code = started.process.ExitCode();
  return code && *code == 0 ? kErrorSuccess : kErrorGenFailure;
}

namespace {

// Writes [from, to) of `in` at the end of `out`.
uint32_t CopyRange(int in, int out, off_t from, off_t to) {
  char buffer[64 * 1024];
  while (from < to) {
    // Reads at most one buffer per step. pread leaves the file offset alone, so `from` is the only
    // position used.
    const size_t want = static_cast<size_t>(std::min<off_t>(to - from, static_cast<off_t>(sizeof buffer)));
    const ssize_t n = ::pread(in, buffer, want, from);
    if (n == 0) break;  // the file shrank meanwhile
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32ErrorFromErrno(errno);
    }
    // Loops over short writes until the whole chunk is out; EINTR retries both the read and the
    // write.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Win32ErrorFromErrno(errno);
      }
      done += w;
    }
    from += n;
  }
  return kErrorSuccess;
}

}  // namespace

uint32_t CopyRegularFile(std::string_view source, std::string_view target, uint64_t max_bytes) {
  const auto from = ToHostPath(source);
  const auto to = ToHostPath(target);
  if (!from || !to) return kErrorPathNotFound;
  // O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps a planted FIFO from blocking.
  const int in = ::open(from->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A link (ELOOP) or ENXIO from the open maps to access denied, the same result as a non-regular
  // file below.
  if (in < 0) return errno == ELOOP || errno == ENXIO ? kErrorAccessDenied : Win32ErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return kErrorAccessDenied;
  }
  // O_EXCL refuses an existing target, which is reported as ERROR_FILE_EXISTS rather than
  // overwritten.
  const int out = ::open(to->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err == EEXIST ? static_cast<uint32_t>(ERROR_FILE_EXISTS) : Win32ErrorFromErrno(err);
  }
  // The size as it was when the copy began: what a writer appends meanwhile is not chased.
  const off_t end = st.st_size;
  // Only the last max_bytes are copied. A 10000-byte file with max_bytes 4096 starts at 5904; a
  // file no larger than the limit starts at 0.
  off_t at = static_cast<uint64_t>(end) > max_bytes ? end - static_cast<off_t>(max_bytes) : 0;
  uint32_t result = kErrorSuccess;
  while (at < end && result == kErrorSuccess) {
    // SEEK_DATA and SEEK_HOLE walk the data extents from `at`, and CopyRange appends each one to
    // `out` in turn, so holes are never read.
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      data = at;                  // a file system that cannot tell: all of it is data
    }
    if (data >= end) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    result = CopyRange(in, out, data, hole);
    at = hole;
  }
  ::close(in);
  if (::close(out) != 0 && result == kErrorSuccess) result = Win32ErrorFromErrno(errno);
  // On any failure, including a failed close of the target, the partial target is removed.
  if (result != kErrorSuccess) ::unlink(to->c_str());
  return result;
}

}  // namespace platform
