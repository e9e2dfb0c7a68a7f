// One private X server per test program, with GTK opened on it, for tests of windows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/xvfb.h"
#include "ui/window.h"

namespace ui_test {

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(server_.Start("1280x1024x24", 96)) << "Xvfb did not start";
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    ASSERT_TRUE(ui::Initialize());
  }

 private:
  fixtures::Xvfb server_;
};

// In a test file: static auto* const env = ui_test::AddDisplay();
inline ::testing::Environment* AddDisplay() { return ::testing::AddGlobalTestEnvironment(new DisplayEnvironment); }

}  // namespace ui_test
