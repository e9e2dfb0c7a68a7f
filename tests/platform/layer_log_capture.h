// Collects what the platform layer logs while it lives (platform/layer_log.h).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layer_log.h"

class LayerLogCapture {
 public:
  LayerLogCapture() {
    platform::SetLayerLogSink([this](std::string_view line) {
      std::lock_guard guard(mutex_);
      lines_.emplace_back(line);
    });
    Clear();  // lines kept from before belong to earlier work
  }
  ~LayerLogCapture() { platform::SetLayerLogSink({}); }
  LayerLogCapture(const LayerLogCapture&) = delete;
  LayerLogCapture& operator=(const LayerLogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  // Lines that contain every one of `parts`.
  size_t Count(std::initializer_list<std::string_view> parts) const {
    std::lock_guard guard(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](std::string_view p) { return line.find(p) != std::string::npos; });
    }));
  }
  void Clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};
