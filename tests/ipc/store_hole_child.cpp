// The receiver of the installer's queue under a peer that cuts a chunk store to holes on a full
// /dev/shm (for the forged-peer tests). Runs in a mount namespace of its own, with a small tmpfs as
// /dev/shm:
//
//   store_hole_child <tmpfs size in bytes>
//
// Two real 100 kB messages are sent and received (their chunks are then known to the receiver as
// written); the store's file is cut to nothing and grown back (every page a hole); only chunk 1's
// head is written again, held for the receiver and tagged for a forged message; a slot record names
// chunk 1; the tmpfs is filled. The receiver must drop that message with a line in its log and go on
// receiving. Exit codes: 0 done, 77 no mount namespace here, others a failed step (see below).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/install_logger.h"
#include "fixtures/install_log.h"
#include "ipc/shm/channel.h"
#include "ipc/shm/chunk_storage.h"
#include "ipc/shm/slot_queue.h"
#include "platform/prefix.h"

namespace {

using namespace ipc::shm;

constexpr uint32_t kForgerConn = 0xFFFFFF00u;

int Fail(int code, const std::string& what) {
  std::fprintf(stderr, "store_hole_child: %s\n", what.c_str());
  return code;
}

// Writes every page of the file with the bytes it holds: no page of it is a hole any more.
bool Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> bytes(1 << 16);
  bool ok = true;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), at);
    if (n <= 0) break;
    if (::pwrite(fd, bytes.data(), static_cast<size_t>(n), at) != n) ok = false;
    at += n;
  }
  ::close(fd);
  return ok;
}

// Fills the file system of `dir` until it has no room left.
bool Fill(const std::string& dir) {
  const int fd = ::open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(1 << 16, 'x');
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == ENOSPC) break;
    if (n <= 0) break;
  }
  // What is left is less than a block: fill it byte by page.
  std::vector<char> page(4096, 'x');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  ::close(fd);
  return true;
}

std::string LogText() { return fixtures::TakeInstallLog("store_hole_child", std::ios::app); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // A private /dev/shm of the given size.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  const std::string options = std::string("size=") + argv[1];
  if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, options.c_str()) != 0) return 77;

  InstallLogger::Instance().Open("store_hole_child", std::ios::trunc);
  IpcChannel rx("Installer", true), tx("Installer", true);
  if (!rx.Connect(IpcChannel::kReceiver) || !tx.Connect(IpcChannel::kSender)) return Fail(3, "connect");

  const size_t kLength = 100000;
  const size_t c = ChunkSize(kLength);
  const std::string first(kLength, 'a'), second(kLength, 'b');
  // Both queued before either is read: chunks 0 and 1.
  if (!tx.Send(0, first.data(), first.size()) || !tx.Send(0, second.data(), second.size())) return Fail(4, "send");
  for (const std::string* want : {&first, &second}) {
    const auto got = rx.Recv(5000);
    if (std::string(got.begin(), got.end()) != *want) return Fail(5, "first messages not received");
  }

  // The store cut to nothing and grown back: every page a hole.
  const std::string store = platform::ObjectPath("Global\\__IPC_SHM____CHUNK_INFO__" + std::to_string(c)).string();
  const int fd = ::open(store.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(6, "store not found: " + store);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ::ftruncate(fd, 0) != 0 || ::ftruncate(fd, st.st_size) != 0) {
    return Fail(6, "store not cut");
  }
  // Chunk 1's head alone written again: held for the receiver, tagged for the forged message.
  const uint32_t forged_id = 900001;
  const uint32_t head[2] = {rx.receiver_id(), ChunkTag(kForgerConn, forged_id)};
  if (::pwrite(fd, head, sizeof head, static_cast<off_t>(kChunkStoreHead + c)) != sizeof head) {
    return Fail(6, "chunk head not written");
  }
  ::close(fd);

  // A slot record naming chunk 1, pushed while the queue's page can still be had.
  SlotMessage r{};
  r.conn_id = kForgerConn;
  r.msg_id = forged_id;
  r.remain = static_cast<int32_t>(kLength - 64);
  r.storage = 1;
  const int32_t chunk = 1;
  std::memcpy(r.data, &chunk, sizeof chunk);
  if (Push(tx.queue(), r) != PushResult::kOk) return Fail(7, "forged record not pushed");
  // The queue's pages are all stored before the file system fills up (later messages need them).
  if (!Touch(platform::ObjectPath("Global\\__IPC_SHM__" + QueueObjectName("Installer")).string())) {
    return Fail(7, "queue not touched");
  }
  if (!Fill("/dev/shm")) return Fail(8, "/dev/shm not filled");

  LogText();
  if (!rx.Recv(0).empty()) return Fail(9, "the forged message was handed out");
  const std::string log = LogText();
  if (log.find("store of " + std::to_string(c) + "-byte chunks lost pages to another process") == std::string::npos) {
    return Fail(10, "no line for the lost message:\n" + log);
  }

  // Later messages arrive: a short one, and one that no store can take now (in fragments).
  const std::string small = "after the holes", longer(3000, 'z');
  for (const std::string* m : {&small, &longer}) {
    if (!tx.Send(0, m->data(), m->size())) return Fail(11, "later message not sent");
    const auto got = rx.Recv(5000);
    if (std::string(got.begin(), got.end()) != *m) return Fail(12, "later message not received");
  }
  ::unlink("/dev/shm/fill");
  InstallLogger::Instance().Close();
  return 0;
}
