/*
 * Sends layer log lines to a single sink kept in shared state behind one mutex. Until a sink is
 * set, lines wait in a bounded queue, and the next sink set receives them. The sink runs outside
 * the lock through a shared_ptr copy, so replacing it cannot destroy it during a call already in
 * progress.
 */
#include "platform/layer_log.h"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/never_destroyed.h"

namespace platform {
namespace {

// Lines kept while no sink is set; the oldest go first beyond this.
constexpr size_t kKeptLines = 64;

struct LogState {
  std::mutex lock;
  std::shared_ptr<LayerLogSink> sink;
  std::deque<std::string> kept;
};

LogState& State() {
  static base::NeverDestroyed<LogState> state;  // written to during exit
  return *state;
}

}  // namespace

void SetLayerLogSink(LayerLogSink sink) {
  LogState& s = State();
  std::deque<std::string> kept;
  std::shared_ptr<LayerLogSink> current;
  {
    std::lock_guard guard(s.lock);
    s.sink = sink ? std::make_shared<LayerLogSink>(std::move(sink)) : nullptr;
    // An empty function clears the sink but leaves the queue in place, so a later sink still
    // receives those lines.
    if (s.sink) kept.swap(s.kept);
    current = s.sink;
  }
  if (current) {
    for (const auto& line : kept) (*current)(line);
  }
}

void LayerLog(std::string line) {
  LogState& s = State();
  std::shared_ptr<LayerLogSink> current;
  {
    std::lock_guard guard(s.lock);
    current = s.sink;
    if (!current) {
      // Once 64 lines are kept, each new line pushes out the oldest one.
      if (s.kept.size() >= kKeptLines) s.kept.pop_front();
      s.kept.push_back(std::move(line));
      return;
    }
  }
  (*current)(line);
}

}  // namespace platform
