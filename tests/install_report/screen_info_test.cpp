// The screen facts read from a real X server: a private Xvfb on a display number it picks itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "install_report/volatile_params.h"
#include "platform/screen.h"

// Xlib last: its macros would clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

class XServer {
 public:
  // Starts Xvfb with one 1920x1080 screen at 144 dpi; false when it cannot be started.
  bool Start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-dpi", "144",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return false;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool HaveXvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

TEST(ScreenInfo, FactsOfARealXDisplay) {
  if (!HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  XServer server;
  ASSERT_TRUE(server.Start());
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", server.display().c_str(), 1);

  auto facts = platform::QueryScreenFacts();
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->width_px, 1920);
  EXPECT_EQ(facts->height_px, 1080);
  EXPECT_EQ(facts->logical_dpi_x, 96);  // the desktop sets no scaling
  EXPECT_EQ(GetScreenResolution(), "1920x1080");
  EXPECT_EQ(GetScreenInch(), "15.3");  // 1920x1080 pixels at 144 per inch

  // The desktop's scaling, as the X resources carry it.
  Display* d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  const std::string resources = "Xft.dpi:\t120\n";
  XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  XSync(d, False);
  XCloseDisplay(d);
  EXPECT_EQ(platform::QueryScreenFacts()->logical_dpi_x, 120);

  ::setenv("DISPLAY", ":9999", 1);  // no such server
  EXPECT_FALSE(platform::QueryScreenFacts().has_value());
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(platform::QueryScreenFacts().has_value());
  EXPECT_EQ(GetScreenInch(), "-1");
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
