// A peer that holds many chunk stores (for the forged-peer tests):
//
//   store_keeper_child <count> <first chunk size> <ready file>
//
// Makes `count` stores of the chunk sizes first, first + 1024, ... (as a sender would), writes the
// ready file, and holds them until it is ended (or its parent is).
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ipc/shm/chunk_storage.h"
#include "ipc/shm/shm_objects.h"

int main(int argc, char** argv) {
  using namespace ipc::shm;
  if (argc != 4) return 2;
  // A test that dies must not leave its stores (and its output pipe) held.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 4;
  const long count = std::atol(argv[1]);
  const size_t first = std::strtoul(argv[2], nullptr, 10);
  std::vector<std::unique_ptr<SharedMemoryHandle>> stores;
  for (long i = 0; i < count; ++i) {
    const size_t c = first + 1024 * static_cast<size_t>(i);
    stores.push_back(std::make_unique<SharedMemoryHandle>(true));
    if (!stores.back()->acquire("__CHUNK_INFO__" + std::to_string(c), ChunkStoreSize(c), true)) {
      std::fprintf(stderr, "store_keeper_child: store %zu not made\n", c);
      return 3;
    }
  }
  std::ofstream(argv[3]) << "ready\n";
  for (;;) ::pause();
}
