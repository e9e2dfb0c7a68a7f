#include "download/slicedl/reporters.h"

#include "download/slicedl/slice_manager.h"

namespace slicedl {

ProgressHandler::ProgressHandler(Options* options, std::shared_ptr<SliceManager> manager)
    : options_(options), slice_manager_(std::move(manager)) {
  if (options_ && slice_manager_) thread_ = std::thread([this] { Run(); });
}

ProgressHandler::~ProgressHandler() {
  if (thread_.joinable()) thread_.join();
}

void ProgressHandler::Run() {
  for (;;) {
    if (options_->stop_event->Wait(500)) return;
    if (options_->user_stop_event && options_->user_stop_event->IsSet()) return;
    if (options_->progress_functor) {
      options_->progress_functor(slice_manager_->file_size(), slice_manager_->TotalDownloaded());
    }
  }
}

SpeedHandler::SpeedHandler(int64_t start_count, Options* options, std::shared_ptr<SliceManager> manager)
    : start_count_(start_count), last_count_(start_count), options_(options), slice_manager_(std::move(manager)) {
  if (options_ && slice_manager_) thread_ = std::thread([this] { Run(); });
}

SpeedHandler::~SpeedHandler() {
  if (thread_.joinable()) thread_.join();
}

void SpeedHandler::Run() {
  for (;;) {
    if (options_->stop_event->Wait(1000)) return;
    if (options_->user_stop_event && options_->user_stop_event->IsSet()) return;
    int64_t total = slice_manager_->TotalDownloaded();
    int64_t grown = total - last_count_;
    // Bytes of a stopped slice may have been dropped, so the total can fall: that second brought no
    // growth. A report is still made, so that whoever watches for a stall keeps hearing from us.
    if (grown < 0) grown = 0;
    last_count_ = total;
    if (options_->speed_functor) options_->speed_functor(grown);
  }
}

}  // namespace slicedl
