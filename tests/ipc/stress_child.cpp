// Writer and reader processes of the channel stress test.
//
//   stress_child writer <channel> <writer id> <count, -1 = until killed> <seed>
//   stress_child reader <channel> <writers> <count per writer> <victim id or -1>
//   stress_child send <channel> <sent file> <size>...
//                                            sends one message of each size as writer 0, creates the
//                                            file and ends
//   stress_child read <channel> <connected file>   connects as a receiver, creates the file, reads
//                                            one message, holds on a while (its stores with it) and ends
//
// A message carries a header {magic, writer, seq, size, checksum} and a payload. The reader checks
// that every writer's messages arrive exactly once, intact and in order, and exits 0 when they did.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log/install_logger.h"
#include "ipc/shm/channel.h"

namespace {

constexpr uint32_t kMagic = 0x51A5C0DE;
constexpr uint32_t kEnd = 0xFFFFFFFF;

struct Header {
  uint32_t magic, writer, seq, size, checksum;
};

uint32_t Checksum(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

size_t PickSize(std::mt19937& rng) {
  const uint32_t r = rng() % 100;
  if (r < 40) return sizeof(Header) + rng() % (64 - sizeof(Header) + 1);  // one slot
  if (r < 75) return 65 + rng() % 950;                                     // 1 KiB chunks
  if (r < 95) return 1017 + rng() % 4000;                                  // larger chunks
  return 10000 + rng() % 60001;                                            // up to 70 000 bytes
}

std::vector<uint8_t> Message(uint32_t writer, uint32_t seq, size_t size, std::mt19937& rng) {
  std::vector<uint8_t> buf(size);
  for (size_t i = sizeof(Header); i < size; ++i) buf[i] = static_cast<uint8_t>(rng());
  Header h{kMagic, writer, seq, static_cast<uint32_t>(size), Checksum(buf.data() + sizeof(Header), size - sizeof(Header))};
  std::memcpy(buf.data(), &h, sizeof h);
  return buf;
}

// Sends and ends at once: whatever it queued must still reach the receivers.
int SendAndEnd(const std::string& name, const std::string& sent_file, const std::vector<size_t>& sizes) {
  ipc::shm::IpcChannel ch(name, false);
  if (!ch.Connect(ipc::shm::IpcChannel::kSender)) return 10;
  std::mt19937 rng(5);
  for (uint32_t seq = 0; seq < sizes.size(); ++seq) {
    const auto buf = Message(0, seq, sizes[seq], rng);
    if (!ch.Send(20000, buf.data(), buf.size())) return 12;
  }
  std::ofstream(sent_file).put('1');
  return 0;
}

int Writer(const std::string& name, uint32_t id, long count, uint32_t seed) {
  ipc::shm::IpcChannel ch(name, false);
  if (!ch.Connect(ipc::shm::IpcChannel::kSender)) return 10;
  ipc::shm::SharedMemoryHandle progress(false);
  if (!progress.acquire(name + "_progress", 4096)) return 11;
  auto* sent = static_cast<uint32_t*>(progress.get()) + id;
  std::mt19937 rng(seed);
  std::vector<uint8_t> buf;
  for (long seq = 0; count < 0 || seq < count; ++seq) {
    const size_t size = PickSize(rng);
    buf = Message(id, static_cast<uint32_t>(seq), size, rng);
    if (!ch.Send(20000, buf.data(), buf.size())) {
      std::fprintf(stderr, "writer %u: send %ld failed\n", id, seq);
      return 12;
    }
    std::atomic_ref<uint32_t>(*sent).store(static_cast<uint32_t>(seq + 1));
  }
  Header end{kMagic, id, kEnd, sizeof(Header), 0};
  return ch.Send(20000, &end, sizeof end) ? 0 : 13;
}

int CheckMessages(const std::string& name, uint32_t writers, uint32_t per_writer, int victim) {
  ipc::shm::IpcChannel ch(name, false);
  if (!ch.Connect(ipc::shm::IpcChannel::kReceiver)) return 20;
  std::vector<uint32_t> next(writers, 0);
  std::vector<bool> ended(writers, false);
  uint32_t done = 0;
  const uint32_t expected_done = writers - (victim >= 0 ? 1 : 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (done < expected_done) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "reader: timed out (%u of %u writers complete)\n", done, expected_done);
      for (uint32_t w = 0; w < writers; ++w) std::fprintf(stderr, "  writer %u at %u\n", w, next[w]);
      return 21;
    }
    auto msg = ch.Recv(2000);
    if (msg.empty()) continue;
    if (msg.size() < sizeof(Header)) {
      std::fprintf(stderr, "reader: short message of %zu bytes\n", msg.size());
      return 22;
    }
    Header h;
    std::memcpy(&h, msg.data(), sizeof h);
    if (h.magic != kMagic || h.writer >= writers) {
      std::fprintf(stderr, "reader: damaged header\n");
      return 23;
    }
    if (h.seq == kEnd) {
      if (next[h.writer] != per_writer || ended[h.writer]) {
        std::fprintf(stderr, "reader: writer %u ended at %u\n", h.writer, next[h.writer]);
        return 24;
      }
      ended[h.writer] = true;
      ++done;
      continue;
    }
    // The killed writer's messages may have gaps: a chunk store that only it had mapped is gone with
    // it. They must still arrive at most once and in order.
    const bool victim_gap = static_cast<int>(h.writer) == victim && h.seq > next[h.writer];
    if (h.seq != next[h.writer] && !victim_gap) {
      std::fprintf(stderr, "reader: writer %u sent %u, expected %u\n", h.writer, h.seq, next[h.writer]);
      return 25;
    }
    if (h.size != msg.size() || Checksum(msg.data() + sizeof h, msg.size() - sizeof h) != h.checksum) {
      std::fprintf(stderr, "reader: writer %u message %u damaged (%zu bytes)\n", h.writer, h.seq, msg.size());
      return 26;
    }
    next[h.writer] = h.seq + 1;
  }
  if (ch.lost_messages() != 0) {
    std::fprintf(stderr, "reader: %llu messages lost\n", static_cast<unsigned long long>(ch.lost_messages()));
    // Only a killed writer's abandoned claim may cost a slot.
    if (victim < 0) return 27;
  }
  return 0;
}

// The channel logs why a message went missing; a failing reader shows its log.
int Reader(const std::string& name, uint32_t writers, uint32_t per_writer, int victim) {
  InstallLogger& log = InstallLogger::Instance();
  log.Open("stress_reader_" + std::to_string(::getpid()), std::ios::trunc);
  const int rc = CheckMessages(name, writers, per_writer, victim);
  const std::string path = log.host_path();
  log.Close();
  if (rc != 0 && !path.empty()) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) std::fprintf(stderr, "  log: %s\n", line.c_str());
  }
  if (!path.empty()) std::remove(path.c_str());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "send" && argc >= 4) {
    std::vector<size_t> sizes;
    for (int i = 4; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
    return SendAndEnd(argv[2], argv[3], sizes);
  }
  if (mode == "read" && argc >= 4) {
    ipc::shm::IpcChannel ch(argv[2], false);
    if (!ch.Connect(ipc::shm::IpcChannel::kReceiver)) return 30;
    std::ofstream(argv[3]) << "connected";
    if (ch.Recv(30000).empty()) return 31;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return 0;
  }
  if (argc < 6) return 2;
  if (mode == "writer") {
    return Writer(argv[2], static_cast<uint32_t>(std::stoul(argv[3])), std::stol(argv[4]),
                  static_cast<uint32_t>(std::stoul(argv[5])));
  }
  if (mode == "reader") {
    return Reader(argv[2], static_cast<uint32_t>(std::stoul(argv[3])), static_cast<uint32_t>(std::stoul(argv[4])),
                  std::stoi(argv[5]));
  }
  return 2;
}
