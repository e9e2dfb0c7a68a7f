// The progress reporter (every 500 ms: total size and bytes downloaded) and the speed reporter (every
// 1000 ms: bytes received since its previous report), each on a thread of its own that ends when the
// run's stop event is signalled.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "download/slicedl/options.h"

namespace slicedl {

class SliceManager;

class ProgressHandler {
 public:
  ProgressHandler(Options* options, std::shared_ptr<SliceManager> manager);
  virtual ~ProgressHandler();  // waits for the thread

 private:
  void Run();
  std::thread thread_;
  Options* options_;
  std::shared_ptr<SliceManager> slice_manager_;
};

class SpeedHandler {
 public:
  SpeedHandler(int64_t start_count, Options* options, std::shared_ptr<SliceManager> manager);
  virtual ~SpeedHandler();  // waits for the thread

 private:
  void Run();
  std::thread thread_;
  int64_t start_count_;
  int64_t last_count_;
  Options* options_;
  std::shared_ptr<SliceManager> slice_manager_;
};

}  // namespace slicedl
