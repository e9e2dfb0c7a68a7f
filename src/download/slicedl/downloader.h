// The segmented, resumable downloader's front: one object downloads one URL into one target file at a
// time. The transfer is split into byte ranges that run in parallel; a temporary file "<target>.slicedl"
// and an index file "<target>.sdlindex" beside the target let an interrupted download continue where it
// stopped. Progress (every 500 ms), speed (every 1000 ms) and the outcome arrive through callbacks (on
// the downloader's own threads) and the returned future.
//
// Target paths are Windows paths of the prefix ("C:\...\file.7z"; '/' is accepted); they are mapped to
// host paths only when files are touched.
//
//   slicedl::Downloader d;
//   d.set_thread_num(4);
//   auto f = d.start(url, "C:\\ProgramData\\x\\a.7z", nullptr, on_progress, on_speed);
//   slicedl::Result r = f.get();
#pragma once

#include <future>
#include <optional>
#include <memory>
#include <string>

#include "download/slicedl/options.h"

namespace slicedl {

class Downloader {
 public:
  Downloader();
  ~Downloader();  // the owner stops the run and waits for its future first
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultFunctor result_functor, ProgressFunctor progress_functor,
                                   SpeedFunctor speed_functor);
  void stop();
  void pause();
  void resume();
  // 0 idle, 1 downloading, 2 paused.
  int32_t state() const;
  bool downloading() const { return state() != 0; }
  std::shared_future<Result> future() const;
  // Refused (false) while a run is active or above 100.
  bool set_thread_num(int32_t thread_num);

  // The options of the next runs (change them only while idle). The system sets only the thread count;
  // tests and tools use the rest.
  Options& options();

  // Checks a target path and makes it absolute: '/' becomes '\', the file name must be non-empty and
  // free of '"' '*' '/' ':' '<' '>' '?' '\' '|'; a relative path is taken against the current folder.
  // No value when refused.
  static std::optional<std::string> CheckTargetPath(const std::string& path);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace slicedl
