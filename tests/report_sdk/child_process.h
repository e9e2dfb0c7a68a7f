// A child program of the tests with pipes on its standard input and output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testchild {

// Owns the child: one that still runs when its owner goes (a failed assertion returns early) is killed
// and reaped, so no test leaves a process behind.
struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
  int in = -1;   // the child's standard input

  Child() = default;
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      Kill();
      pid = std::exchange(other.pid, -1);
      out = std::exchange(other.out, -1);
      in = std::exchange(other.in, -1);
    }
    return *this;
  }
  ~Child() { Kill(); }

  // Reads one line (without its line feed); empty at the end of the output.
  std::string ReadLine() {
    std::string line;
    char ch;
    while (::read(out, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    return line;
  }
  // Closes the child's standard input (a waiting child goes on), reads the rest of its output and
  // waits for it. Returns the wait status.
  int Finish(std::string* rest = nullptr) {
    if (in >= 0) ::close(in);
    in = -1;
    std::string all;
    char buf[512];
    ssize_t n;
    while (out >= 0 && (n = ::read(out, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    if (out >= 0) ::close(out);
    out = -1;
    int status = 0;
    if (pid > 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
    if (rest) *rest = all;
    return status;
  }
  // Kills the child if it still runs and reaps it.
  void Kill() {
    if (pid > 0) ::kill(pid, SIGKILL);
    if (pid > 0 || in >= 0 || out >= 0) Finish();
  }
};

inline Child Spawn(const std::vector<std::string>& args) {
  int out_fds[2], in_fds[2];
  EXPECT_EQ(::pipe2(out_fds, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(in_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in_fds[0], 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_fds[1]);
  ::close(in_fds[0]);
  c.out = out_fds[0];
  c.in = in_fds[1];
  return c;
}

inline bool ExitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace testchild
