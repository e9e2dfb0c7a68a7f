// Shared-memory channel against a Unix-domain socket between the same two processes:
// round-trip latency of a small message (median, 99th percentile) and one-way messages per second
// for 64-byte and 4-KiB messages. Runs in a temporary prefix of its own.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_manager.h"
#include "ipc/shm/channel.h"
#include "ipc/shm/slot_queue.h"
#include "platform/named_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRoundTrips = 20000;
constexpr int kOneWay = 100000;

struct Latency {
  double median_us, p99_us;
};

// Sorts in place and picks by index, so v must not be empty; with 20000 samples the median is
// v[10000] and the 99th percentile v[19800].
Latency Summarise(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

// Sends until all n bytes are out, since a stream socket may take only part of a buffer per call;
// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE, and any error or
// zero-byte send gives false.
bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes, looping over short reads; a return of 0 (the peer closed its end) or an
// error gives false, so callers can tell a full message from a lost peer.
bool ReadAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// --- the peer process ---------------------------------------------------------------------------

void ShmPeer() {
  // Runs in the forked child: it receives on ping and bulk and answers on pong, the mirror of the
  // parent's roles.
  ipc::shm::IpcChannel ping("bench_ping", false), pong("bench_pong", false), bulk("bench_bulk", false);
  ping.Connect(ipc::shm::IpcChannel::kReceiver);
  bulk.Connect(ipc::shm::IpcChannel::kReceiver);
  pong.Connect(ipc::shm::IpcChannel::kSender);
  // Echoes each ping back unchanged; an empty receive (timeout) or a failed send ends the child
  // with status 1.
  for (int i = 0; i < kRoundTrips; ++i) {
    auto m = ping.Recv(10000);
    if (m.empty() || !pong.Send(10000, m.data(), m.size())) _exit(1);
  }
  // The sizes and their order must match the parent's loop, because each received message is
  // checked against the size expected for this pass.
  for (size_t size : {size_t{64}, size_t{4096}}) {
    for (int i = 0; i < kOneWay; ++i) {
      if (bulk.Recv(10000).size() != size) _exit(2);
    }
    // One byte on pong after each pass lets the parent stop its clock only once every bulk message
    // has been received, not merely queued.
    const char done = 'd';
    pong.Send(10000, &done, 1);
  }
  // _exit ends the child at once, so it never returns into the parent's code after fork and skips
  // exit handlers and stdio flushing.
  _exit(0);
}

void SocketPeer(int fd) {
  char buf[4096];
  for (int i = 0; i < kRoundTrips; ++i) {
    // 32 bytes matches the parent's msg array; the same bytes are echoed back.
    if (!ReadAll(fd, buf, 32) || !WriteAll(fd, buf, 32)) _exit(1);
  }
  for (size_t size : {size_t{64}, size_t{4096}}) {
    for (int i = 0; i < kOneWay; ++i) {
      // A stream socket keeps no message boundaries, so each message is read as exactly size bytes
      // to stay in step with the parent's writes.
      if (!ReadAll(fd, buf, size)) _exit(2);
    }
    WriteAll(fd, "d", 1);
  }
  _exit(0);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/quenlix-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("QUENLIX_PREFIX", tmpl, 1);

  // Shared-memory channel.
  Latency shm_rtt{};
  double shm_rate[2] = {};
  {
    // Receivers of both directions exist before either side sends.
    ipc::shm::IpcChannel pong("bench_pong", false);
    pong.Connect(ipc::shm::IpcChannel::kReceiver);
    const pid_t peer = ::fork();
    // ShmPeer never returns, so only the parent goes on past this line.
    if (peer == 0) ShmPeer();
    ipc::shm::IpcChannel ping("bench_ping", false), bulk("bench_bulk", false);
    ping.Connect(ipc::shm::IpcChannel::kSender);
    bulk.Connect(ipc::shm::IpcChannel::kSender);
    // Spins until both queues report at least one connected bit, so the timed sends start only
    // after the peer has joined as receiver.
    while (__builtin_popcount(ipc::shm::Connections(bulk.queue())) < 1 ||
           __builtin_popcount(ipc::shm::Connections(ping.queue())) < 1) {
      std::this_thread::yield();
    }
    char msg[32] = "ping";
    std::vector<double> rtt;
    rtt.reserve(kRoundTrips);
    // Each sample spans send and echoed reply, in microseconds; a failed send shows up as an empty
    // reply and exit code 2.
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto t0 = Clock::now();
      ping.Send(10000, msg, sizeof msg);
      if (pong.Recv(10000).empty()) return 2;
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    shm_rtt = Summarise(rtt);
    int k = 0;
    for (size_t size : {size_t{64}, size_t{4096}}) {
      std::vector<uint8_t> payload(size, 0x5A);
      const auto t0 = Clock::now();
      // Rate is messages over the time until the peer's done byte arrives; for example 100000
      // messages in 0.5 s give 200000 msg/s.
      for (int i = 0; i < kOneWay; ++i) bulk.Send(10000, payload.data(), payload.size());
      if (pong.Recv(30000).empty()) return 3;
      shm_rate[k++] = kOneWay / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // Reaping the peer before the socket test keeps the two measurements from overlapping.
    int status = 0;
    ::waitpid(peer, &status, 0);
  }

  // Unix-domain socket between the same kind of two processes.
  Latency sock_rtt{};
  double sock_rate[2] = {};
  {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 4;
    const pid_t peer = ::fork();
    if (peer == 0) {
      ::close(sv[0]);
      SocketPeer(sv[1]);
    }
    ::close(sv[1]);
    char msg[32] = "ping";
    std::vector<double> rtt;
    rtt.reserve(kRoundTrips);
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto t0 = Clock::now();
      WriteAll(sv[0], msg, sizeof msg);
      ReadAll(sv[0], msg, sizeof msg);
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    sock_rtt = Summarise(rtt);
    int k = 0;
    for (size_t size : {size_t{64}, size_t{4096}}) {
      std::vector<uint8_t> payload(size, 0x5A);
      const auto t0 = Clock::now();
      for (int i = 0; i < kOneWay; ++i) WriteAll(sv[0], payload.data(), payload.size());
      char done;
      // The peer's single byte marks that all messages were read, as in the shared-memory pass.
      ReadAll(sv[0], &done, 1);
      sock_rate[k++] = kOneWay / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    int status = 0;
    ::waitpid(peer, &status, 0);
    ::close(sv[0]);
  }

  // What the bus pays per packet on top: a channel object opened, connected and closed per send.
  double open_us = 0;
  {
    ipc::shm::IpcChannel rx("bench_open", false);
    rx.Connect(ipc::shm::IpcChannel::kReceiver);
    constexpr int kOpens = 2000;
    const auto t0 = Clock::now();
    for (int i = 0; i < kOpens; ++i) {
      // A new sender per iteration, destroyed at the end of it, so the per-operation time includes
      // opening, connecting, sending, receiving and closing.
      ipc::shm::IpcChannel tx("bench_open", false);
      tx.Connect(ipc::shm::IpcChannel::kSender);
      char m[32] = "x";
      tx.Send(0, m, sizeof m);
      rx.Recv(0);
    }
    open_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kOpens;
  }

  // The bus itself: ipc::Send from this process (the installer, 10008) to a store client (10001) in
  // another process, each packet with its liveness test and its own channel object, as the bus does.
  double bus_send_us = 0;
  constexpr int kBusSends = 2000;
  {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return 5;
    const pid_t store = ::fork();
    if (store == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      // The child plays the store client: it registers a counting handler for packet 70 and only
      // then writes to the ready pipe, so no packet is sent before it can be handled.
      std::atomic<int> got{0};
      ipc::Initialize(10001);
      // The comma expression counts the packet and reports it handled.
      ipc::IpcManager::Instance().handler()->Register({70, [&](ipc::IpcPacketPtr) { return ++got, true; }});
      const char r = 'r';
      if (::write(ready[1], &r, 1) != 1) _exit(1);
      // The sender says how many it sent; a packet forced out of a full queue never comes.
      int sent = kBusSends;
      // If the count cannot be read it waits for all of them; it polls every 5 ms for at most 10
      // s.
      if (::read(done[0], &sent, sizeof sent) != sizeof sent) sent = kBusSends;
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (got < sent && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ipc::Uninitialize(false);
      // Success means every packet arrived, not just as many as were reported sent.
      _exit(got == kBusSends ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char r;
    if (::read(ready[0], &r, 1) != 1) return 6;
    ::close(ready[0]);
    ipc::Initialize(10008);
    int sent = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kBusSends; ++i) {
      // ipc::Send's result is added as 0 or 1, so sent counts accepted sends; target 10001 and
      // packet 70 match the child's registration.
      sent += ipc::Send(std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(10001, 70, ipc::json{{"n", i}}, false)));
    }
    bus_send_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kBusSends;
    if (::write(done[1], &sent, sizeof sent) != sizeof sent) std::fprintf(stderr, "bus: receiver not told\n");
    ::close(done[1]);
    int status = 0;
    ::waitpid(store, &status, 0);
    ipc::Uninitialize(false);
    if (sent != kBusSends || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // A send with time-out 0 forces its packet over the oldest unread slot of a full queue.
      std::fprintf(stderr, "bus: %d of %d sent, not all received (receiver status %d)\n", sent, kBusSends, status);
    }
  }

  std::printf("round trip, 32 bytes (%d):   shm median %.2f us p99 %.2f us | socket median %.2f us p99 %.2f us"
              " | median ratio shm/socket %.2f\n",
              kRoundTrips, shm_rtt.median_us, shm_rtt.p99_us, sock_rtt.median_us, sock_rtt.p99_us,
              shm_rtt.median_us / sock_rtt.median_us);
  const char* names[2] = {"64 B", "4 KiB"};
  for (int k = 0; k < 2; ++k) {
    std::printf("one way, %-5s (%d):        shm %.0f msg/s | socket %.0f msg/s | ratio shm/socket %.2f\n", names[k],
                kOneWay, shm_rate[k], sock_rate[k], shm_rate[k] / sock_rate[k]);
  }
  std::printf("bus send with its own channel object (open, send, close), 32 bytes: %.1f us each | ratio to "
              "socket round trip %.1f\n", open_us, open_us / sock_rtt.median_us);
  std::printf("ipc::Send to another process (liveness test, channel open, send, close): %.1f us each | ratio to "
              "shm round trip %.1f, to socket round trip %.1f\n", bus_send_us, bus_send_us / shm_rtt.median_us,
              bus_send_us / sock_rtt.median_us);
  // The error_code overload keeps a failed cleanup from throwing at the end.
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
