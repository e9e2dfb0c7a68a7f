// The report_collector program: started as a child, found through its port file, fed by the SDK's
// uploader, read back through its JSON-lines file, stopped by SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_prefix.h"
#include "report/envelope/envelope.h"
#include "report/net/tcp_uploader.h"

// Passed to posix_spawn so that the collector runs with the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Owns one collector child process. Terminate stops it and waits for it. If Terminate never reaped
// it, the destructor kills and reaps it. The port, event and request files all sit in the folder
// given to the constructor.
class CollectorProcess {
 public:
  CollectorProcess(const fs::path& dir, std::vector<std::string> extra)
      : port_file_(dir / "port"), events_(dir / "events.jsonl"), requests_(dir / "requests.jsonl") {
    std::vector<std::string> args = {REPORT_COLLECTOR_EXE, "--port-file", port_file_.string(), "--events",
                                     events_.string(),     "--requests",  requests_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to a file in the folder; standard error stays the test's own.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Every test checks spawned() before it waits for the port, so a failed spawn stops the case
    // early.
    spawned_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~CollectorProcess() {
    // reaped_ stops the destructor from signalling a pid that has already been waited for, since
    // that pid may since have been reused.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The port, once the program has written it.
  uint16_t WaitForPort() {
    // While the program starts, the port file may be missing, empty or only partly written. Any
    // read that does not yield a positive number is retried every 20 ms for up to 30 s. A return
    // of 0 means no port appeared.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      std::ifstream in(port_file_);
      int port = 0;
      if (in >> port && port > 0) return static_cast<uint16_t>(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

  std::vector<nlohmann::json> Events() const { return Lines(events_); }
  std::vector<nlohmann::json> Requests() const { return Lines(requests_); }

  // Each line is parsed as one JSON value. A malformed line makes nlohmann::json::parse throw,
  // which fails the test. A missing file gives an empty vector.
  static std::vector<nlohmann::json> Lines(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // SIGTERM, then the exit status (-1 when it did not end within the deadline).
  int Terminate() {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (Clock::now() < deadline) {
      // Polling with WNOHANG lets the 30 s deadline apply. A child that ended by a signal yields
      // -1.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a timeout reaped_ stays false, so the destructor kills and reaps the child.
    return -1;
  }

  bool spawned() const { return spawned_; }

 private:
  fs::path port_file_;
  fs::path events_;
  fs::path requests_;
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool reaped_ = false;
};

// Builds the request body for the event with the fixed app key and uploads it to the local port
// through a new TcpUploader. Returns false if the body cannot be built or the upload fails. On
// success, reply holds the collector's answer.
bool Send(uint16_t port, const std::string& code, const std::map<std::string, std::string>& params, std::string* reply) {
  std::string body;
  if (!envelope::BuildRequestBody(code, params, "app-key", &body)) return false;
  auto control = std::make_shared<UploadControl>();
  // The uploader gets a control that is already in the running state.
  control->SetRunning(true);
  TcpUploader uploader(control);
  return uploader.Upload("127.0.0.1", port, body, *reply);
}

TEST(ReportCollectorProgram, RecordsEveryAcceptedEventAsOneJsonLine) {
  fixtures::TempPrefix prefix;
  CollectorProcess collector(prefix.dir(), {});
  ASSERT_TRUE(collector.spawned());
  const uint16_t port = collector.WaitForPort();
  ASSERT_NE(port, 0);

  for (int i = 0; i < 3; ++i) {
    std::string reply;
    // The value "a=b" is recorded as "a%3Db" (checked below), so the equals sign reaches the
    // collector percent-encoded.
    ASSERT_TRUE(Send(port, "evt_" + std::to_string(i), {{"n", std::to_string(i)}, {"text", "a=b"}}, &reply));
    EXPECT_TRUE(envelope::ReplyMeansDelivered(reply));
  }
  // The file is read only after all three replies have arrived, so the test relies on the
  // collector writing each line before it replies.
  const auto events = collector.Events();
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& e = events[static_cast<size_t>(i)];
    EXPECT_EQ(e["event_code"], "evt_" + std::to_string(i));
    EXPECT_EQ(e["params"]["n"], std::to_string(i));
    EXPECT_EQ(e["params"]["text"], "a%3Db");
    // The package fields and the cmd header come from the SDK's request envelope; the test does
    // not pass them.
    EXPECT_EQ(e["package"]["sdk_version"], "1.1.2.3");
    EXPECT_EQ(e["package"]["platform"], "win");
    EXPECT_EQ(e["headers"]["cmd"], "request_v2");
    EXPECT_EQ(e["record"]["flag"], 1);
    EXPECT_GT(e["event_time"].get<int64_t>(), 0);
  }
  // SIGTERM must lead to an orderly exit with code 0.
  EXPECT_EQ(collector.Terminate(), 0);
}

TEST(ReportCollectorProgram, RefusesTheFirstRequestsWhenAskedTo) {
  fixtures::TempPrefix prefix;
  // With --mode refuse and --fail-first 2, the first two requests are answered with a refusal and
  // later ones normally.
  CollectorProcess collector(prefix.dir(), {"--mode", "refuse", "--fail-first", "2"});
  ASSERT_TRUE(collector.spawned());
  const uint16_t port = collector.WaitForPort();
  ASSERT_NE(port, 0);
  std::vector<bool> delivered;
  for (int i = 0; i < 3; ++i) {
    std::string reply;
    ASSERT_TRUE(Send(port, "retry", {}, &reply));
    delivered.push_back(envelope::ReplyMeansDelivered(reply));
  }
  // A refused request is neither delivered nor recorded as an event, yet every request, refused or
  // not, gets its own line in requests.jsonl with its answer.
  EXPECT_EQ(delivered, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(collector.Events().size(), 1u);
  const auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["answer"], "refuse");
  EXPECT_EQ(requests[1]["answer"], "refuse");
  EXPECT_EQ(requests[2]["answer"], "normal");
  EXPECT_EQ(collector.Terminate(), 0);
}

}  // namespace
