/*
 * Tests how an icon group and its images, looked up by resource type and id, are written out as
 * one .ico stream. The stream is a six-byte header, one sixteen-byte directory entry per image
 * found, then the image bytes in entry order. FakeModule serves resources from a map through the
 * lookup callback, Release runs the extractor over it, and Le reads the output back. The last test
 * extracts the program's own embedded icon and also writes it to a file in a temporary prefix.
 */
#include "tool/icon_extract.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

namespace {

// Folds `bytes` bytes starting at `at`, from the highest one down, into a little-endian value. For
// example, bytes 0x26 0x04 read as 0x0426 = 1062. Callers assert the string's size first, so every
// offset read lies inside it.
uint32_t Le(const std::string& d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(d[at + static_cast<size_t>(i)]);
  return v;
}

// Appends the lowest byte first, the inverse of Le.
void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Resources of a made-up module: an icon group and its images.
class FakeModule {
 public:
  // width is written as both width and height. size is the byte count the group claims, and
  // image_id names the type-3 resource the entry points to.
  struct Entry {
    uint8_t width;
    uint16_t image_id;
    uint32_t size;
  };
  // The group blob is three 16-bit words (0, 1, count), then fourteen bytes per entry ending in a
  // 2-byte image id. The extracted file replaces that id with a 4-byte offset, which is why its
  // entries lie sixteen bytes apart.
  void AddGroup(int id, const std::vector<Entry>& entries) {
    std::vector<uint8_t> g;
    PutLe(g, 0, 2);
    PutLe(g, 1, 2);
    PutLe(g, static_cast<uint32_t>(entries.size()), 2);
    for (const Entry& e : entries) {
      g.push_back(e.width);
      g.push_back(e.width);
      g.push_back(0);  // colours
      g.push_back(0);  // reserved
      PutLe(g, 1, 2);  // planes
      PutLe(g, 32, 2);
      PutLe(g, e.size, 4);
      PutLe(g, e.image_id, 2);
    }
    resources_[{14, id}] = g;
  }
  void AddImage(int id, uint32_t size) {
    std::vector<uint8_t> data(size);
    // Each byte is id*31 + i truncated to eight bits, so images of different ids carry different
    // bytes and a misplaced copy shows up.
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(id * 31 + i);
    resources_[{3, id}] = data;
  }
  void AddRaw(int type, int id, std::vector<uint8_t> data) { resources_[{type, id}] = std::move(data); }
  IconResourceLookup Lookup() const {
    // The lambda captures this, so the module must outlive the lookup. The span points into the
    // stored vector and stays valid only while that entry is not replaced.
    return [this](int type, int id) -> std::optional<std::span<const uint8_t>> {
      auto it = resources_.find({type, id});
      if (it == resources_.end()) return std::nullopt;
      return std::span<const uint8_t>(it->second);
    };
  }
  std::string Image(int id) const {
    const auto& d = resources_.at({3, id});
    return std::string(d.begin(), d.end());
  }

 private:
  std::map<std::pair<int, int>, std::vector<uint8_t>> resources_;
};

// Runs the extractor once and returns everything it wrote; an empty string means nothing was
// written.
std::string Release(const FakeModule& module) {
  std::ostringstream out(std::ios::binary);
  ReleaseIconResource(out, module.Lookup());
  return out.str();
}

TEST(IconExtractTest, TwoImagesAreLaidOutOneAfterTheOther) {
  FakeModule m;
  m.AddGroup(101, {{16, 1, 1000}, {32, 2, 2000}});
  m.AddImage(1, 1000);
  m.AddImage(2, 2000);
  const std::string ico = Release(m);
  // The header and two entries take 6 + 2 × 16 = 38 bytes, and the images add 1000 + 2000, giving
  // 3038. The first image starts at 38 and the second at 38 + 1000 = 1038.
  ASSERT_EQ(ico.size(), 3038u);
  EXPECT_EQ(Le(ico, 0, 2), 0u);
  EXPECT_EQ(Le(ico, 2, 2), 1u);
  EXPECT_EQ(Le(ico, 4, 2), 2u);
  // Entries at 6 and 22: width, height, bytes, offset.
  EXPECT_EQ(Le(ico, 6, 1), 16u);
  EXPECT_EQ(Le(ico, 6 + 6, 2), 32u);
  EXPECT_EQ(Le(ico, 6 + 8, 4), 1000u);
  EXPECT_EQ(Le(ico, 6 + 12, 4), 38u);
  EXPECT_EQ(Le(ico, 22, 1), 32u);
  EXPECT_EQ(Le(ico, 22 + 8, 4), 2000u);
  EXPECT_EQ(Le(ico, 22 + 12, 4), 1038u);
  EXPECT_EQ(ico.substr(38, 1000), m.Image(1));
  EXPECT_EQ(ico.substr(1038, 2000), m.Image(2));
}

TEST(IconExtractTest, OneImageStartsAfterItsEntry) {
  FakeModule m;
  m.AddGroup(101, {{48, 7, 500}});
  m.AddImage(7, 500);
  const std::string ico = Release(m);
  // With one entry the directory ends, and the image begins, at 6 + 16 = 22.
  ASSERT_EQ(ico.size(), 22u + 500u);
  EXPECT_EQ(Le(ico, 4, 2), 1u);
  EXPECT_EQ(Le(ico, 6 + 12, 4), 22u);
  EXPECT_EQ(ico.substr(22), m.Image(7));
}

// The header counts exactly the entries written: a missing image leaves no hole and no count.
TEST(IconExtractTest, AMissingImageIsLeftOutOfTheCountAndTheDirectory) {
  FakeModule m;
  m.AddGroup(101, {{16, 1, 100}, {32, 2, 200}, {48, 3, 300}});
  m.AddImage(1, 100);
  m.AddImage(3, 300);
  const std::string ico = Release(m);
  // Image 2 is absent, so two entries are written and image 3's entry moves up to the second slot
  // at 22. The images then start at 6 + 32 = 38 and 38 + 100 = 138.
  ASSERT_EQ(ico.size(), 6u + 2 * 16 + 100 + 300);
  EXPECT_EQ(Le(ico, 4, 2), 2u);
  EXPECT_EQ(Le(ico, 6 + 12, 4), 38u);
  EXPECT_EQ(Le(ico, 22, 1), 48u);
  EXPECT_EQ(Le(ico, 22 + 12, 4), 138u);
  EXPECT_EQ(ico.substr(138), m.Image(3));
}

TEST(IconExtractTest, NothingIsWrittenWithoutAUsableGroup) {
  struct Case {
    const char* name;
    FakeModule module;
  };
  std::vector<Case> cases(4);
  cases[0].name = "no group 101";
  cases[0].module.AddGroup(102, {{16, 1, 10}});
  cases[0].module.AddImage(1, 10);
  cases[1].name = "no image of the group";
  cases[1].module.AddGroup(101, {{16, 1, 10}, {32, 2, 10}});
  cases[2].name = "entries beyond the group's end";
  // Bytes 4–5 of this blob claim five entries, but only two bytes follow the header, short of even
  // one fourteen-byte entry.
  cases[2].module.AddRaw(14, 101, {0, 0, 1, 0, 5, 0, 16, 16});
  cases[3].name = "header shorter than six bytes";
  cases[3].module.AddRaw(14, 101, {0, 0, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Release(c.module), "");
  }
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The installer's icon, built into this program from its .ico at build time, comes back byte for byte.
TEST(IconExtractTest, TheEmbeddedInstallerIconIsWrittenBackAsItsIcoFile) {
  // QUENLIX_INSTALLER_ICO is the path of the .ico file, given at build time. The overload without
  // a lookup is expected to rebuild exactly those bytes from the program's own resources.
  const std::string original = ReadFile(QUENLIX_INSTALLER_ICO);
  ASSERT_GT(original.size(), 22u);
  std::ostringstream out(std::ios::binary);
  ReleaseIconResource(out);
  EXPECT_EQ(out.str(), original);

  fixtures::TempPrefix prefix;
  // The target is a Windows-style path in the prefix's temp folder; prefix.Host maps it to the
  // host file that is read back.
  const std::string target = platform::KnownFolderPath(platform::KnownFolder::kTemp) + "\\app.ico";
  ASSERT_TRUE(WriteAppIconFile(target));
  EXPECT_EQ(ReadFile(prefix.Host(target)), original);
  // A folder where the file belongs: no file, no temporary left behind.
  const std::string blocked = platform::KnownFolderPath(platform::KnownFolder::kTemp) + "\\blocked.ico";
  // A directory with a child sits where the file should go, so the write cannot put a file there;
  // it must return false and remove its .tmp sibling.
  std::filesystem::create_directories(prefix.Host(blocked) / "inside");
  EXPECT_FALSE(WriteAppIconFile(blocked));
  EXPECT_FALSE(std::filesystem::exists(prefix.Host(blocked + ".tmp")));
}

}  // namespace
