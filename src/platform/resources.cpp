/*
 * Keeps an in-process table of embedded resources that ResourceRegistration objects fill and
 * FindResource searches. Entries are keyed by type and id, both upper-cased (ASCII), so lookups
 * ignore ASCII case, and a later registration of the same key replaces the earlier one.
 */
#include "platform/resources.h"

#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "base/ascii.h"
#include "base/never_destroyed.h"

namespace platform {
namespace {

struct Entry {
  const unsigned char* begin;
  const unsigned char* end;
};

// The NUL separator keeps type "AB" with id "C" apart from type "A" with id "BC".
std::string Key(std::string_view type, std::string_view id) {
  return base::ToUpperAscii(type) + '\0' + base::ToUpperAscii(id);
}

// Filled during static initialisation, read afterwards.
std::mutex& TableMutex() {
  // A function-local static is built on first use, so registrations made from other static
  // initialisers find it ready.
  static base::NeverDestroyed<std::mutex> m;
  return *m;
}
std::map<std::string, Entry>& Table() {
  static base::NeverDestroyed<std::map<std::string, Entry>> t;
  return *t;
}

// Only its address matters: it is the one module handle FindResource answers for.
const char g_module_anchor = 0;

}  // namespace

ModuleHandle CurrentModule() { return &g_module_anchor; }

ResourceRegistration::ResourceRegistration(const char* type, const char* id, const unsigned char* begin,
                                           const unsigned char* end) {
  std::lock_guard lock(TableMutex());
  Table()[Key(type, id)] = Entry{begin, end};
}

std::optional<std::span<const uint8_t>> FindResource(ModuleHandle module, std::string_view type,
                                                     std::string_view id) {
  // An empty type or id finds nothing.
  if (module != CurrentModule() || type.empty() || id.empty()) return std::nullopt;
  std::lock_guard lock(TableMutex());
  auto it = Table().find(Key(type, id));
  if (it == Table().end()) return std::nullopt;
  return std::span<const uint8_t>(it->second.begin, static_cast<size_t>(it->second.end - it->second.begin));
}

// A numeric id is looked up as its decimal text, so 5 matches an entry registered with id "5".
std::optional<std::span<const uint8_t>> FindResource(ModuleHandle module, std::string_view type, int id) {
  return FindResource(module, type, std::to_string(id));
}

}  // namespace platform
