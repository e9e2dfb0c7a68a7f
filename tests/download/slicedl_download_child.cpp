// Downloads one file with the segmented downloader and exits with the result code. The parent test
// kills it at a random point to show that a later run resumes.
//   slicedl_download_child <url> <windows target path> <threads> <slice size>
// The prefix comes from QUENLIX_PREFIX (the parent's); its settings name the trusted CA file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "download/slicedl/downloader.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s url target threads slice_size\n", argv[0]);
    return 100;
  }
  slicedl::Downloader d;
  d.set_thread_num(std::atoi(argv[3]));
  d.options().slice_policy = 1;
  d.options().slice_policy_value = std::atoll(argv[4]);
  // Small caches and frequent index updates, so that a kill finds much of the download on disk.
  d.options().disk_cache_size = 64 * 1024;
  d.options().index_update_interval_ms = 200;
  // The verbose output goes to stderr: the test shows it when it fails.
  d.options().verbose_functor = [](const std::string& text) {
    if (text.find("Range:") != std::string::npos || text.find("failed") != std::string::npos ||
        text.find("not ") != std::string::npos || text.find("Re-download") != std::string::npos ||
        text.find("Load") != std::string::npos || text.find("Disk:") != std::string::npos ||
        text.find("split") != std::string::npos)
      std::fprintf(stderr, "[child %d] %s", static_cast<int>(getpid()), text.c_str());
  };
  auto f = d.start(argv[1], argv[2], nullptr, nullptr, nullptr);
  slicedl::Result r = f.get();
  std::printf("result %s\n", slicedl::ResultName(r));
  return static_cast<int>(r);
}
