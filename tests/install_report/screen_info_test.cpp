// The screen facts read from a real X server: a private Xvfb on a display number it picks itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixtures/xvfb.h"
#include "install_report/volatile_params.h"
#include "platform/screen.h"

// Xlib last: its macros would clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

TEST(ScreenInfo, FactsOfARealXDisplay) {
  if (!fixtures::HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  fixtures::Xvfb server;
  ASSERT_TRUE(server.Start("1920x1080x24", 144));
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
