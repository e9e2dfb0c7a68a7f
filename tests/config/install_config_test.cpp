#include "config/install_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>

#include "fixtures/temp_prefix.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string Md5Hex(const std::string& data, bool upper) {
  unsigned char d[16];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", d[i]);
    out += b;
  }
  return out;
}

// An executable image followed by `block` and a trailer whose fields can be falsified.
std::string Image(const std::string& block, uint16_t magic, uint32_t n, const std::string& md5) {
  std::string out = "\x7f" "ELF program image bytes";
  out += block;
  char t[40] = {};
  t[0] = static_cast<char>(magic & 0xFF);
  t[1] = static_cast<char>(magic >> 8);
  for (int i = 0; i < 4; ++i) t[2 + i] = static_cast<char>(n >> (8 * i));
  std::memcpy(t + 6, md5.data(), std::min<size_t>(md5.size(), 34));
  out.append(t, 40);
  return out;
}

class TrailerTest : public ::testing::Test {
 protected:
  fs::path Write(const std::string& bytes) {
    fs::path p = prefix_.dir() / ("installer" + std::to_string(counter_++) + ".exe");
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fixtures::TempPrefix prefix_;
  int counter_ = 0;
};

TEST_F(TrailerTest, Table) {
  const std::string cfg = R"({"channel_id":123})";
  const std::string with_nuls = cfg + std::string(5, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> json;
    std::string failure;
  } cases[] = {
      {"valid", Image(cfg, 0x0EF4, cfg.size(), Md5Hex(cfg, false)), cfg, ""},
      {"upper-case md5", Image(cfg, 0x0EF4, cfg.size(), Md5Hex(cfg, true)), cfg, ""},
      {"nul bytes inside the block", Image(with_nuls, 0x0EF4, with_nuls.size(), Md5Hex(with_nuls, false)), cfg, ""},
      {"shorter than a trailer", std::string(39, 'x'), std::nullopt, "ReadFile read magic block failed."},
      {"wrong magic", Image(cfg, 0x0EF5, cfg.size(), Md5Hex(cfg, false)), std::nullopt, "compare magic failed."},
      {"length 0", Image(cfg, 0x0EF4, 0, Md5Hex(cfg, false)), std::nullopt, "compare magic failed."},
      {"length beyond the file", Image(cfg, 0x0EF4, 1u << 30, Md5Hex(cfg, false)), std::nullopt,
       "compare magic failed."},
      {"md5 mismatch", Image(cfg, 0x0EF4, cfg.size(), Md5Hex(cfg + "x", false)), std::nullopt,
       "install json md5 mismatch"},
      {"md5 covers only the block", Image(cfg, 0x0EF4, cfg.size() - 1, Md5Hex(cfg, false)), std::nullopt,
       "install json md5 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadInstallConfigTrailer(Write(c.bytes));
    EXPECT_EQ(r.json, c.json);
    EXPECT_EQ(r.failure, c.failure);
  }
  EXPECT_EQ(ReadInstallConfigTrailer(prefix_.dir() / "missing.exe").failure, "GetFileSizeEx failed.");
}

TEST_F(TrailerTest, AppendedConfigurationReadsBack) {
  fs::path exe = Write("\x7f" "ELF image");
  const std::string cfg = R"({"app_id":"com.example.game","display_name":"Spiel – ünïcode"})";
  ASSERT_TRUE(AppendInstallConfigTrailer(exe, cfg));
  auto r = ReadInstallConfigTrailer(exe);
  EXPECT_EQ(r.json, cfg);
  EXPECT_EQ(fs::file_size(exe), 10 + cfg.size() + 40);
  EXPECT_FALSE(AppendInstallConfigTrailer(exe, ""));
}

TEST(InstallConfigJsonTest, DefaultsAndTypeRules) {
  InstallConfig c;
  from_json(json::parse(R"({"ctrl_code": true, "auto_start_market": false, "channel_id": 3000.9,
                           "carousel_image_url": ["a", "b"], "report_info": {"k": 1}, "unknown": 5})"),
            c);
  EXPECT_EQ(c.ctrl_code, 1u);
  EXPECT_EQ(c.auto_start_market, 0u);
  EXPECT_EQ(c.channel_id, 3000u);
  EXPECT_EQ(c.create_desktop_link, 1u);
  EXPECT_EQ(c.pullup_type, 1);
  EXPECT_EQ(c.carousel_image_url, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.report_info, json({{"k", 1}}));

  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"install_mode": null})", "type must be number, but is null"},
      {R"({"app_id": 5})", "type must be string, but is number"},
      {R"({"carousel_image_url": "x"})", "type must be array, but is string"},
      {R"({"carousel_image_url": ["x", 1]})", "type must be string, but is number"},
      {R"({"ctrl_code": "1"})", "type must be number, but is string"},
      {R"({"channel_id": -1.5})", "number out of range"},
      {R"({"install_mode": 1e300})", "number out of range"},
  };
  for (const auto& b : bad) {
    InstallConfig d;
    try {
      from_json(json::parse(b.text), d);
      ADD_FAILURE() << b.text << " was accepted";
    } catch (const json::type_error& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
  InstallConfig untouched;
  from_json(json::array({1, 2}), untouched);
  EXPECT_EQ(untouched.channel_id, 2000u);
}

TEST(InstallConfigJsonTest, SerialisesEngagedMembersSortedAndCompact) {
  InstallConfig c;
  c.display_name = "Ünï";
  c.report_info.reset();
  c.source_trace.reset();
  const std::string text = InstallConfigToJson(c);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find("source_trace"), std::string::npos);
  EXPECT_EQ(text.find("auto_authorize"), std::string::npos);
  EXPECT_NE(text.find("\"display_name\":\"Ünï\""), std::string::npos);
  EXPECT_LT(text.find("\"app_id\""), text.find("\"build_id\""));
  InstallConfig back;
  back.source_trace.reset();
  from_json(json::parse(text), back);
  EXPECT_EQ(InstallConfigToJson(back), text);
}

TEST(InstallConfigJsonTest, MergeRecursesIntoObjects) {
  json target = json::parse(R"({"app_id":"a","report_info":{"x":1,"y":{"z":2}}})");
  MergeJsonObjects(target, json::parse(R"({"app_id":"b","report_info":{"y":{"w":3}},"new":[1]})"));
  EXPECT_EQ(target, json::parse(R"({"app_id":"b","report_info":{"x":1,"y":{"z":2,"w":3}},"new":[1]})"));
  json null_target;
  MergeJsonObjects(null_target, json::parse(R"({"a":1})"));
  EXPECT_EQ(null_target, json::parse(R"({"a":1})"));
  json scalar = 5;
  EXPECT_THROW(MergeJsonObjects(scalar, json::object()), json::type_error);
  json obj = json::object();
  EXPECT_THROW(MergeJsonObjects(obj, json::array()), json::type_error);
}

}  // namespace

namespace {

// A configured installer reads its own trailer: a program is copied, given a configuration with the
// packaging tool's routine, and run.
TEST_F(TrailerTest, AConfiguredProgramReadsItsOwnTrailer) {
  const fs::path original = fs::path(QUENLIX_TEST_BIN_DIR) / "config_reader_child";
  const fs::path copy = prefix_.dir() / "QuenlixInstaller.exe";
  fs::copy_file(original, copy);
  const std::string cfg = R"({"app_id":"com.example.game","channel_id":3001})";
  ASSERT_TRUE(AppendInstallConfigTrailer(copy, cfg));
  fs::permissions(copy, fs::perms::owner_all);
  FILE* p = ::popen(copy.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf, p);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), cfg);

  // The unconfigured program finds no trailer.
  FILE* q = ::popen(original.c_str(), "r");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, q), 0u);
  EXPECT_NE(::pclose(q), 0);
}

}  // namespace
