// The installer window's pictures from hostile services, through the built program in its window on a
// private X server: an app icon and carousel pictures that stream without end, declare 60000 x 60000
// pixels, or are an HTML page. The window still appears, the process stays small, no partial file is
// left in the prefix, and the skin's pictures stay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/piped_child.h"
#include "fixtures/service_standin.h"
#include "fixtures/temp_prefix.h"
#include "fixtures/test_util.h"
#include "fixtures/xvfb.h"
#include "platform/prefix.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kAppId[] = "com.example.game";
constexpr int kCarouselPictures = 4;
// What a windowed installer may take at its peak, sanitizers included: far below what decoding any
// of these "pictures" takes.
constexpr long kPeakRssBoundKb = 1024 * 1024;

using fixtures::ExitCode;
using fixtures::ReadFile;

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 180s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

std::string Output(const std::vector<std::string>& argv) {
  fixtures::PipedChild child(argv);
  std::string out;
  while (auto line = child.ReadLine(20s)) out += *line + "\n";
  child.Wait(5s);
  return out;
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return Be32(static_cast<uint32_t>(data.size())) + body + Be32(crc);
}

// A valid PNG of 60000 x 60000 RGBA pixels whose first rows (`rows_bytes` of zeros) are in a small
// compressed stream: a decoder that trusts its header sets out to hold 14 GB.
std::string PixelBomb(size_t rows_bytes) {
  constexpr uint32_t kSide = 60000;
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<char> buffer(1 << 16);
  for (size_t fed = 0; fed <= rows_bytes; fed += zeros.size()) {
    const bool last = fed + zeros.size() > rows_bytes;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", Be32(kSide) + Be32(kSide) + std::string("\x08\x06\0\0\0", 5)) +
         Chunk("IDAT", out) + Chunk("IEND", "");
}

// Peak resident memory of a live process, in kB (0 when unknown).
long PeakRssKb(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class InstallerPicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::HaveXvfb()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(xvfb_.Start());
    display_ = std::make_unique<fixtures::ScopedEnv>("DISPLAY", xvfb_.display());
    no_bus_ = std::make_unique<fixtures::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                                    "unix:path=" + (prefix_.dir() / "no-bus").string());
    a11y_ = std::make_unique<fixtures::ScopedEnv>("GTK_A11Y", "none");
    ASSERT_TRUE(platform::SetSetting("report.collector_host", "127.0.0.1"));
    ASSERT_TRUE(platform::SetSetting("report.collector_port", std::to_string(fixtures::ClosedPort())));
    standin_ = std::make_unique<fixtures::ServiceStandin>();
    fs::create_directories(work_);
  }
  void TearDown() override {
    standin_.reset();
    a11y_.reset();
    no_bus_.reset();
    display_.reset();
  }

  // The installer with a configuration that names four carousel pictures at `url`.
  std::string Configured(const std::string& url) {
    // Legacy mode: the installing card with its carousel shows at once.
    json config = {{"channel_id", 2000}, {"install_mode", 1}, {"pullup_type", 0},
                   {"carousel_image_url", json::array()}};
    for (int i = 0; i < kCarouselPictures; ++i) config["carousel_image_url"].push_back(url);
    const fs::path config_file = work_ / "config.json";
    std::ofstream(config_file) << config.dump();
    const fs::path out = work_ / "QuenlixInstaller.exe";
    fixtures::PipedChild append({APPEND_CONFIG_EXE, INSTALLER_EXE, out.string(), config_file.string()});
    EXPECT_EQ(ExitCode(append.Wait(60s)), 0);
    return out.string();
  }
  std::string Log() const {
    for (const auto& entry : fs::recursive_directory_iterator(prefix_.dir() / "drive_c")) {
      if (entry.path().filename() == "quenlix_install.log") return ReadFile(entry.path());
    }
    return {};
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  std::string VisibleWindow(pid_t pid) const {
    std::string out = Output({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    return out.substr(0, out.find('\n'));
  }

  // Every regular file below the prefix's temporary folders: the fetched pictures and their
  // temporary names.
  std::vector<std::string> PictureFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(prefix_.dir() / "drive_c")) {
      const std::string path = entry.path().string();
      if (entry.is_regular_file() &&
          (path.find("install-resources") != std::string::npos || path.find(".~") != std::string::npos)) {
        files.push_back(path);
      }
    }
    return files;
  }

  fixtures::TempPrefix prefix_;
  fs::path work_ = prefix_.dir() / "work";
  fixtures::Xvfb xvfb_;
  std::unique_ptr<fixtures::ScopedEnv> display_, no_bus_, a11y_;
  std::unique_ptr<fixtures::ServiceStandin> standin_;
};

// What the services answer for the icon and for every carousel picture.
struct Hostile {
  const char* name;
  std::string (*file)();  // served at /files/p/picture.png; null: the script answers without end
};

class HostilePictureTest : public InstallerPicturesTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostilePictureTest, TheWindowComesOnTimeStaysSmallAndKeepsItsOwnPictures) {
  const Hostile& c = GetParam();
  const std::string url = standin_->BaseUrl() + "/files/p/picture.png";
  json files = json::array();
  if (c.file) {
    standin_->AddFile("p/picture.png", c.file());
  } else {
    // Each download, and its fallback, gets a stream without end.
    for (int i = 0; i < 2 * (kCarouselPictures + 1); ++i) files.push_back({{"endless", true}});
  }
  // The component list never comes: the run stays on its installing card, with its carousel.
  standin_->Configure({{"apps", {{kAppId, {{"app_name", "Game"}, {"downloader_icon", url}}}}}},
                      {{"client_update", json::array({{{"stall_ms", -1}}, {{"stall_ms", -1}}})}, {"files", files}});
  fixtures::PipedChild run({Configured(url), "--disable-self-update", "1", "--from-source",
                            json{{"app_id", kAppId}}.dump()});

  // The window appears whatever the pictures do (a bound against a hang).
  ASSERT_TRUE(WaitUntil([&] { return !VisibleWindow(run.pid()).empty(); })) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Logged("FetchAppDetail get icon failed."); })) << Log();
  // The installing card with its carousel, at once (legacy mode).
  ASSERT_TRUE(WaitUntil([&] { return Logged("NotifyStart"); })) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Logged("carousel images fetched 0 of 4"); })) << Log();

  // The process is alive and small, and has kept no picture nor any part of one.
  EXPECT_FALSE(run.Wait(0ms).has_value());
  const long peak_kb = PeakRssKb(run.pid());
  RecordProperty("peak_rss_kb", std::to_string(peak_kb));
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, kPeakRssBoundKb);
  std::vector<std::string> left = PictureFiles();
  EXPECT_TRUE(left.empty()) << left.front();

  run.Kill(SIGTERM);
  EXPECT_EQ(ExitCode(run.Wait(60s)), 102) << Log();
  left = PictureFiles();
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_GE(standin_->Requests("/files/p/picture.png").size(), 1u + kCarouselPictures);
}

INSTANTIATE_TEST_SUITE_P(
    Services, HostilePictureTest,
    ::testing::Values(Hostile{"EndlessStream", nullptr},
                      Hostile{"PixelBomb", [] { return PixelBomb(size_t{256} << 20); }},
                      Hostile{"HtmlPage",
                              [] {
                                return std::string(
                                    "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Sign in</body></html>");
                              }}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

}  // namespace
