// What the layer has to say about damaged state it worked around (a settings file that does not parse,
// a registry file SQLite refuses, an object file that was no object): one line each, handed to the
// program's log. The layer has no log of its own and never prints; lines written before a sink is set
// (settings are read before the log opens) are kept, at most a few dozen, and handed over when it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

using LayerLogSink = std::function<void(std::string_view line)>;

// Sets (or, with an empty function, removes) the sink. Lines kept meanwhile go to a new sink at once.
// The sink is called from whichever thread wrote the line, without the registry's or the settings
// cache's lock held.
void SetLayerLogSink(LayerLogSink sink);

// Writes one line.
void LayerLog(std::string line);

}  // namespace platform
