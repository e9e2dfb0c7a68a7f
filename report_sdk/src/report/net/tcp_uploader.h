// Delivery of one framed request body to the collector over a fresh IPv4 TCP connection: connect,
// send everything, close the sending side, read until the collector closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// The uploader a request sends itself through.
class TallyoUploader {
 public:
  virtual ~TallyoUploader() = default;
  // True when the whole body was sent and the collector then closed the connection in an orderly way;
  // what it sent is appended to `reply` (which holds whatever arrived, also on failure).
  virtual bool Upload(const std::string& host, uint16_t port, const std::string& body, std::string& reply) = 0;
};

// Shared by the transport and every uploader it makes. `running` chooses the long time-outs; `CancelAll`
// makes every upload in flight (and every later one, until `Resume`) fail at once, so that stopping the
// transport never waits for the network.
class UploadControl {
 public:
  UploadControl();
  ~UploadControl();
  UploadControl(const UploadControl&) = delete;
  UploadControl& operator=(const UploadControl&) = delete;

  void SetRunning(bool running) { running_.store(running); }
  bool running() const { return running_.load(); }
  void CancelAll();
  void Resume();
  bool cancelled() const { return cancelled_.load(); }
  // Readable while cancelled (for poll).
  int wake_fd() const { return wake_fd_; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
  int wake_fd_ = -1;
};

// Time limits of one upload, in milliseconds.
struct UploadLimits {
  int connect_ms;  // name looked up within, and the connection established within
  int receive_ms;  // longest silence of the collector
  int total_ms;    // the whole upload, name lookup included
};

class TcpUploader : public TallyoUploader {
 public:
  // While the transport runs: 3 s to connect, 3 s per receive, 10 s overall.
  static constexpr UploadLimits kRunningLimits{3000, 3000, 10000};
  // Before it starts and once its stop has begun: 0.5 s, 0.5 s, 1.5 s.
  static constexpr UploadLimits kStoppingLimits{500, 500, 1500};
  // A reply frame carries a 16-bit length: more than this is not a reply. Of a longer one, the reply
  // holds the first kMaxReply + 1 bytes.
  static constexpr size_t kMaxReply = 65535;

  // Without a control the short limits apply.
  explicit TcpUploader(std::shared_ptr<UploadControl> control = nullptr);
  // Fixed limits whatever the transport's state (tests, tools).
  TcpUploader(std::shared_ptr<UploadControl> control, UploadLimits running, UploadLimits stopping,
              size_t max_reply = kMaxReply);

  bool Upload(const std::string& host, uint16_t port, const std::string& body, std::string& reply) override;

 private:
  std::shared_ptr<UploadControl> control_;
  UploadLimits running_limits_;
  UploadLimits stopping_limits_;
  size_t max_reply_;
};

