#include "common/log/log_excerpt.h"

#include <fmt/format.h>

std::string LogExcerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Step back over continuation bytes (10xxxxxx) to the lead byte of the sequence cut through, and leave
  // that sequence out; at most three steps, so a text that is no UTF-8 is still cut near the limit.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}
