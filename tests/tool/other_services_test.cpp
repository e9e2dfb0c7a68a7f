// The downloader-policy, app-detail and recall clients against the stand-in of the maker's services.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include "common/hash_util.h"
#include "download/curl_setup.h"
#include "platform/prefix.h"
#include "service_test_support.h"
#include "tool/app_detail.h"
#include "tool/downloader_policy.h"
#include "tool/local_db.h"
#include "tool/pmo_recall.h"

namespace {

using nlohmann::json;
using service_test::ServiceTest;

const std::string kInstaller = "newer installer bytes";

// ---- downloader policy and the newer installer --------------------------------------------------------

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

json With(json j, const char* key, json value) {
  j[key] = std::move(value);
  return j;
}

TEST_F(ServiceTest, PolicyIsReadStrictly) {
  standin_->AddFile("installer/QuenlixInstaller.exe", kInstaller);
  GetGConfig().install_json_copy = R"({"channel_id":2000})";
  auto policy = GetInstallerUpdateInfo();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->md5, Lower(Md5OfBuffer(kInstaller)));
  EXPECT_EQ(policy->download_url, standin_->BaseUrl() + "/files/installer/QuenlixInstaller.exe");
  const auto requests = standin_->WaitForRequests("/pc_pmo/pcpmo_get_downloader_policy", 1);
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["enableNewPolicy"], true);
  EXPECT_EQ(body["report_data"], R"({"channel_id":2000})");
  EXPECT_TRUE(body["version"].is_string());
  EXPECT_EQ(body["env_info"].size(), 30u);

  const json data = {{"need_update", 1}, {"policy_id", 2.9}, {"supply_id", 3}, {"download_url", "u"}, {"md5", "m"}};
  struct Case {
    const char* what;
    json reply;
    bool present;
  };
  const Case cases[] = {
      {"floating id truncated", {{"msg", "SUCCESS"}, {"data", data}}, true},
      {"lower-case msg", {{"msg", "success"}, {"data", data}}, false},
      {"msg missing", {{"data", data}}, false},
      {"boolean need_update", {{"msg", "SUCCESS"}, {"data", With(data, "need_update", true)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standin_->Configure(json::object(), {{"downloader_policy", {{{"json", c.reply}}}}});
    auto p = GetInstallerUpdateInfo();
    EXPECT_EQ(p.has_value(), c.present);
    if (p) {
      EXPECT_EQ(p->policy_id, 2);
    }
  }
  json no_md5 = data;
  no_md5.erase("md5");
  standin_->Configure(json::object(), {{"downloader_policy", {{{"json", {{"msg", "SUCCESS"}, {"data", no_md5}}}}}}});
  EXPECT_FALSE(GetInstallerUpdateInfo());
}

TEST_F(ServiceTest, NewerInstallerIsVerifiedAndReused) {
  standin_->AddFile("installer/QuenlixInstaller.exe", kInstaller);
  const std::string url = standin_->BaseUrl() + "/files/installer/QuenlixInstaller.exe";
  // Announced in lower case; the file's digest is computed in upper case.
  const std::string md5 = Lower(Md5OfBuffer(kInstaller));
  const std::string files = "/files/installer/QuenlixInstaller.exe";

  auto path = GetLatestInstaller(url, md5);
  ASSERT_TRUE(path);
  EXPECT_NE(path->find("install_update\\" + md5 + "\\QuenlixInstaller.exe"), std::string::npos);
  EXPECT_EQ(Md5OfFile(*path), Md5OfBuffer(kInstaller));
  EXPECT_EQ(standin_->WaitForRequests(files, 1).size(), 1u);

  // The verified copy serves again.
  EXPECT_TRUE(GetLatestInstaller(url, md5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(standin_->Requests(files).size(), 1u);

  // A different MD5: a new folder, a download, and no path when the file does not match.
  EXPECT_FALSE(GetLatestInstaller(url, std::string(32, 'b')));
  EXPECT_EQ(standin_->WaitForRequests(files, 2).size(), 2u);

  // An MD5 that is no digest never becomes a folder name and asks nothing.
  EXPECT_FALSE(GetLatestInstaller(url, "..\\..\\..\\evil"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(standin_->Requests(files).size(), 2u);
}

TEST_F(ServiceTest, NewerInstallerFallsBackToWinHttpAndStopsOnAStalledServer) {
  standin_->AddFile("installer/QuenlixInstaller.exe", kInstaller);
  const std::string url = standin_->BaseUrl() + "/files/installer/QuenlixInstaller.exe";
  const std::string md5 = Md5OfBuffer(kInstaller);
  standin_->Configure(json::object(), {{"files", {{{"status", 404}}}}});
  EXPECT_TRUE(GetLatestInstaller(url, md5));

  const std::string other = "another build";
  standin_->AddFile("installer/other.exe", other);
  standin_->Configure(json::object(), {{"files", {{{"stall_ms", -1}}, {{"stall_ms", -1}}, {{"stall_ms", -1}}, {{"stall_ms", -1}}}}});
  std::atomic<bool> stop{false};
  download::ScopedRequestStop scope(&stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  EXPECT_FALSE(GetLatestInstaller(standin_->BaseUrl() + "/files/installer/other.exe", Md5OfBuffer(other)));
  stopper.join();
}

// ---- app details -------------------------------------------------------------------------------------

json App(const std::string& name, json extra = json::object()) {
  json a = {{"app_name", name}, {"game_type", 2}, {"disk_space_required", 5368709120ull}};
  a.merge_patch(extra);
  return a;
}

TEST_F(ServiceTest, AppDetailFromMemoryFromTheReplyAndFromTheStoredRow) {
  ClearAppDetailCacheForTesting();
  const std::string path = "/pc_pmo_client/pcpmo_get_app_detail";
  standin_->Configure({{"apps", {{"com.example.game", App("Game")}}}});
  auto detail = GetAppDetail("com.example.game");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->app_name, "Game");
  EXPECT_EQ(detail->game_type, 2);
  EXPECT_FALSE(detail->developer);
  EXPECT_TRUE(GetAppDetail("com.example.game"));  // from memory: no second request
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(standin_->Requests(path).size(), 1u);

  // Stored without "developer" and read back without it.
  config_table::ConfigTable table(LocalDbPath("Configs.db"));
  auto row = table.Get(AppDetailRowKey("com.example.game"));
  ASSERT_TRUE(row);
  EXPECT_EQ(json::parse(row->value).count("developer"), 0u);

  // A reply without the app, and one whose game_type is text: the stored row answers.
  ClearAppDetailCacheForTesting();
  standin_->Configure({{"apps", json::object()}});
  EXPECT_EQ(GetAppDetail("com.example.game"), detail);
  ClearAppDetailCacheForTesting();
  standin_->Configure(json::object(), {{"app_detail", {{{"json", {{"code", 0}, {"data", {{"apps", {{"com.example.game", {{"game_type", "2"}}}}}}}}}}}}});
  EXPECT_EQ(GetAppDetail("com.example.game"), detail);
  // The service failing: nothing, although a row is stored.
  standin_->Configure(json::object(), {{"app_detail", {{{"status", 500}}}}});
  EXPECT_FALSE(GetAppDetail("com.example.game"));
  // A package name that is no plain name asks nothing.
  EXPECT_FALSE(GetAppDetail("../x"));
}

// The stored row lies in the user's own folder. An elevated run whose database another user can change
// takes nothing from it (not the name, not the icon address it would fetch as root) and stores nothing
// there: the service alone answers.
TEST_F(ServiceTest, AnElevatedRunUsesNoAppDetailRowOtherUsersCanChange) {
  ClearAppDetailCacheForTesting();
  const std::string package = "com.example.game";
  const std::string db = LocalDbPath("Configs.db");
  const AppDetail planted{package, "Planted", "i", "https://planted.example/icon.png", 9, std::nullopt};
  ASSERT_TRUE(platform::SetSetting("process.elevated", "0"));
  {
    config_table::ConfigTable table(db);
    ASSERT_TRUE(table.Replace({AppDetailRowKey(package), json(planted).dump(), false, ""}));
  }
  std::filesystem::permissions(prefix_.Host(db), std::filesystem::perms(0666));

  ASSERT_TRUE(platform::SetSetting("process.elevated", "1"));
  standin_->Configure({{"apps", json::object()}});
  EXPECT_FALSE(GetAppDetail(package));  // the reply lacks the app; the planted row does not answer
  standin_->Configure({{"apps", {{package, App("Game")}}}});
  const auto fresh = GetAppDetail(package);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->app_name, "Game");

  // The row is as the user left it; the user's own run still reads it.
  ClearAppDetailCacheForTesting();
  ASSERT_TRUE(platform::SetSetting("process.elevated", "0"));
  standin_->Configure({{"apps", json::object()}});
  EXPECT_EQ(GetAppDetail(package), planted);
}

TEST_F(ServiceTest, AppInfoFeedsTheDiskFigureAndFallsBackAfterItsTimeOut) {
  standin_->Configure({{"apps", {{"com.example.game", App("Game", {{"disk_space_required", 123456789}})}}}});
  auto info = RequestAppInfo("com.example.game");
  ASSERT_TRUE(info);
  EXPECT_EQ(GetDiskSpaceRequired(*info), 123456789u);

  // Start-up takes its figure from the service.
  UseAppDetailServiceForStartup();
  GConfig& config = GetGConfig();
  config.install_config.app_id = "com.example.game";
  config.app_info_json.clear();
  config.UpdateDiskInfo();
  EXPECT_EQ(config.disk_space_required, 123456789u);
  config.install_config.app_id = "";
  config.app_info_json.clear();

  // A libcurl attempt that gets no answer ends after its 2 s and WinHTTP asks again.
  standin_->ClearRequests();
  standin_->Configure({{"apps", {{"com.example.game", App("Game")}}}}, {{"app_detail", {{{"stall_ms", 60000}}}}});
  EXPECT_TRUE(RequestAppInfo("com.example.game"));
  EXPECT_EQ(standin_->WaitForRequests("/pc_pmo_client/pcpmo_get_app_detail", 1).size(), 1u);

  // Code 0 without "data".
  standin_->Configure(json::object(), {{"app_detail", {{{"json", {{"code", 0}}}}}}});
  EXPECT_FALSE(RequestAppInfo("com.example.game"));
}

// ---- recall ------------------------------------------------------------------------------------------

TEST_F(ServiceTest, RecallSendsItsExactBodyAndHeaders) {
  const auto group = FetchHubloGroupCfg("");
  EXPECT_EQ(group.number, "987654321");
  EXPECT_EQ(group.link, "https://hublo.example.invalid/join?g=987654321");
  FetchHubloGroupCfg("install_fail");
  const auto requests = standin_->WaitForRequests("/pcpmoopen/pcpmo_recall", 2);
  ASSERT_EQ(requests.size(), 2u);
  const json& headers = requests[0]["headers"];
  EXPECT_EQ(headers.value("content-type", ""), "application/json");
  EXPECT_EQ(headers.value("ziv-access-businessid", ""), "pmopcclient");
  const std::string text = requests[0]["body"];
  const json body = json::parse(text);
  EXPECT_EQ(body.dump(), text);  // compact, members sorted at every level
  EXPECT_EQ(body["condition"]["bid"], "pmopcclient");
  EXPECT_EQ(body["condition"]["listS"], (json{{"error_code", {{"repStr", {"0"}}}}, {"scene", {{"repStr", {"unkown"}}}}}));
  EXPECT_EQ(body["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
  EXPECT_EQ(body["reqHead"]["expSceneIds"], "92403");
  EXPECT_EQ(body["reqHead"]["userInfo"]["guid"].get<std::string>().size(), 32u);
  const json second = json::parse(requests[1]["body"].get<std::string>());
  EXPECT_EQ(second["condition"]["listS"]["scene"]["repStr"][0], "install_fail");
  EXPECT_NE(second["reqHead"]["requestId"], body["reqHead"]["requestId"]);
  EXPECT_EQ(body["reqHead"]["requestId"].get<std::string>().size(), 36u);
}

TEST_F(ServiceTest, SupportGroupReplyTable) {
  const SupportGroupInfo defaults = DefaultSupportGroupInfo();
  EXPECT_EQ(defaults.link.rfind("https://", 0), 0u);
  auto item = [](json entry) {
    return json{{"queue", {{{"items", {{{"fieldS", {{"content", json::array({entry}).dump()}}}}}}}}}};
  };
  json bad_content = item(json::object());
  bad_content["queue"][0]["items"][0]["fieldS"]["content"] = "[{";
  struct Case {
    const char* what;
    json reply;
    std::string number;  // empty: the default
    std::string link;    // empty: the default
  };
  const Case cases[] = {
      {"number and link", item({{"hublo_number", 123}, {"hublo_group_link", "https://g.invalid/1"}}), "123", "https://g.invalid/1"},
      {"number without link", item({{"hublo_number", 123}}), "123", ""},
      {"link in the clear refused", item({{"hublo_number", 123}, {"hublo_group_link", "http://g.invalid/1"}}), "123", ""},
      {"number as text", item({{"hublo_number", "123"}, {"hublo_group_link", "https://g.invalid/1"}}), "", ""},
      {"negative number", item({{"hublo_number", -1}}), "", ""},
      {"no queue", json::object(), "", ""},
      {"queue as object", {{"queue", json::object()}}, "", ""},
      {"content not JSON", bad_content, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standin_->Configure(json::object(), {{"recall", {{{"json", c.reply}}}}});
    const auto got = FetchHubloGroupCfg("s");
    EXPECT_EQ(got.number, c.number.empty() ? defaults.number : c.number);
    EXPECT_EQ(got.link, c.link.empty() ? defaults.link : c.link);
  }
  // FetchPmoRecall: a reply without "queue" gives null, an unreachable service nothing.
  standin_->Configure(json::object(), {{"recall", {{{"json", json::object()}}, {{"status", 503}}}}});
  auto value = FetchPmoRecall("c", "b", json::array());
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_null());
  EXPECT_FALSE(FetchPmoRecall("c", "b", json::array()));
}

}  // namespace
