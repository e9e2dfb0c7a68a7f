#include "report/net/tcp_uploader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "report/utils/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSocketBuffer = 65536;
constexpr size_t kReceiveChunk = 512;

// The product's one failure line of a receive, in the SDK's log.
void LogRecvFailure(int err) { TLOG(3) << "recv failed with error: " << err; }

// Name lookups that outlived their upload: glibc still owns them until they finish, so they are kept
// here (reachable) and released by a later lookup.
struct PendingLookup {
  gaicb request{};
  addrinfo hints{};
  std::string name;
};
std::mutex g_pending_mutex;
std::vector<std::unique_ptr<PendingLookup>> g_pending;

void ReleaseFinishedLookups() {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  for (auto it = g_pending.begin(); it != g_pending.end();) {
    if (gai_error(&(*it)->request) != EAI_INPROGRESS) {
      if ((*it)->request.ar_result != nullptr) freeaddrinfo((*it)->request.ar_result);
      it = g_pending.erase(it);
    } else {
      ++it;
    }
  }
}

// IPv4 address of `host`, looked up until `deadline` at most (or until the upload is cancelled). Fails
// when the name does not resolve in time or resolves to the unspecified address, which Linux would take
// for this machine.
bool Resolve(const std::string& host, Clock::time_point deadline, const UploadControl* control, in_addr* out) {
  if (host.empty()) return false;
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return out->s_addr != htonl(INADDR_ANY);

  ReleaseFinishedLookups();
  auto lookup = std::make_unique<PendingLookup>();
  lookup->name = host;
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_protocol = IPPROTO_TCP;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return false;

  int rc = EAI_INPROGRESS;
  while ((rc = gai_error(&lookup->request)) == EAI_INPROGRESS) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero() || (control != nullptr && control->cancelled())) break;
    // Short slices, so that a cancellation is seen soon.
    const auto slice = std::min<Clock::duration>(left, std::chrono::milliseconds(50));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    gai_suspend(list, 1, &wait);
  }
  if (rc == EAI_INPROGRESS) {
    if (gai_cancel(&lookup->request) != EAI_CANCELED) {
      std::lock_guard<std::mutex> lock(g_pending_mutex);
      g_pending.push_back(std::move(lookup));
    }
    return false;
  }
  bool ok = false;
  addrinfo* result = lookup->request.ar_result;
  for (addrinfo* ai = result; rc == 0 && ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    *out = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    ok = out->s_addr != htonl(INADDR_ANY);
    break;  // the first address, as the lookup ordered them
  }
  if (result != nullptr) freeaddrinfo(result);
  return ok;
}

// The connection of one upload; closed when it goes out of scope.
class TcpSocket {
 public:
  TcpSocket(int connect_us, int receive_ms) : connect_us_(connect_us), receive_ms_(receive_ms) {}
  ~TcpSocket() { Close(); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return connected_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
  }

  // Waits for `events` on the socket until `deadline`; false on time-out, cancellation or error.
  bool Wait(short events, Clock::time_point deadline, int wake_fd) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      pollfd fds[2] = {{fd_, events, 0}, {wake_fd, POLLIN, 0}};
      const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) continue;  // re-check the deadline
      if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
        errno = ECANCELED;
        return false;
      }
      if (fds[0].revents != 0) return true;  // ready, or an error the next call reports
    }
  }

  bool Connect(const in_addr& address, uint16_t port, Clock::time_point overall, int wake_fd) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd_ < 0) return false;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = address;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 && errno != EINPROGRESS) {
      Close();
      return false;
    }
    const auto deadline = std::min(overall, Clock::now() + std::chrono::microseconds(connect_us_));
    int error = 0;
    socklen_t length = sizeof(error);
    if (!Wait(POLLOUT, deadline, wake_fd) || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      Close();
      return false;
    }
    connected_ = true;
    return true;
  }

  // Sends everything; false when the peer goes away, the deadline passes or the upload is cancelled.
  bool SendAll(const std::string& body, Clock::time_point overall, int wake_fd) {
    size_t sent = 0;
    while (sent < body.size()) {
      const ssize_t n = ::send(fd_, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!Wait(POLLOUT, overall, wake_fd)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Reads until the peer closes. False on an error, a receive time-out, the overall deadline or
  // cancellation. A reply longer than `max_reply` bytes is kept up to one byte past it (which tells
  // the caller it was longer than any reply can be) and the rest is read and dropped.
  bool ReceiveAll(std::string& reply, size_t max_reply, Clock::time_point overall, int wake_fd) {
    char chunk[kReceiveChunk];
    const size_t keep = reply.size() + max_reply + 1;
    while (true) {
      const auto deadline = std::min(overall, Clock::now() + std::chrono::milliseconds(receive_ms_));
      if (!Wait(POLLIN, deadline, wake_fd)) {
        LogRecvFailure(errno);
        return false;
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        LogRecvFailure(errno);
        return false;
      }
      if (reply.size() < keep) reply.append(chunk, std::min(static_cast<size_t>(n), keep - reply.size()));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connect_us_;
  int receive_ms_;
};

}  // namespace

UploadControl::UploadControl() { wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

UploadControl::~UploadControl() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void UploadControl::CancelAll() {
  cancelled_.store(true);
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }
}

void UploadControl::Resume() {
  if (wake_fd_ >= 0) {
    uint64_t value = 0;
    (void)!::read(wake_fd_, &value, sizeof(value));
  }
  cancelled_.store(false);
}

TcpUploader::TcpUploader(std::shared_ptr<UploadControl> control)
    : TcpUploader(std::move(control), kRunningLimits, kStoppingLimits, kMaxReply) {}

TcpUploader::TcpUploader(std::shared_ptr<UploadControl> control, UploadLimits running, UploadLimits stopping,
                         size_t max_reply)
    : control_(std::move(control)), running_limits_(running), stopping_limits_(stopping), max_reply_(max_reply) {}

bool TcpUploader::Upload(const std::string& host, uint16_t port, const std::string& body, std::string& reply) {
  const bool running = control_ != nullptr && control_->running();
  const UploadLimits& limits = running ? running_limits_ : stopping_limits_;
  const int wake_fd = control_ != nullptr ? control_->wake_fd() : -1;
  if (control_ != nullptr && control_->cancelled()) return false;
  if (body.empty()) return false;

  const auto start = Clock::now();
  const auto overall = start + std::chrono::milliseconds(limits.total_ms);
  in_addr address{};
  if (!Resolve(host, std::min(overall, start + std::chrono::milliseconds(limits.connect_ms)), control_.get(),
               &address)) {
    return false;
  }
  TcpSocket socket(limits.connect_ms * 1000, limits.receive_ms);
  if (!socket.Connect(address, port, overall, wake_fd)) return false;
  if (!socket.SendAll(body, overall, wake_fd)) return false;
  ::shutdown(socket.fd(), SHUT_WR);
  return socket.ReceiveAll(reply, max_reply_, overall, wake_fd);
}
