#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/elevation.h"
#include "platform/prefix.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifndef P_PIDFD
#define P_PIDFD static_cast<idtype_t>(3)
#endif

namespace platform {

struct ProcessAccess {
  static Process Make(pid_t pid, int pidfd, bool child) { return Process(pid, pidfd, child); }
};

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Children whose handles were closed while they still ran. They are reaped once they have ended, at
// the next start or close, so that they do not stay behind as zombies.
std::mutex g_orphans_mutex;
std::vector<int> g_orphans;

bool ReapNow(int pidfd) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
    return errno != EINTR;  // ECHILD and the like: nothing left to reap
  }
  return info.si_pid != 0;
}

void ReapOrphans() {
  std::lock_guard lock(g_orphans_mutex);
  std::erase_if(g_orphans, [](int fd) {
    if (!ReapNow(fd)) return false;
    ::close(fd);
    return true;
  });
}

void AddOrphan(int pidfd) {
  std::lock_guard lock(g_orphans_mutex);
  g_orphans.push_back(pidfd);
}

std::optional<DesktopUser> UserFromPasswd(const passwd& pw) {
  if (pw.pw_uid == 0) return std::nullopt;  // never root
  DesktopUser u;
  u.uid = pw.pw_uid;
  u.gid = pw.pw_gid;
  u.name = pw.pw_name ? pw.pw_name : "";
  u.home = pw.pw_dir ? pw.pw_dir : "/";
  int count = 32;
  std::vector<gid_t> groups(count);
  while (::getgrouplist(u.name.c_str(), u.gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
    groups.resize(count);
  }
  groups.resize(count);
  u.groups = std::move(groups);
  return u;
}

std::optional<DesktopUser> LookUpUser(std::string_view name_or_uid) {
  std::string key(name_or_uid);
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  bool numeric = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    errno = 0;
    unsigned long long v = std::strtoull(key.c_str(), nullptr, 10);
    if (errno != 0 || v > 0xFFFFFFFEull) return std::nullopt;
    ::getpwuid_r(static_cast<uid_t>(v), &pw, buffer.data(), buffer.size(), &result);
  } else {
    ::getpwnam_r(key.c_str(), &pw, buffer.data(), buffer.size(), &result);
  }
  if (!result) return std::nullopt;
  return UserFromPasswd(pw);
}

// The environment of a child that runs as `user`: this process's, with the user's own identity and
// session variables, and the prefix named explicitly so that the child sees the same machine.
std::vector<std::string> UserEnvironment(const DesktopUser& user) {
  const std::string runtime = "/run/user/" + std::to_string(user.uid);
  std::error_code ec;
  const bool has_runtime = fs::is_directory(runtime, ec);
  const bool has_bus = fs::exists(runtime + "/bus", ec);
  auto replaced = [](std::string_view entry) {
    for (std::string_view k : {"HOME=", "USER=", "LOGNAME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=",
                               "QUENLIX_PREFIX=", "MAIL="}) {
      if (entry.substr(0, k.size()) == k) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  env.push_back("HOME=" + user.home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  if (has_runtime) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  if (has_bus) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  env.push_back("QUENLIX_PREFIX=" + PrefixDir().string());
  return env;
}

std::vector<char*> CStrings(std::span<const std::string> items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

uint32_t CheckProgram(const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    if (errno == ENOTDIR) return kErrorPathNotFound;
    return errno == ENOENT ? kErrorFileNotFound : Win32ErrorFromErrno(errno);
  }
  if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) return kErrorAccessDenied;
  return kErrorSuccess;
}

// Starts a child that switches to `user` before it executes the program. posix_spawn cannot change
// the identity of the child, so this path forks; the child makes only system calls until execve and
// reports a failure through a close-on-exec pipe.
// Takes a child just started into a handle; a child that cannot be given one is ended and reaped.
StartResult AdoptChild(pid_t pid) {
  StartResult result;
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    result.error = Win32ErrorFromErrno(e);
    return result;
  }
  result.process = ProcessAccess::Make(pid, pidfd, true);
  return result;
}

StartResult ForkAsUser(const fs::path& program, std::span<const std::string> argv, const std::string& cwd,
                       const StartOptions& options, const DesktopUser& user) {
  StartResult result;
  std::vector<std::string> env = UserEnvironment(user);
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);
  const std::string path = program.string();
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    result.error = Win32ErrorFromErrno(errno);
    if (null_fd >= 0) ::close(null_fd);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Stage 1: the current folder; stage 2: anything else.
    int report_msg[2] = {2, 0};
    if (::dup2(null_fd, 0) < 0 || (options.stdout_fd >= 0 && ::dup2(options.stdout_fd, 1) < 0) ||
        (options.stderr_fd >= 0 && ::dup2(options.stderr_fd, 2) < 0)) {
      report_msg[1] = errno;
    }
    if (!report_msg[1] && ::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0) {
      report_msg[1] = errno;
    }
    if (!report_msg[1] && ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0) report_msg[1] = errno;
    if (!report_msg[1] && ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) report_msg[1] = errno;
    if (!report_msg[1] && !cwd.empty() && ::chdir(cwd.c_str()) != 0) report_msg[0] = 1, report_msg[1] = errno;
    if (!report_msg[1]) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      ::execve(path.c_str(), c_argv.data(), c_env.data());
      report_msg[1] = errno;
    }
    ssize_t unused = ::write(report[1], report_msg, sizeof report_msg);
    (void)unused;
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (pid < 0) {
    ::close(report[0]);
    result.error = Win32ErrorFromErrno(fork_errno);
    return result;
  }
  int report_msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], report_msg, sizeof report_msg);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof report_msg)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    result.error = report_msg[0] == 1 ? kErrorDirectory : Win32ErrorFromErrno(report_msg[1]);
    return result;
  }
  return AdoptChild(pid);
}

StartResult Spawn(const fs::path& program, std::span<const std::string> argv, const std::string& cwd,
                  const StartOptions& options, const DesktopUser* as_user) {
  ReapOrphans();
  StartResult result;
  if (argv.empty()) {
    result.error = kErrorInvalidParameter;
    return result;
  }
  if (uint32_t e = CheckProgram(program); e != kErrorSuccess) {
    result.error = e;
    return result;
  }
  if (as_user) return ForkAsUser(program, argv, cwd, options, *as_user);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> c_argv = CStrings(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // The folder was checked before; a failed chdir shows as ENOENT or ENOTDIR of the folder.
    std::error_code ec;
    if (!cwd.empty() && !fs::is_directory(cwd, ec)) {
      result.error = kErrorDirectory;
    } else {
      result.error = Win32ErrorFromErrno(rc);
    }
    return result;
  }
  return AdoptChild(pid);
}

StartResult Failed(uint32_t error) {
  StartResult r;
  r.error = error;
  return r;
}

// The host folder of a Windows current folder; an error when it is not a folder.
std::optional<std::string> HostDirectory(std::string_view directory, uint32_t* error) {
  if (directory.empty()) return std::string();
  auto host = ToHostPath(directory);
  std::error_code ec;
  if (!host || !fs::is_directory(*host, ec)) {
    *error = kErrorDirectory;
    return std::nullopt;
  }
  return host->string();
}

bool IsUrl(std::string_view s) {
  // scheme ":" with a scheme of at least two characters, so that a drive letter is no scheme
  size_t i = 0;
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' ||
                          s[i] == '.')) {
    ++i;
  }
  return i >= 2 && i < s.size() && s[i] == ':';
}

bool LooksLikeProgram(const fs::path& host) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  std::string ext = host.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe" || ext == ".com" || ext == ".bat" || ext == ".cmd";
}

std::optional<fs::path> FindOpener() {
  if (auto s = GetSetting("process.xdg_open"); s && !s->empty()) {
    std::error_code ec;
    if (fs::is_regular_file(*s, ec) && ::access(s->c_str(), X_OK) == 0) return fs::path(*s);
    return std::nullopt;
  }
  for (const char* p : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"}) {
    if (::access(p, X_OK) == 0) return fs::path(p);
  }
  return std::nullopt;
}

// Hands a document, folder or URL to the desktop's opener; never as root.
StartResult OpenWithDesktop(const std::string& target) {
  auto opener = FindOpener();
  if (!opener) return Failed(kErrorNoAssociation);
  std::optional<DesktopUser> user;
  if (::geteuid() == 0) {
    user = FindDesktopUser();
    if (!user) return Failed(kErrorNoSuchUser);
  }
  const std::vector<std::string> argv{opener->string(), target};
  StartResult r = Spawn(*opener, argv, std::string(), StartOptions{}, user ? &*user : nullptr);
  r.process.Close();  // the desktop's handler owns it now; the opener is reaped when it ends
  return r;
}

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  if (!f || !std::getline(f, line)) return std::nullopt;
  return line;
}

}  // namespace

// ---- Command lines ---------------------------------------------------------------------------------------

std::vector<std::string> CommandLineToArgv(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  const size_t n = s.size();
  size_t i = 0;
  std::string word;
  // The program's word ends at the next quote when it starts with one, else at the next blank.
  if (s[0] == '"') {
    ++i;
    while (i < n && s[i] != '"') word.push_back(s[i++]);
    if (i < n) ++i;
  } else {
    while (i < n && !IsBlank(s[i])) word.push_back(s[i++]);
  }
  out.push_back(std::move(word));
  while (i < n && IsBlank(s[i])) ++i;

  while (i < n) {
    word.clear();
    int quotes = 0;           // odd: inside quotes
    size_t backslashes = 0;   // backslashes just copied
    while (i < n) {
      const char c = s[i];
      if (IsBlank(c) && quotes == 0) break;
      if (c == '\\') {
        word.push_back(c);
        ++backslashes;
        ++i;
        continue;
      }
      if (c == '"') {
        if (backslashes % 2 == 0) {
          word.resize(word.size() - backslashes / 2);
          ++quotes;
        } else {
          word.resize(word.size() - backslashes / 2 - 1);
          word.push_back('"');
        }
        ++i;
        backslashes = 0;
        while (i < n && s[i] == '"') {
          if (++quotes == 3) {
            word.push_back('"');
            quotes = 0;
          }
          ++i;
        }
        if (quotes == 2) quotes = 0;
        continue;
      }
      word.push_back(c);
      backslashes = 0;
      ++i;
    }
    out.push_back(word);
    while (i < n && IsBlank(s[i])) ++i;
  }
  return out;
}

std::string ArgvToCommandLine(std::span<const std::string> argv) {
  std::string out;
  for (size_t k = 0; k < argv.size(); ++k) {
    const std::string& w = argv[k];
    if (k > 0) out.push_back(' ');
    if (k == 0) {
      if (w.empty() || w.find_first_of(" \t") != std::string::npos) {
        out += '"' + w + '"';
      } else {
        out += w;
      }
    } else if (w.empty() || w.find_first_of(" \t\n\v\"") != std::string::npos) {
      out += QuoteCommandLineArg(std::string_view(w));
    } else {
      out += w;
    }
  }
  return out;
}

std::vector<std::string> CurrentProcessArgv() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string GetCommandLine() {
  const auto argv = CurrentProcessArgv();
  return ArgvToCommandLine(argv);
}

// ---- Process handles ---------------------------------------------------------------------------------------

Process::~Process() { Close(); }

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      pidfd_(other.pidfd_),
      child_(other.child_),
      reaped_(other.reaped_),
      terminated_(other.terminated_),
      exit_code_(other.exit_code_) {
  other.pidfd_ = -1;
  other.pid_ = 0;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    child_ = other.child_;
    reaped_ = other.reaped_;
    terminated_ = other.terminated_;
    exit_code_ = other.exit_code_;
    other.pidfd_ = -1;
    other.pid_ = 0;
  }
  return *this;
}

std::optional<Process> Process::Open(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return std::nullopt;
  return Process(static_cast<pid_t>(pid), fd, false);
}

void Process::Close() {
  if (pidfd_ < 0) return;
  if (child_ && !reaped_ && !Reap(false)) {
    AddOrphan(pidfd_);
  } else {
    ::close(pidfd_);
  }
  pidfd_ = -1;
  ReapOrphans();
}

bool Process::Reap(bool block) {
  if (reaped_) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || info.si_pid == 0) return false;
  reaped_ = true;
  if (info.si_code == CLD_EXITED) {
    exit_code_ = static_cast<uint32_t>(info.si_status);
  } else if (terminated_ && info.si_status == SIGKILL) {
    // keep the code given to Terminate
  } else {
    exit_code_ = 128u + static_cast<uint32_t>(info.si_status);
  }
  return true;
}

uint32_t Process::WaitUntil(Clock::time_point deadline) {
  if (pidfd_ < 0) return kWaitFailed;
  if (reaped_) return kWaitObject0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // Round up, so that a wait never ends a little before its deadline.
    const long long ms = std::min<long long>(left.count() + (left.count() > 0 ? 1 : 0), 1 << 30);
    pollfd p{pidfd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(ms));
    if (rc > 0) {
      if (child_) Reap(false);
      return kWaitObject0;
    }
    if (rc < 0 && errno != EINTR) return kWaitFailed;
    if (rc == 0 && Clock::now() >= deadline) return kWaitTimeout;
  }
}

uint32_t Process::Wait(std::chrono::milliseconds timeout) { return WaitUntil(Clock::now() + timeout); }

bool Process::HasEnded() {
  if (pidfd_ < 0) return true;
  if (reaped_) return true;
  return WaitUntil(Clock::now()) == kWaitObject0;
}

std::optional<uint32_t> Process::ExitCode() {
  if (pidfd_ < 0) return std::nullopt;
  if (!HasEnded()) return kStillActive;
  if (child_ && Reap(true)) return exit_code_;
  if (terminated_) return exit_code_;
  return std::nullopt;
}

bool Process::Terminate(uint32_t exit_code) {
  if (pidfd_ < 0) return false;
  if (reaped_) return true;
  if (PidfdSendSignal(pidfd_, SIGKILL) != 0) return errno == ESRCH;
  if (!terminated_) {
    terminated_ = true;
    exit_code_ = exit_code;
  }
  return true;
}

// ---- Starting programs ------------------------------------------------------------------------------------

std::optional<DesktopUser> FindDesktopUser() {
  if (auto s = GetSetting("process.desktop_user"); s && !s->empty()) return LookUpUser(*s);
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    if (const char* v = std::getenv(var); v && *v) {
      if (auto u = LookUpUser(v)) return u;
    }
  }
  std::optional<uid_t> best;
  if (DIR* d = ::opendir("/run/user")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      errno = 0;
      unsigned long v = std::strtoul(e->d_name, &end, 10);
      if (errno || end == e->d_name || *end || v < 1000 || v > 0xFFFFFFFEul) continue;
      if (!best || v < *best) best = static_cast<uid_t>(v);
    }
    ::closedir(d);
  }
  if (best) return LookUpUser(std::to_string(*best));
  return std::nullopt;
}

StartResult StartHostProgram(const fs::path& program, std::span<const std::string> argv,
                             const StartOptions& options) {
  uint32_t error = kErrorSuccess;
  auto cwd = HostDirectory(options.current_directory, &error);
  if (!cwd) return Failed(error);
  std::optional<DesktopUser> user;
  if (options.drop_elevation && ::geteuid() == 0 && IsElevated()) {
    user = FindDesktopUser();
    if (!user) return Failed(kErrorNoSuchUser);
  }
  return Spawn(program, argv, *cwd, options, user ? &*user : nullptr);
}

StartResult StartProgram(std::string_view program, std::string_view command_line, const StartOptions& options) {
  auto host = ToHostPath(program);
  if (!host) return Failed(kErrorFileNotFound);
  std::vector<std::string> argv = CommandLineToArgv(command_line);
  if (argv.empty()) argv.emplace_back(program);
  return StartHostProgram(*host, argv, options);
}

StartResult ShellOpen(std::string_view file, std::string_view parameters, std::string_view directory) {
  if (file.empty()) return Failed(kErrorFileNotFound);
  if (IsUrl(file)) return OpenWithDesktop(std::string(file));
  auto host = ToHostPath(file);
  std::error_code ec;
  if (!host || !fs::exists(*host, ec)) return Failed(kErrorFileNotFound);
  if (LooksLikeProgram(*host)) {
    StartOptions options;
    options.current_directory = std::string(directory);
    std::string line = "\"" + std::string(file) + "\" " + std::string(parameters);
    return StartProgram(file, line, options);
  }
  uint32_t error = kErrorSuccess;
  if (!HostDirectory(directory, &error)) return Failed(error);
  return OpenWithDesktop(host->string());
}

CaptureResult RunAndCapture(std::string_view command_line, std::chrono::milliseconds limit) {
  CaptureResult out;
  const auto deadline = Clock::now() + limit;
  std::vector<std::string> argv = CommandLineToArgv(command_line);
  if (argv.empty() || argv[0].empty()) {
    out.error = kErrorFileNotFound;
    return out;
  }
  auto host = ToHostPath(argv[0]);
  if (!host) {
    out.error = kErrorFileNotFound;
    return out;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.error = Win32ErrorFromErrno(errno);
    return out;
  }
  StartOptions options;
  options.stdout_fd = pipe_fds[1];
  options.stderr_fd = pipe_fds[1];
  StartResult started = StartHostProgram(*host, argv, options);
  ::close(pipe_fds[1]);
  if (started.error != kErrorSuccess) {
    ::close(pipe_fds[0]);
    out.error = started.error;
    return out;
  }
  Process& child = started.process;
  ::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
  char buffer[1023];
  // Appends what is in the pipe now; false at its end.
  auto drain = [&]() {
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        // A chunk counts up to its first zero byte.
        const char* zero = static_cast<const char*>(std::memchr(buffer, 0, static_cast<size_t>(n)));
        out.output.append(buffer, zero ? static_cast<size_t>(zero - buffer) : static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  };
  bool pipe_open = true;
  bool ended = false;
  while (!ended) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    pollfd fds[2] = {{child.pidfd(), POLLIN, 0}, {pipe_open ? pipe_fds[0] : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    const int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc < 0 && errno != EINTR) break;
    if (pipe_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) pipe_open = drain();
    if (fds[0].revents & POLLIN) ended = true;
  }
  if (!ended) {
    child.Terminate(kStillActive);
    out.timed_out = true;
  }
  // Reaped here; a descendant that keeps the pipe open does not hold up the caller.
  child.Wait(std::chrono::seconds(30));
  if (pipe_open) drain();
  ::close(pipe_fds[0]);
  if (!out.timed_out) out.exit_code = child.ExitCode();
  return out;
}

// ---- Processes of the machine ------------------------------------------------------------------------------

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
    if (IEquals(e.exe_name, exe_name)) out.push_back(e.pid);
  }
  return out;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::optional<CpuTimes> GetMachineTimes() {
  auto line = ReadFirstLine("/proc/stat");
  if (!line || line->compare(0, 4, "cpu ") != 0) return std::nullopt;
  std::istringstream in(line->substr(4));
  unsigned long long v[8] = {};
  for (auto& x : v) {
    if (!(in >> x)) x = 0;
  }
  // user nice system idle iowait irq softirq steal
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  const unsigned long long scale = 10000000ull / static_cast<unsigned long long>(hz);
  CpuTimes t;
  t.user = (v[0] + v[1]) * scale;
  t.kernel = (v[2] + v[3] + v[4] + v[5] + v[6] + v[7]) * scale;
  return t;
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
