/*
 * Parses skin XML with pugixml into a `WindowSpec` tree, mapping element names to `ControlKind`s
 * recursively and copying attributes verbatim; small helpers parse integers, booleans, edge lists
 * and colours. `Resources` keeps one process-wide store, guarded by a mutex, that holds the
 * unpacked ZIP entries under lower-cased, slash-separated names plus a fallback folder. `Read`
 * takes absolute names from disk; other names it looks up in the archive, then in the folder.
 */
#include "ui/skin.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>

#include "platform/file.h"
#include "platform/prefix.h"

namespace ui {

std::string ControlSpec::Get(std::string_view key, std::string_view fallback) const {
  auto it = attributes.find(std::string(key));
  return it == attributes.end() ? std::string(fallback) : it->second;
}

// Leading spaces are skipped so "4, 4" parses per part. `from_chars` stops at the first non-digit,
// so "12px" gives 12; an empty, non-numeric or out-of-range text gives the fallback.
int ParseInt(std::string_view text, int fallback) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() ? v : fallback;
}

// Only the exact texts "true", "1", "false" and "0" are recognised; "True" or "yes" give the
// fallback.
bool ParseBool(std::string_view text, bool fallback) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return fallback;
}

// Example: "432,16,16,0" gives left 432, top 16, right 16, bottom 0; "4,4" gives 4,4,0,0; parts
// after the fourth are ignored, and an empty part gives 0.
Edges ParseEdges(std::string_view text) {
  int v[4] = {0, 0, 0, 0};
  size_t i = 0;
  while (i < 4 && !text.empty()) {
    const size_t comma = text.find(',');
    v[i++] = ParseInt(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Edges{v[0], v[1], v[2], v[3]};
}

std::optional<uint32_t> ParseColor(std::string_view text) {
  if (text.starts_with('#')) {
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
  }
  // After the prefix is removed, exactly 6 or 8 hex digits must remain, and every character must
  // be consumed.
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  // Six digits get an opaque alpha: "#333333" becomes 0xFF333333, the same value as "#ff333333".
  if (text.size() == 6) v |= 0xFF000000u;
  return v;
}

namespace {

std::optional<ControlKind> KindOf(std::string_view element) {
  static const std::pair<std::string_view, ControlKind> kinds[] = {
      {"VerticalLayout", ControlKind::kVertical}, {"HorizontalLayout", ControlKind::kHorizontal},
      {"Control", ControlKind::kControl},         {"Label", ControlKind::kLabel},
      {"Button", ControlKind::kButton},           {"Option", ControlKind::kOption},
      {"Progress", ControlKind::kProgress},       {"Edit", ControlKind::kEdit}};
  for (const auto& [name, kind] : kinds) {
    if (name == element) return kind;
  }
  return std::nullopt;
}

// Text and comment nodes are skipped. The first failing descendant aborts the whole parse, and
// `error` then names the unknown element.
bool ReadControl(const pugi::xml_node& node, ControlSpec& out, std::string* error) {
  auto kind = KindOf(node.name());
  if (!kind) {
    if (error) *error = std::string("unknown element ") + node.name();
    return false;
  }
  out.kind = *kind;
  for (const pugi::xml_attribute& a : node.attributes()) out.attributes[a.name()] = a.value();
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    ControlSpec spec;
    if (!ReadControl(child, spec, error)) return false;
    out.children.push_back(std::move(spec));
  }
  return true;
}

}  // namespace

std::optional<WindowSpec> ParseSkin(std::string_view xml, std::string* error) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    if (error) *error = parsed.description();
    return std::nullopt;
  }
  const pugi::xml_node window = doc.child("Window");
  if (!window) {
    if (error) *error = "no <Window>";
    return std::nullopt;
  }
  WindowSpec spec;
  // Window attributes are read as edge lists even when they hold one or two values: size's first
  // two parts become width and height, and a missing attribute reads as "" and gives 0.
  const Edges size = ParseEdges(window.attribute("size").value());
  spec.width = size.left;
  spec.height = size.top;
  const Edges max = ParseEdges(window.attribute("maxinfo").value());
  spec.max_width = max.left;
  spec.max_height = max.top;
  // The caption height is the fourth part: "0,0,0,32" gives 32.
  spec.caption_height = ParseEdges(window.attribute("caption").value()).bottom;
  spec.corner_radius = ParseEdges(window.attribute("roundcorner").value()).left;
  spec.shadow_size = ParseInt(window.attribute("shadowsize").value());
  // An absent or unparsable colour gives 0.
  spec.shadow_color = ParseColor(window.attribute("shadowcolor").value()).value_or(0);
  spec.bkimage = window.attribute("bkimage").value();
  bool have_root = false;
  // `Font` elements may come before or after the layout; any other element is taken as the root,
  // and a second one fails the parse.
  for (const pugi::xml_node& child : window.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == "Font") {
      FontSpec font;
      font.id = child.attribute("id").as_int();
      font.family = child.attribute("name").value();
      font.size = child.attribute("size").as_int(12);
      font.bold = child.attribute("bold").as_bool();
      spec.fonts.push_back(font);
      continue;
    }
    if (have_root) {
      if (error) *error = "more than one root layout";
      return std::nullopt;
    }
    if (!ReadControl(child, spec.root, error)) return std::nullopt;
    have_root = true;
  }
  // A window without a root layout or without a positive width and height is refused, even when
  // the XML is well-formed.
  if (!have_root || spec.width <= 0 || spec.height <= 0) {
    if (error) *error = "a window needs a size and one root layout";
    return std::nullopt;
  }
  return spec;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Archive keys and lookups both pass through here. For example, ".\IMG\x.png" becomes
// "./img/x.png" and then "img/x.png", so case and separator style do not matter.
std::string NormalizeName(std::string_view name) {
  std::string out = Lower(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (out.starts_with("./")) out.erase(0, 2);
  return out;
}

// A single instance exists, created on first use by `GetStore`; `mutex` guards every other field.
struct Store {
  std::mutex mutex;
  bool archive_open = false;
  std::map<std::string, std::string> entries;  // lower-case name -> bytes
  std::string folder;
};

Store& GetStore() {
  static Store store;
  return store;
}

// A skin file (a layout or a picture) is at most a few megabytes; a larger one is no skin file.
constexpr uint64_t kSkinFileLimit = 32 * 1024 * 1024;

// Only a regular file is read, without waiting on a FIFO at its name.
std::optional<std::string> ReadHostFile(const std::filesystem::path& path) {
  std::string data;
  if (platform::ReadHostFile(path, &data, kSkinFileLimit) != platform::ERROR_SUCCESS) return std::nullopt;
  return data;
}

// Accepts host paths starting with '/' and drive-letter paths such as "C:\x" or "c:/x".
bool IsAbsoluteName(std::string_view name) {
  return name.starts_with('/') ||
         (name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
          (name[2] == '\\' || name[2] == '/'));
}

}  // namespace

// Entries are gathered into a local map and installed under the lock only after the whole read.
// Any read error leaves the archive closed and the store empty, discarding the old entries too.
bool Resources::SetArchive(std::span<const uint8_t> zip) {
  std::map<std::string, std::string> entries;
  bool ok = !zip.empty();
  if (ok) {
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    ok = archive_read_open_memory(a, zip.data(), zip.size()) == ARCHIVE_OK;
    archive_entry* entry = nullptr;
    while (ok) {
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) {
        ok = false;
        break;
      }
      // Directories and other non-regular entries are skipped; a later entry with the same
      // normalized name overwrites an earlier one.
      if (archive_entry_filetype(entry) != AE_IFREG) continue;
      std::string data;
      char buffer[16384];
      la_ssize_t n;
      while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
      if (n < 0) {
        ok = false;
        break;
      }
      entries[NormalizeName(archive_entry_pathname(entry))] = std::move(data);
    }
    archive_read_free(a);
  }
  Store& s = GetStore();
  std::lock_guard lock(s.mutex);
  s.archive_open = ok;
  s.entries = ok ? std::move(entries) : std::map<std::string, std::string>{};
  return ok;
}

// Replaces only the folder; the archive's state is untouched.
void Resources::SetFolder(std::string host_folder) {
  Store& s = GetStore();
  std::lock_guard lock(s.mutex);
  s.folder = std::move(host_folder);
}

void Resources::Clear() {
  Store& s = GetStore();
  std::lock_guard lock(s.mutex);
  s.archive_open = false;
  s.entries.clear();
  s.folder.clear();
}

bool Resources::IsArchiveOpen() {
  Store& s = GetStore();
  std::lock_guard lock(s.mutex);
  return s.archive_open;
}

bool Resources::HasEntry(std::string_view name) {
  Store& s = GetStore();
  std::lock_guard lock(s.mutex);
  return s.entries.count(NormalizeName(name)) != 0;
}

// A drive-letter name is converted by `platform::ToHostPath`, and a failed conversion yields
// nothing.
std::optional<std::string> Resources::Read(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (IsAbsoluteName(name)) {
    if (name.starts_with('/')) return ReadHostFile(std::filesystem::path(std::string(name)));
    auto host = platform::ToHostPath(name);
    if (!host) return std::nullopt;
    return ReadHostFile(*host);
  }
  std::string folder;
  {
    Store& s = GetStore();
    std::lock_guard lock(s.mutex);
    // The archive is searched first; a hit returns a copy of the entry's bytes.
    auto it = s.entries.find(NormalizeName(name));
    if (it != s.entries.end()) return it->second;
    // The folder is copied under the lock, and the disk read happens after the lock is released,
    // so file I/O never holds the mutex.
    folder = s.folder;
  }
  if (folder.empty()) return std::nullopt;
  std::string relative(name);
  // Unlike the archive lookup, the folder lookup keeps the name's case; only backslashes become
  // host separators.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // Any name that contains ".." anywhere is refused.
  if (relative.find("..") != std::string::npos) return std::nullopt;
  return ReadHostFile(std::filesystem::path(folder) / relative);
}

}  // namespace ui
