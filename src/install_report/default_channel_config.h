// The engine's process-wide default channel settings. Only the channel text is read (by the channel
// identity of the event reports); it is present and empty unless something sets it.
#pragma once

#include <optional>
#include <string>

struct DefaultChannelConfig {
  std::optional<std::string> channel = std::string();
};

// The one record, created on first use (thread-safe) and kept until the process ends.
DefaultChannelConfig& GetDefaultChannelConfig();
