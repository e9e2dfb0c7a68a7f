// One private X server per test program, with GTK opened on it, for tests of windows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/xvfb.h"
#include "ui/render.h"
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

// Draws the shown window into `folder`/`name`.png and compares it loosely with the reference picture of
// that name in `reference_folder`; QUENLIX_UPDATE_REFERENCE=1 writes the reference instead.
inline void CheckPicture(const ui::Window& window, const std::filesystem::path& folder, const std::string& name,
                         const std::string& reference_folder) {
  ui::PumpPending();
  const std::string png = (folder / (name + ".png")).string();
  ASSERT_TRUE(ui::RenderWindowToPng(window, png));
  const std::string reference = reference_folder + "/" + name + ".png";
  if (std::getenv("QUENLIX_UPDATE_REFERENCE")) {
    std::filesystem::copy_file(png, reference, std::filesystem::copy_options::overwrite_existing);
    return;
  }
  auto diff = ui::CompareImages(png, reference);
  ASSERT_TRUE(diff) << "no reference picture of the same size: " << reference;
  EXPECT_LT(diff->mean, 8.0) << name;
  EXPECT_LT(diff->differing, 0.03) << name;
}

}  // namespace ui_test
