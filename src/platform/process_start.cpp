#include "platform/process_start.h"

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

#include "base/ascii.h"
#include "platform/command_line_rules.h"
#include "platform/deadline.h"
#include "platform/elevation.h"
#include "platform/prefix.h"
#include "platform/process_internal.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace platform {

namespace {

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

// Room for the strings of one passwd entry. sysconf(_SC_GETPW_R_SIZE_MAX) is only a hint (glibc
// answers 1024, too small for long home folders or GECOS fields); 16 KiB holds any entry seen in
// practice, and a lookup that needs more fails like a missing user.
constexpr size_t kPasswdBufferSize = 16384;

std::optional<DesktopUser> LookUpUser(std::string_view name_or_uid) {
  std::string key(name_or_uid);
  std::vector<char> buffer(kPasswdBufferSize);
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
// Starts a child that switches to `user` before it executes the program. posix_spawn cannot change
// the identity of the child, so this path forks; the child makes only system calls until execve and
// reports a failure through a close-on-exec pipe.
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
  ext = base::ToLowerAscii(ext);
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

constexpr size_t kCaptureReadSize = 1023;
// How long RunAndCapture waits for its child to be gone once it has ended or been killed: the kernel
// delivers SIGKILL at once, so this bound is only reached when the machine is stalled, and it keeps
// the call from blocking for good then.
constexpr std::chrono::seconds kReapLimit{30};

}  // namespace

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
  const auto deadline = DeadlineAfter(limit);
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
  // Output is taken in reads of at most 1023 bytes, as the product reads its pipe into a 1024-byte
  // buffer that keeps room for a terminating zero; each read counts up to its first zero byte.
  char buffer[kCaptureReadSize];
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
  child.Wait(kReapLimit);
  if (pipe_open) drain();
  ::close(pipe_fds[0]);
  if (!out.timed_out) out.exit_code = child.ExitCode();
  return out;
}

}  // namespace platform
