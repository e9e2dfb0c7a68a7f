// Named mutexes against the facilities underneath: an uncontended wait and release against a
// process-shared robust pthread mutex in shared memory and a std::mutex; creating and closing a named
// mutex against opening and closing a plain file of the same folder; two threads contending.
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/instance_lock.h"
#include "platform/named_mutex.h"
#include "platform/prefix.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed nanoseconds divided by the operation count; for example 2 ms over 200000 operations
// gives 10 ns each.
double NsPerOp(Clock::time_point start, int ops) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
}

// Two threads each run ops / 2 lock, increment, unlock cycles on a plain long guarded only by the
// lock under test, so a final count below ops / 2 * 2 (20000 for ops 20000) shows the lock did not
// exclude; the time includes starting and joining both threads.
template <typename Lock, typename Unlock>
double Contended(int ops, Lock lock, Unlock unlock) {
  long counter = 0;
  auto start = Clock::now();
  auto body = [&] {
    for (int i = 0; i < ops / 2; ++i) {
      lock();
      ++counter;
      unlock();
    }
  };
  std::thread a(body), b(body);
  a.join();
  b.join();
  if (counter != ops / 2 * 2) std::fprintf(stderr, "lost updates: %ld\n", counter);
  return NsPerOp(start, ops);
}

}  // namespace

int main(int argc, char** argv) {
  // Default 200000 operations; the create and contended tests below use 1/20 and 1/10 of it.
  const int ops = argc > 1 ? std::atoi(argv[1]) : 200000;
  std::string tmpl = (fs::temp_directory_path() / "quenlix-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  setenv("QUENLIX_PREFIX", tmpl.c_str(), 1);
  platform::ReloadPrefix();

  // Failure to create the mutex ends the run with status 1 before any timing.
  auto named = platform::NamedMutex::Create("Global\\Quenlix_Bench", false);
  if (!named.mutex) return 1;
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) {
    named.mutex->Wait(platform::NamedMutex::kInfinite);
    named.mutex->Release();
  }
  const double named_op = NsPerOp(start, ops);

  // Peer: a robust process-shared pthread mutex in a shared mapping (what a shared-memory lock costs).
  int fd = ::open((platform::ObjectDir() / "peer").c_str(), O_RDWR | O_CREAT, 0600);
  // The file is sized to one page so the shared mapping of that page has backing storage.
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) return 1;
  auto* pm = static_cast<pthread_mutex_t*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // Robust means a lock whose holder died returns EOWNERDEAD to the next locker instead of
  // blocking for ever.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(pm, &attr);
  start = Clock::now();
  for (int i = 0; i < ops; ++i) {
    pthread_mutex_lock(pm);
    pthread_mutex_unlock(pm);
  }
  const double pthread_op = NsPerOp(start, ops);
  std::mutex sm;
  start = Clock::now();
  for (int i = 0; i < ops; ++i) {
    sm.lock();
    sm.unlock();
  }
  const double std_op = NsPerOp(start, ops);

  const int creates = ops / 20;
  start = Clock::now();
  for (int i = 0; i < creates; ++i) {
    // Acquiring and releasing by name each time, so every pair includes creating and closing the
    // object.
    AcquireNamedMutex("Quenlix_Bench_Instance", true);
    ReleaseNamedMutex("Quenlix_Bench_Instance", true);
  }
  const double create_op = NsPerOp(start, creates);
  const std::string plain = (platform::ObjectDir() / "plain").string();
  start = Clock::now();
  for (int i = 0; i < creates; ++i) {
    // The baseline creates, closes and unlinks a file in the same object folder each iteration.
    int f = ::open(plain.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::close(f);
    ::unlink(plain.c_str());
  }
  const double file_op = NsPerOp(start, creates);

  const int contended_ops = ops / 10;
  const double named_contended = Contended(
      contended_ops, [&] { named.mutex->Wait(platform::NamedMutex::kInfinite); }, [&] { named.mutex->Release(); });
  const double pthread_contended =
      Contended(contended_ops, [&] { pthread_mutex_lock(pm); }, [&] { pthread_mutex_unlock(pm); });

  std::printf("uncontended wait+release: named %.0f ns, robust pthread %.0f ns (x%.1f), std::mutex %.0f ns (x%.1f)\n",
              named_op, pthread_op, named_op / pthread_op, std_op, named_op / std_op);
  std::printf("acquire+release instance lock: %.0f ns, open+close+unlink of a file %.0f ns (x%.1f)\n", create_op,
              file_op, create_op / file_op);
  std::printf("two threads contending: named %.0f ns/op, robust pthread %.0f ns/op (x%.1f)\n", named_contended,
              pthread_contended, named_contended / pthread_contended);

  ::munmap(pm, 4096);
  ::close(fd);
  // The mutex is closed before its folder is removed; both removals ignore errors.
  named.mutex.reset();
  std::error_code ec;
  fs::remove_all(platform::ObjectDir(), ec);
  fs::remove_all(tmpl, ec);
  return 0;
}
