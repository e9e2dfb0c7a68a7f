// Symbolic links planted at the names the downloader writes (the target, its temporary file, its index
// file): the download's bytes land in the target's own file, and the file a link points at keeps its
// bytes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "slicedl_test_util.h"

namespace {

using namespace slicedl_test;
namespace fs = std::filesystem;

class PlantedLink : public DownloadTest {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quenlix-outside-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    outside_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside_, ec);
  }

  static constexpr int64_t kSize = 4 * kMiB;
  fs::path outside_;  // a folder outside the prefix
};

TEST_F(PlantedLink, NoFileIsWrittenThroughALink) {
  auto data = MakeData(kSize, 21);
  server_.AddFile("/f", data);
  server_.SetValidators("/f", "\"v1\"");
  server_.AddFile("/empty", "");
  struct Case {
    const char* name;
    const char* link_suffix;  // the link is at the target's name followed by this
    const char* path;         // what is downloaded
    bool planted_index;       // a good index names the temporary file (which is the link)
  } cases[] = {
      {"target", "", "/f", false},
      {"tmp", ".slicedl", "/f", false},
      {"index", ".sdlindex", "/f", false},
      {"tmp_named_by_index", ".slicedl", "/f", true},
      {"empty_target", "", "/empty", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Target(std::string(c.name) + ".7z");
    // The file a link points at: as large as the download, so that a resume through it would fit.
    const fs::path victim = outside_ / (std::string(c.name) + ".victim");
    const std::string victim_bytes = *MakeData(kSize, 77);
    WriteFile(victim, victim_bytes);
    fs::create_directories(Host(target).parent_path());
    fs::create_symlink(victim, Host(target + c.link_suffix));
    if (c.planted_index) {
      nlohmann::json j;
      j["content_md5"] = "";
      j["file_size"] = kSize;
      j["redirect_url"] = "";
      j["slices"] = nlohmann::json::array({{{"begin", 0}, {"capacity", kSize / 2}, {"end", kSize - 1}, {"index", 1}}});
      j["target_tmp_file_path"] = target + ".slicedl";
      j["update_time"] = static_cast<int64_t>(time(nullptr));
      j["url"] = server_.Url(c.path);
      j["validator"] = "\"v1\"";
      WriteFile(Host(target + ".sdlindex"), "SLICEDL:SEGMENT-DOWNLOAD(2.0)" + j.dump());
    }

    slicedl::Downloader d;
    Reports r;
    ASSERT_EQ(Wait(Start(d, server_.Url(c.path), target, r)), slicedl::SUCCESSED);
    EXPECT_FALSE(fs::is_symlink(Host(target)));
    EXPECT_TRUE(ReadFile(Host(target)) == (std::string(c.path) == "/f" ? *data : std::string()));
    EXPECT_TRUE(ReadFile(victim) == victim_bytes);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host(target + ".slicedl"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host(target + ".sdlindex"))));
  }
}

}  // namespace
