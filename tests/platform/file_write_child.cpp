// A child program for the file tests: writes one file through the layer's file API and exits with 0 when
// the call succeeded, else with 1 (printing the Windows error).
//   file_write_child <windows path> <size in bytes> <none|data|name> [<file size limit in bytes>]
// With a limit the child runs under RLIMIT_FSIZE (SIGXFSZ ignored), so that a write past it fails.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[3];
  const platform::FileSync sync = mode == "data"   ? platform::FileSync::kData
                                  : mode == "name" ? platform::FileSync::kDataAndName
                                                   : platform::FileSync::kNone;
  if (argc > 4) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::strtoull(argv[4], nullptr, 10);
    const struct rlimit rl {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
  }
  const std::string data(std::strtoull(argv[2], nullptr, 10), 'n');
  const platform::DWORD r = platform::WriteFileAtomic(argv[1], data, sync);
  if (r != 0) std::printf("%u\n", r);
  return r == 0 ? 0 : 1;
}
