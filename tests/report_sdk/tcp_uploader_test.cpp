// The TCP uploader against a real collector on 127.0.0.1 in each of its modes.
#include "report/net/tcp_uploader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "collector.h"
#include "report/envelope/envelope.h"

namespace {

using Clock = std::chrono::steady_clock;
using report_collector::Mode;

// Short limits keep failure cases quick; generous enough for a loaded machine.
constexpr UploadLimits kTestLimits{3000, 1500, 8000};

// Each test gets a fresh collector on loopback, an UploadControl marked running, and one prebuilt
// request body.
class TcpUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    report_collector::CollectorOptions options;
    // Timings for the collector's slow and hang modes. hang_ms is longer than any test limit, so a
    // hang always ends on the uploader's side.
    options.slow_ms = 300;
    options.hang_ms = 20000;
    collector_ = std::make_unique<report_collector::Collector>(options);
    std::string error;
    ASSERT_TRUE(collector_->Start(&error)) << error;
    control_ = std::make_shared<UploadControl>();
    control_->SetRunning(true);
    ASSERT_TRUE(envelope::BuildRequestBody("upload_test", {{"k", "v"}}, "app", &body_));
  }

  bool Upload(std::string& reply, const std::string& host = "127.0.0.1") {
    // A new uploader for each call, with the same limits in both states. The second limit field is
    // the receive time-out and the third is the overall deadline, as later tests show.
    TcpUploader uploader(control_, kTestLimits, kTestLimits);
    return uploader.Upload(host, collector_->port(), body_, reply);
  }

  std::unique_ptr<report_collector::Collector> collector_;
  std::shared_ptr<UploadControl> control_;
  std::string body_;
};

TEST_F(TcpUploaderTest, NormalDeliveryBringsBackADecodableAcceptance) {
  std::string reply;
  ASSERT_TRUE(Upload(reply));
  EXPECT_TRUE(envelope::ReplyMeansDelivered(reply));
  EXPECT_EQ(envelope::ReplyResult(reply), 0);
  // Waits up to 10 s for the collector to decode and record the event.
  ASSERT_TRUE(collector_->WaitForEvents(1, std::chrono::seconds(10)));
  const auto events = collector_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_code"], "upload_test");
  EXPECT_EQ(events[0]["params"]["k"], "v");
  EXPECT_EQ(events[0]["package"]["app_key"], "app");

  // A name goes through the lookup.
  reply.clear();
  ASSERT_TRUE(Upload(reply, "localhost"));
  EXPECT_TRUE(envelope::ReplyMeansDelivered(reply));
}

TEST_F(TcpUploaderTest, EveryMisbehaviourIsAFailedAttempt) {
  struct Case {
    Mode mode;
    bool upload_ok;  // what the transfer itself gives
  };
  const std::vector<Case> cases = {
      {Mode::kRefuse, true},    // a decoded refusal
      {Mode::kSilent, true},    // an empty reply
      {Mode::kGarbage, true},   // bytes that do not decode
      {Mode::kReset, false},    // the connection is reset
      {Mode::kFlood, true},     // more than a reply frame can hold: read to its end, kept in part
  };
  for (const auto& c : cases) {
    collector_->SetMode(c.mode);
    std::string reply;
    const bool ok = Upload(reply);
    // upload_ok is whether the transfer itself succeeded; the reply must never count as delivered
    // in any mode.
    EXPECT_EQ(ok, c.upload_ok) << report_collector::ModeName(c.mode);
    EXPECT_FALSE(ok && envelope::ReplyMeansDelivered(reply)) << report_collector::ModeName(c.mode);
    // In flood mode the reply is read to its end but kept only up to kMaxReply + 1 bytes.
    EXPECT_LE(reply.size(), TcpUploader::kMaxReply + 1) << report_collector::ModeName(c.mode);
  }
  EXPECT_EQ(collector_->events().size(), 0u);
  // Every case reached the collector, including the reset one, so there is one request per case.
  EXPECT_EQ(collector_->requests(), cases.size());
}

TEST_F(TcpUploaderTest, ASlowReplyInTwoSegmentsArrivesWhole) {
  collector_->SetMode(Mode::kSlow);
  std::string reply;
  ASSERT_TRUE(Upload(reply));
  // The two slow segments are joined into one reply that decodes.
  EXPECT_EQ(envelope::ReplyResult(reply), 0);
}

TEST_F(TcpUploaderTest, ASilentOpenConnectionFailsAfterTheReceiveTimeOut) {
  collector_->SetMode(Mode::kHang);
  // A 400 ms receive limit in both states; the hang itself lasts 20 s.
  TcpUploader uploader(control_, {3000, 400, 8000}, {3000, 400, 8000});
  std::string reply;
  const auto start = Clock::now();
  EXPECT_FALSE(uploader.Upload("127.0.0.1", collector_->port(), body_, reply));
  const auto elapsed = Clock::now() - start;
  // At least about the receive limit, with 50 ms of slack for timers, and far below the 20 s hang.
  EXPECT_GE(elapsed, std::chrono::milliseconds(350));
  EXPECT_LT(elapsed, std::chrono::seconds(6));
}

TEST_F(TcpUploaderTest, TheOverallDeadlineBoundsACollectorThatTricklesBytes) {
  // A peer that sends one byte every 200 ms never trips the receive time-out; the deadline ends it.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread peer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    // One byte every 200 ms stays under the 1000 ms receive limit, so only the 1500 ms deadline
    // can end the upload.
    while (fd >= 0 && done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
    }
    if (fd >= 0) ::close(fd);
  });
  TcpUploader uploader(control_, {3000, 1000, 1500}, {3000, 1000, 1500});
  std::string reply;
  const auto start = Clock::now();
  EXPECT_FALSE(uploader.Upload("127.0.0.1", ntohs(address.sin_port), body_, reply));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Releases the peer's loop only after the upload returned, so the join cannot hang.
  finished.set_value();
  peer.join();
  ::close(listener);
}

TEST_F(TcpUploaderTest, CancellingEndsUploadsInFlightAtOnce) {
  collector_->SetMode(Mode::kHang);
  // Limits of 30 s and 60 s mean only the cancel can end the upload within 5 s.
  TcpUploader uploader(control_, {30000, 30000, 60000}, {30000, 30000, 60000});
  auto upload = std::async(std::launch::async, [&] {
    std::string reply;
    return uploader.Upload("127.0.0.1", collector_->port(), body_, reply);
  });
  // Wait until the collector holds the request, then stop.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (collector_->requests() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The collector holds exactly one request, so the upload is in flight when the cancel happens.
  ASSERT_EQ(collector_->requests(), 1u);
  const auto start = Clock::now();
  control_->CancelAll();
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(upload.get());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // Later uploads fail at once until the control resumes.
  collector_->SetMode(Mode::kNormal);
  std::string reply;
  // The cancelled state lasts: a healthy collector is still not dialled until Resume.
  EXPECT_FALSE(uploader.Upload("127.0.0.1", collector_->port(), body_, reply));
  control_->Resume();
  EXPECT_TRUE(uploader.Upload("127.0.0.1", collector_->port(), body_, reply));
}

TEST_F(TcpUploaderTest, AddressesThatMustNotBeReached) {
  std::string reply;
  // 0.0.0.0 would reach this machine's collector on Linux; it is never dialled.
  EXPECT_FALSE(Upload(reply, "0.0.0.0"));
  EXPECT_FALSE(Upload(reply, ""));
  EXPECT_FALSE(Upload(reply, "name with spaces"));
  EXPECT_EQ(collector_->requests(), 0u);

  // An empty body sends nothing.
  TcpUploader uploader(control_, kTestLimits, kTestLimits);
  // An empty body fails before any connection is made.
  EXPECT_FALSE(uploader.Upload("127.0.0.1", collector_->port(), "", reply));

  // A port nobody listens on: the connection is refused, not taken for established.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The probe only reserves a free port and is closed at once, so nothing listens there.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  // The refused connection makes the upload fail, and the collector sees nothing.
  EXPECT_FALSE(uploader.Upload("127.0.0.1", ntohs(address.sin_port), body_, reply));
  EXPECT_EQ(collector_->requests(), 0u);
}

TEST_F(TcpUploaderTest, TheTransportStateChoosesTheLimits) {
  collector_->SetMode(Mode::kHang);
  TcpUploader uploader(control_, {3000, 3000, 8000}, {3000, 300, 8000});
  control_->SetRunning(false);  // stopping: the short receive limit applies
  std::string reply;
  const auto start = Clock::now();
  EXPECT_FALSE(uploader.Upload("127.0.0.1", collector_->port(), body_, reply));
  // Well under the 3000 ms running limit, so the 300 ms stopping limit was the one applied.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
