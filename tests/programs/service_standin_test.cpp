// The stand-in of the maker's services: what the installer's clients, the engine's tests and the demo
// rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/wait.h>

#include "common/hash_util.h"
#include "download/http_helpers.h"
#include "download/slicedl/downloader.h"
#include "fixtures/piped_child.h"
#include "fixtures/service_standin.h"
#include "fixtures/temp_prefix.h"
#include "platform/prefix.h"

namespace {

using nlohmann::json;

// Each case gets its own prefix and its own service instance. Files are downloaded to C: paths,
// and prefix_.Host maps those paths to host files for checks on disk.
class StandinTest : public ::testing::Test {
 protected:
  json ComponentList() {
    // An empty JSON object as the body is enough; the list sits under data.components.
    const HttpResponse r = HttpPostByCurl(standin_.BaseUrl() + "/v3/pcpmo_client_update", "{}");
    EXPECT_EQ(r.http_code, 200);
    return json::parse(r.body).at("data").at("components");
  }
  std::string Download(const std::string& url, const std::string& name) {
    // The download target is a C: path inside the prefix. Callers use prefix_.Host to check the
    // file on the host.
    const std::string target = "C:\\" + name;
    const HttpResponse r = HttpDownloadByCurl(url, target);
    // The target is returned even after a failed download, so the checks that follow fail in their
    // own right; the message names the url.
    EXPECT_EQ(r.http_code, 200) << url;
    return target;
  }

  fixtures::TempPrefix prefix_;
  fixtures::ServiceStandin standin_;
};

TEST_F(StandinTest, ComponentsWithTheirMd5sAChosenCountAndAWrongMd5) {
  const json list = ComponentList();
  // With no configuration the service lists three components.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& c : list) {
    const std::string path = Download(c["url"], c["name"].get<std::string>() + ".7z");
    // Each downloaded archive must match both the md5 and the size that the list gives for it.
    EXPECT_TRUE(Md5Matches(Md5OfFile(path), c["md5"].get<std::string>())) << c["name"];
    EXPECT_EQ(std::filesystem::file_size(prefix_.Host(path)), c["size"].get<uint64_t>());
  }
  // component_count 7 builds seven entries from the single spec given. The seventh entry's name
  // carries the suffix -6, and wrong_md5 makes its listed md5 disagree with the file that is
  // served.
  standin_.Configure({{"component_count", 7}, {"components", {{{"name", "QuenlixEngine"}, {"type", 2}, {"wrong_md5", true}}}}});
  const json seven = ComponentList();
  ASSERT_EQ(seven.size(), 7u);
  EXPECT_EQ(seven[6]["name"], "QuenlixEngine-6");
  const std::string path = Download(seven[6]["url"], "e6.7z");
  EXPECT_FALSE(Md5Matches(Md5OfFile(path), seven[6]["md5"].get<std::string>()));
}

TEST_F(StandinTest, SetupProgramRecordsItsArgumentsAndExitsWithTheChosenCode) {
  // setup_exit_code makes the Setup.exe inside the component's archive exit with 3.
  standin_.Configure({{"components", {{{"name", "QuenlixEngine"}, {"type", 2}, {"setup_exit_code", 3}}}}});
  const json list = ComponentList();
  ASSERT_EQ(list.size(), 1u);
  const std::string archive = Download(list[0]["url"], "engine.7z");
  const auto out = prefix_.dir() / "out";
  // Unpacks the downloaded archive into out, reading it through its host path; the check below
  // requires exit status 0.
  fixtures::PipedChild extract({"/usr/bin/7zz", "x", "-bso0", "-bsp0", "-o" + out.string(), prefix_.Host(archive).string()});
  const auto extracted = extract.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(extracted && WIFEXITED(*extracted) && WEXITSTATUS(*extracted) == 0);
  // The argument "a b" holds a space, which checks that arguments are recorded whole and not
  // split.
  fixtures::PipedChild setup({(out / "Setup.exe").string(), "--install", "a b"});
  const auto status = setup.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  // setup_calls.jsonl beside Setup.exe holds one JSON array per call: the arguments without the
  // program name.
  std::ifstream calls(out / "setup_calls.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(calls, line));
  EXPECT_EQ(json::parse(line), (json{"--install", "a b"}));
}

TEST_F(StandinTest, ScriptedRepliesThenNormalOnesAndTheUpload) {
  // Two scripted replies for recall, used in order: a 503 status, then a body that is not valid
  // JSON. The third request gets the normal reply.
  standin_.Configure(json::object(), {{"recall", {{{"status", 503}}, {{"body", "{oops"}}}}});
  const std::string url = standin_.BaseUrl() + "/pcpmoopen/pcpmo_recall";
  EXPECT_EQ(HttpPostByCurl(url, "{}").http_code, 503);
  EXPECT_EQ(HttpPostByCurl(url, "{}").body, "{oops");
  EXPECT_TRUE(json::parse(HttpPostByCurl(url, "{}").body).contains("queue"));

  // The upload source is written through the host path behind C:\pkg.7z.
  std::ofstream(prefix_.Host("C:\\pkg.7z")) << "package";
  const std::string upload = standin_.BaseUrl() + "/upload/callback_log?remote_path=";
  // remote_path decides where the file lands under the uploads folder of the service root.
  EXPECT_EQ(HttpUploadFileByCurl(upload + "quenlix/diagnosis/2026/12/14/abc/1.7z", "C:\\pkg.7z").http_code, 200);
  EXPECT_TRUE(std::filesystem::exists(standin_.root() / "uploads/quenlix/diagnosis/2026/12/14/abc/1.7z"));
  // A remote path that would leave the upload folder is refused.
  EXPECT_EQ(HttpUploadFileByCurl(upload + "quenlix/../../escape.7z", "C:\\pkg.7z").http_code, 400);
  // Neither the service root nor any other folder receives the refused file.
  EXPECT_FALSE(std::filesystem::exists(standin_.root() / "escape.7z"));
  // Both uploads are logged as requests, including the one that was refused.
  EXPECT_EQ(standin_.WaitForRequests("/upload/callback_log", 2).size(), 2u);
}

TEST_F(StandinTest, FilesComeFromTheDiskInRangesAndAtTheSetRatePerConnection) {
  // 6 MiB of pseudo-random bytes from a fixed seed, so every run serves the same content. Any
  // range that is misplaced or repeated changes the md5.
  std::string data(6 << 20, '\0');
  std::mt19937_64 rng(11);
  for (char& c : data) c = static_cast<char>(rng());
  standin_.AddFile("big/blob.bin", data);
  // The expected copy goes to a C: path so that both files are hashed by the same Md5OfFile.
  std::ofstream(prefix_.Host("C:\\expected.bin"), std::ios::binary) << data;
  const std::string url = standin_.BaseUrl() + "/files/big/blob.bin";

  // The segmented downloader asks for ranges on several connections and gets the file as it is.
  slicedl::Downloader downloader;
  // Four threads give the downloader several connections, each of which asks for its own range.
  downloader.set_thread_num(4);
  EXPECT_EQ(downloader.start(url, "C:\\blob.bin", nullptr, nullptr, nullptr).get(), slicedl::SUCCESSED);
  EXPECT_EQ(Md5OfFile("C:\\blob.bin"), Md5OfFile("C:\\expected.bin"));
  size_t ranged = 0;
  for (const auto& r : standin_.WaitForRequests("/files/big/blob.bin", 2)) {
    // Header names are looked up in lower case.
    ranged += r["headers"].contains("range");
  }
  // At least two ranged requests show that the file was fetched in parts and not as one stream.
  EXPECT_GE(ranged, 2u);

  // With a limit, one connection carries 512 KiB at 256 KiB/s: about 2 s, never less, however fast the
  // machine is. Without one there is no pace (nothing to assert about speed).
  standin_.AddFile("half.bin", data.substr(0, 512 << 10));
  // 256 << 10 is 262144 bytes per second. 512 << 10 is 524288 bytes, so the transfer takes 2 s.
  // The bound of 1.5 s stays under that to leave a margin.
  standin_.Configure({{"connection_rate_limit", 256 << 10}});
  const auto start = std::chrono::steady_clock::now();
  Download(standin_.BaseUrl() + "/files/half.bin", "half.bin");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The limit slows the transfer but does not cut it: all 524288 bytes arrive.
  EXPECT_EQ(std::filesystem::file_size(prefix_.Host("C:\\half.bin")), 512u << 10);
}

}  // namespace
