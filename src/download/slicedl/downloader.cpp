#include "download/slicedl/downloader.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "download/slicedl/entry_handler.h"
#include "download/slicedl/file_util.h"
#include "platform/prefix.h"

namespace slicedl {

struct Downloader::Impl {
  Options options;
  std::shared_ptr<EntryHandler> entry;
  mutable std::mutex mu;  // guards `entry` against calls from several threads
  // The tasks that deliver early outcomes; joined before a new start and at destruction.
  std::vector<std::thread> early;
};

Downloader::Downloader() : impl_(new Impl) {}

Downloader::~Downloader() {
  std::shared_ptr<EntryHandler> entry;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    entry = std::move(impl_->entry);
  }
  // An owner that did not stop its run first: stop it rather than wait for a transfer that may never end.
  if (entry && entry->state() != kRunIdle) entry->Stop();
  entry.reset();
  for (auto& t : impl_->early) t.join();
  delete impl_;
}

Options& Downloader::options() { return impl_->options; }

std::optional<std::string> Downloader::CheckTargetPath(const std::string& input) {
  std::string path = input;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  size_t slash = path.find_last_of('\\');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name.find_first_of("\"*/:<>?\\|") != std::string::npos) return std::nullopt;
  if (Utf8ToUtf16(path).empty()) return std::nullopt;
  bool absolute = (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                   path[2] == '\\') ||
                  path.rfind("\\\\", 0) == 0;
  if (!absolute) {
    if (path.size() >= 2 && path[1] == ':') return std::nullopt;  // drive-relative: refused
    std::string base;
    if (!path.empty() && path[0] == '\\') {
      base = "C:";
    } else {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec) return std::nullopt;
      auto win = platform::ToWindowsPath(cwd);
      if (!win) return std::nullopt;
      base = *win;
      if (base.empty() || base.back() != '\\') base += '\\';
    }
    path = base + path;
  }
  std::string full = platform::NormalizeWindowsPath(path);
  if (full.empty()) return std::nullopt;
  return full;
}

std::shared_future<Result> Downloader::start(const std::string& url, const std::string& target_file_path,
                                             ResultFunctor result_functor, ProgressFunctor progress_functor,
                                             SpeedFunctor speed_functor) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Result early = SUCCESSED;
  std::optional<std::string> target;
  if (impl_->entry && (impl_->entry->state() == kRunDownloading || impl_->entry->state() == kRunPaused)) {
    early = ALREADY_DOWNLOADING;
  } else if (url.empty()) {
    early = INVALID_URL;
  } else if (!(target = CheckTargetPath(target_file_path))) {
    early = INVALID_TARGET_FILE_PATH;
  }
  if (early != SUCCESSED) {
    auto promise = std::make_shared<std::promise<Result>>();
    std::shared_future<Result> f = promise->get_future().share();
    impl_->early.emplace_back([promise, early, fn = std::move(result_functor)] {
      if (fn) fn(early);
      promise->set_value(early);
    });
    return f;
  }
  // The new run replaces the previous run object, which ends on its own (it was stopped, or its
  // transfer phase is over). Nothing here waits for it: the caller may be one of its own threads (the
  // engine restarts a stalled download from inside the speed callback). The new run waits for it
  // before it touches the options or the files.
  RunSetup setup;
  size_t b = url.find_first_not_of(' ');
  size_t e = url.find_last_not_of(' ');
  setup.url = b == std::string::npos ? std::string() : url.substr(b, e - b + 1);
  setup.target_file_path = *target;
  setup.result_functor = std::move(result_functor);
  setup.progress_functor = std::move(progress_functor);
  setup.speed_functor = std::move(speed_functor);
  std::shared_ptr<EntryHandler> previous = std::move(impl_->entry);
  impl_->entry = std::make_shared<EntryHandler>();
  return impl_->entry->Start(&impl_->options, std::move(previous), std::move(setup));
}

void Downloader::stop() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->entry) impl_->entry->Stop();
}

void Downloader::pause() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->entry) impl_->entry->Pause();
}

void Downloader::resume() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->entry) impl_->entry->Resume();
}

int32_t Downloader::state() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->entry ? impl_->entry->state() : kRunIdle;
}

std::shared_future<Result> Downloader::future() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->entry ? impl_->entry->future() : std::shared_future<Result>();
}

bool Downloader::set_thread_num(int32_t thread_num) {
  if (thread_num > 100 || state() != kRunIdle) return false;
  impl_->options.thread_num = thread_num;
  return true;
}

}  // namespace slicedl
