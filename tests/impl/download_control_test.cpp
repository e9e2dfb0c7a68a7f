// The engine's component download under the SDK's pause, resume and stop commands, and against servers
// that fail, stall or never answer: a real HTTPS server on 127.0.0.1 and the download stage on a worker
// thread, as the front end runs it.
#include <condition_variable>
#include <thread>

#include "common/hash_util.h"
#include "download/curl_setup.h"
#include "engine_fixture.h"
#include "fixtures/http_server.h"
#include "fixtures/test_ca.h"
#include "impl/install.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The engine with a component list of the test's own; it records the app-install states it sends.
class ControlledInstall : public Install {
 public:
  using Install::Install;
  void SetComponents(std::vector<data::Component> list) {
    uint64_t total = 0;
    for (const auto& c : list) total += c.size;
    components_ = std::move(list);
    total_size_.store(total);
  }
  void SendAppState(const std::string& status, float percent, const std::string& completed,
                    const std::string& total) override {
    {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    }
    Install::SendAppState(status, percent, completed, total);
  }
  int Count(const std::string& status) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(statuses_.begin(), statuses_.end(), status));
  }
  // The download stage as the worker runs it: with the run's request stop on the thread.
  bool DownloadOnWorker() {
    download::ScopedRequestStop scope(&request_stop_);
    return Download();
  }
  // Whether a download attempt is under way.
  bool AttemptRunning() {
    std::lock_guard lock(downloader_mutex_);
    return task_.valid() && task_.wait_for(0s) != std::future_status::ready;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> statuses_;
};

// A gate that holds the server's answers until the test opens it.
class Gate {
 public:
  // True when opened, false after the time-out.
  bool Wait(std::chrono::seconds timeout = 120s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class DownloadControlTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    fixtures::UseTestCa(prefix_.dir());
    server_ = std::make_unique<fixtures::HttpServer>(fixtures::HttpServer::Options{.tls = true});
    content_ = std::make_shared<std::string>(2 * 1024 * 1024, '\0');
    for (size_t i = 0; i < content_->size(); ++i) (*content_)[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    engine_ = NewEngine();
  }
  void TearDown() override {
    gate_.Open();
    Finish();
    server_.reset();
    EngineTest::TearDown();
  }

  std::shared_ptr<ControlledInstall> NewEngine() {
    auto engine = std::make_shared<ControlledInstall>(notify_);
    ShortWaits(*engine);
    engine->timing().download_attempts = 1;
    return engine;
  }
  // The component served at `path` (a file unless the test installs a handler there).
  data::Component Component(const std::string& path = "/store.7z") {
    data::Component c;
    c.name = "QuenlixStore";
    c.type = ComponentType::StoreClient;
    c.url = server_->Url(path);
    c.md5 = Md5OfBuffer(*content_);
    c.size = content_->size();
    return c;
  }
  void ServeFile(const std::string& path = "/store.7z") { server_->AddFile(path, content_); }
  // Answers HEAD requests of `path` through `head` and GET requests with the whole file after `get_gate`.
  void ServeWith(const std::string& path, std::function<fixtures::HttpResponse(int head_number)> head,
                 bool hold_get) {
    server_->AddHandler(path, [this, head, hold_get](const fixtures::HttpRequest& req) {
      if (req.method == "HEAD") return head(++heads_);
      if (hold_get) gate_.Wait();
      fixtures::HttpResponse r;
      r.shared_body = content_;
      return r;
    });
  }
  size_t Requests(const std::string& method, const std::string& path = "/store.7z") {
    size_t n = 0;
    for (const auto& r : server_->Requests(path)) n += r.method == method;
    return n;
  }

  // Runs the download stage of the engine's list on a worker.
  void Start(const std::shared_ptr<ControlledInstall>& engine) {
    done_ = false;
    worker_ = std::thread([this, engine] {
      result_ = engine->DownloadOnWorker();
      done_ = true;
    });
  }
  bool WaitDone(std::chrono::milliseconds timeout = 30s) { return WaitFor([this] { return done_.load(); }, timeout); }
  // Ends a worker that is still running (a stop, and the server's held answers let go) and joins it.
  void Finish() {
    if (!worker_.joinable()) return;
    if (!done_) {
      engine_->Stop();
      gate_.Open();
    }
    worker_.join();
  }
  bool ArchiveIsComplete() {
    return Md5OfHostFile(prefix_.Host(ComponentArchivePath(Component()))) == Md5OfBuffer(*content_);
  }

  std::unique_ptr<fixtures::HttpServer> server_;
  std::shared_ptr<std::string> content_;
  std::shared_ptr<ControlledInstall> engine_;
  Gate gate_;
  std::atomic<int> heads_{0};
  std::thread worker_;
  std::atomic<bool> done_{false};
  bool result_ = false;
};

fixtures::HttpResponse Status(int status) {
  fixtures::HttpResponse r;
  r.status = status;
  return r;
}

// Commands that arrive before the download: a stop is final, whatever comes after it.
TEST_F(DownloadControlTest, AStopIsFinalWhateverFollowsIt) {
  ServeFile();
  struct Case {
    const char* name;
    const char* commands;  // p pause, r resume, s stop
  };
  const Case cases[] = {{"stop then resume", "sr"}, {"stop then pause", "sp"}, {"pause then stop", "ps"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRun();
    server_->ClearRequests();
    engine_ = NewEngine();
    engine_->SetComponents({Component()});
    for (const char* k = c.commands; *k; ++k) {
      if (*k == 'p') engine_->Pause();
      if (*k == 'r') engine_->Resume();
      if (*k == 's') engine_->Stop();
    }
    Start(engine_);
    EXPECT_TRUE(WaitDone()) << "the worker still waits";
    Finish();
    EXPECT_FALSE(result_);
    EXPECT_EQ(GetGConfig().error_code(), 102);
    EXPECT_EQ(engine_->control(), 2);
    EXPECT_EQ(Requests("GET"), 0u);
  }
}

// A pause before a component's download holds the worker, with no downloader running: the SDK hears
// "paused" once, nothing is requested until the resume, and then the download completes.
TEST_F(DownloadControlTest, APauseBeforeTheDownloadHoldsItAndIsReported) {
  ServeFile();
  engine_->SetComponents({Component()});
  engine_->Pause();
  engine_->Pause();
  Start(engine_);
  ASSERT_TRUE(WaitFor([&] { return engine_->Count("paused") > 0; })) << "\"paused\" was never sent";
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(done_);
  EXPECT_TRUE(server_->Requests().empty());
  engine_->Resume();
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(result_);
  EXPECT_TRUE(ArchiveIsComplete());
  EXPECT_EQ(engine_->Count("paused"), 1);
  EXPECT_EQ(GetGConfig().error_code(), 0);
}

// A pause while the downloader still asks for the file's size (it cannot pause yet) holds the download
// all the same, and does not cost an attempt.
TEST_F(DownloadControlTest, APauseWhileTheSizeIsAskedHolds) {
  ServeFile();
  server_->SetFaults("/store.7z", {.method = "HEAD", .header_delay = 6000ms});
  engine_->SetComponents({Component()});
  Start(engine_);
  ASSERT_TRUE(server_->WaitForRequests("/store.7z", 1, 30s));
  const auto asked = std::chrono::steady_clock::now();
  engine_->Pause();
  ASSERT_TRUE(WaitFor([&] { return engine_->Count("paused") > 0; })) << "\"paused\" was never sent";
  std::this_thread::sleep_until(asked + 7000ms);  // past the answer to the size request
  EXPECT_FALSE(done_) << "downloaded while paused";
  EXPECT_EQ(Requests("GET"), 0u);
  server_->ClearFaults("/store.7z");
  engine_->Resume();
  ASSERT_TRUE(WaitDone(60s));
  EXPECT_TRUE(result_);  // the one attempt the engine has was not used up by the pause
  EXPECT_TRUE(ArchiveIsComplete());
}

// A pause that arrives between two attempts keeps the next attempt from starting until the resume.
TEST_F(DownloadControlTest, APauseBetweenAttemptsHoldsTheNextAttempt) {
  ServeFile();
  // The first attempt cannot learn the size (both of its size requests fail); the next one can.
  server_->SetFaults("/store.7z", {.method = "HEAD", .fail_count = 2});
  engine_->timing().download_attempts = 3;
  engine_->timing().retry_pause = 1500ms;
  engine_->SetComponents({Component()});
  Start(engine_);
  ASSERT_TRUE(server_->WaitForRequests("/store.7z", 2, 30s));
  engine_->Pause();
  ASSERT_TRUE(WaitFor([&] { return engine_->Count("paused") > 0; })) << "\"paused\" was never sent";
  std::this_thread::sleep_for(2500ms);  // past the pause between the attempts
  EXPECT_EQ(server_->Requests("/store.7z").size(), 2u) << "a new attempt started while paused";
  EXPECT_FALSE(done_);
  engine_->Resume();
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(result_);
  EXPECT_TRUE(ArchiveIsComplete());
}

// The stall strategy restarts a paused download that moves no bytes; the restarted download waits for
// the resume.
TEST_F(DownloadControlTest, AStallRestartOfAPausedDownloadWaitsForTheResume) {
  ServeFile();
  server_->SetFaults("/store.7z", {.method = "GET", .stall_after = 64 * 1024});
  engine_->timing().download_attempts = 5;
  engine_->timing().stall_resume_pause = 10ms;
  engine_->stall_tracker().stall_ticks = 1;
  engine_->SetComponents({Component()});
  Start(engine_);
  ASSERT_TRUE(WaitFor([&] { return Requests("GET") > 0; }));
  engine_->Pause();
  ASSERT_TRUE(WaitFor([&] { return engine_->Count("paused") > 0; })) << "\"paused\" was never sent";
  // Four stalled speed ticks later the strategy restarts the download.
  ASSERT_TRUE(WaitFor([&] { return !engine_->AttemptRunning(); }, 60s));
  const size_t heads = Requests("HEAD");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(engine_->AttemptRunning()) << "a new attempt started while paused";
  EXPECT_EQ(Requests("HEAD"), heads);
  server_->ClearFaults("/store.7z");
  server_->ReleaseStalls();
  engine_->Resume();
  ASSERT_TRUE(WaitDone(60s));
  EXPECT_TRUE(result_);
  EXPECT_TRUE(ArchiveIsComplete());
}

// After the downloader's result 31 the engine probes the URL with a HEAD request. A server that never
// answers it holds the run no longer than the request time-out, and a stop ends the probe at once.
TEST_F(DownloadControlTest, TheHeadProbeEndsByTimeOutOrStop) {
  struct Case {
    const char* name;
    const char* total_timeout_ms;
    bool stop;
    bool ok;
    int32_t code;
    const char* curl_result;
  };
  const Case cases[] = {
      {"silent run: the probe times out, the fallback downloads", "1500", false, true, 0, "28"},
      {"stop during the probe", "600000", true, false, 102, nullptr},
  };
  // The downloader's two size requests fail; every later HEAD request (the probe) gets no answer.
  ServeWith(
      "/store.7z",
      [this](int n) {
        if (n > 2) gate_.Wait();
        return Status(404);
      },
      false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::SetSetting("http.total_timeout_ms", c.total_timeout_ms));
    ResetRun();
    heads_ = 0;
    gate_.Close();
    server_->ClearRequests();
    fs::remove(prefix_.Host(ComponentArchivePath(Component())));
    engine_ = NewEngine();
    engine_->SetComponents({Component()});
    Start(engine_);
    if (c.stop) {
      ASSERT_TRUE(server_->WaitForRequests("/store.7z", 3, 30s));
      engine_->Stop();
    }
    EXPECT_TRUE(WaitDone(60s)) << "the probe holds the run";
    Finish();
    const RunResult r = GetGConfig().GetResult();
    EXPECT_EQ(result_, c.ok);
    EXPECT_EQ(r.error_code, c.code) << r.detail_code_1 << " " << r.detail_code_2;
    if (c.curl_result) {
      EXPECT_EQ(r.error_message, Component().url);
      EXPECT_EQ(r.error_message_1, c.curl_result);
      EXPECT_EQ(r.error_message_2, "0");
      EXPECT_TRUE(ArchiveIsComplete());
    }
  }
}

// The segmented downloader cannot learn the size (result 31) on a machine without a download folder:
// the WinHTTP fallback still downloads the archive, and the probe's codes stay in the messages.
TEST_F(DownloadControlTest, TheFallbackDownloadsWhenTheDownloaderCannotLearnTheSize) {
  ServeWith("/store.7z", [](int) { return Status(404); }, false);
  engine_->SetComponents({Component()});
  ASSERT_FALSE(fs::exists(prefix_.Host(GetGConfig().component_dir)));
  Start(engine_);
  ASSERT_TRUE(WaitDone());
  const RunResult r = GetGConfig().GetResult();
  EXPECT_TRUE(result_);
  EXPECT_EQ(r.error_code, 0) << r.detail_code_1 << " " << r.detail_code_2;
  EXPECT_TRUE(ArchiveIsComplete());
  EXPECT_EQ(r.error_message, Component().url);
  EXPECT_EQ(r.error_message_1, "0");
  EXPECT_EQ(r.error_message_2, "404");
}

// A stop while the WinHTTP fallback downloads is a cancel, not a failed download.
TEST_F(DownloadControlTest, AStopDuringTheFallbackIsACancel) {
  ServeWith("/store.7z", [](int) { return Status(404); }, true);
  engine_->SetComponents({Component()});
  Start(engine_);
  ASSERT_TRUE(WaitFor([&] { return Requests("GET") > 0; }));
  engine_->Stop();
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(result_);
  EXPECT_EQ(GetGConfig().error_code(), 102);
  // Through the stage's failure exit this is the cancelled state and "removed".
  EXPECT_EQ(engine_->BadExit("download fail"), InstErrorCode::Cancelled);
  EXPECT_EQ(engine_->state(), 101);
  EXPECT_EQ(engine_->Count("removed"), 1);
}

}  // namespace
}  // namespace engine_test
