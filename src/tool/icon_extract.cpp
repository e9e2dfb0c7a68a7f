/*
 * Rebuilds an .ico file from an icon group resource and its image resources. BuildIconFile reads
 * the group header and entries through an IconResourceLookup and looks up each image by the id in
 * its entry. It then writes a new header, one directory entry per image found and the image bytes.
 * ReleaseIconResource and WriteAppIconFile apply this to group kAppIconGroupId, writing to a
 * stream or atomically to a file.
 */
#include "tool/icon_extract.h"

#include <ostream>
#include <string>
#include <vector>

#include "common/log/install_logger.h"
#include "platform/file.h"
#include "platform/resources.h"

namespace {

// The header holds reserved, type and count at 2 bytes each. A group entry is 14 bytes, with the
// image id in its last 2. A file directory entry is 16 bytes: the same first 8 bytes, then a
// 4-byte size and a 4-byte offset.
constexpr size_t kHeaderSize = 6;
constexpr size_t kGroupEntrySize = 14;
constexpr size_t kDirEntrySize = 16;

// Little-endian read of `bytes` bytes at `at`, with no bounds check, so callers check sizes first.
// For example, bytes 0E 00 read as 14.
uint32_t Le(std::span<const uint8_t> d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | d[at + static_cast<size_t>(i)];
  return v;
}

void PutLe(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The spans only point into the lookup's resource memory, which must stay valid until the file is
// built.
struct Image {
  std::span<const uint8_t> group_entry;  // the first 8 bytes of the group entry: size, colours, planes, bits
  std::span<const uint8_t> data;
};

}  // namespace

IconResourceLookup ModuleIconResources() {
  return [](int type, int id) {
    // The numeric type is passed as its decimal text, so 14 becomes "14".
    return platform::FindResource(platform::CurrentModule(), std::to_string(type), id);
  };
}

std::optional<std::string> BuildIconFile(const IconResourceLookup& lookup, int group_id) {
  const auto group = lookup ? lookup(kRtGroupIcon, group_id) : std::nullopt;
  if (!group) {
    QLOG("warning!. not find icon res");
    return std::nullopt;
  }
  // The header must be that of an icon group, and its entries must lie inside the resource.
  const size_t count = group->size() >= kHeaderSize ? Le(*group, 4, 2) : 0;
  if (group->size() < kHeaderSize || Le(*group, 0, 2) != 0 || Le(*group, 2, 2) != 1 ||
      group->size() < kHeaderSize + kGroupEntrySize * count) {
    QLOG("warning. load icon resource failed");
    return std::nullopt;
  }

  std::vector<Image> images;
  for (size_t i = 0; i < count; ++i) {
    const auto entry = group->subspan(kHeaderSize + kGroupEntrySize * i, kGroupEntrySize);
    const int image_id = static_cast<int>(Le(entry, 12, 2));
    const auto data = lookup(kRtIcon, image_id);
    if (!data) {
      QLOG("not find icon {}", image_id);
      continue;  // left out: the header counts only what is written
    }
    images.push_back(Image{entry.first(8), *data});
  }
  if (images.empty()) {
    QLOG("warning. no icon image of the group could be found");
    return std::nullopt;
  }

  std::string file;
  PutLe(file, 0, 2);  // reserved
  PutLe(file, 1, 2);  // type: icon
  PutLe(file, static_cast<uint32_t>(images.size()), 2);
  // Images start after the header and all entries. With two images of 1000 and 500 bytes, the
  // offsets are 38 and 1038.
  size_t offset = kHeaderSize + kDirEntrySize * images.size();
  for (size_t i = 0; i < images.size(); ++i) {
    file.append(reinterpret_cast<const char*>(images[i].group_entry.data()), images[i].group_entry.size());
    // The size of the image as written, so that readers find exactly its bytes.
    PutLe(file, static_cast<uint32_t>(images[i].data.size()), 4);
    PutLe(file, static_cast<uint32_t>(offset), 4);
    QLOG("write offset {} len {} offset {} len {}", kHeaderSize + kDirEntrySize * i, kDirEntrySize, offset,
         images[i].data.size());
    offset += images[i].data.size();
  }
  for (const Image& image : images) {
    file.append(reinterpret_cast<const char*>(image.data.data()), image.data.size());
  }
  return file;
}

void ReleaseIconResource(std::ostream& out, const IconResourceLookup& lookup) {
  const auto file = BuildIconFile(lookup, kAppIconGroupId);
  if (!file) return;
  out.write(file->data(), static_cast<std::streamsize>(file->size()));
  QLOG("success release icon");
}

void ReleaseIconResource(std::ostream& out) { ReleaseIconResource(out, ModuleIconResources()); }

bool WriteAppIconFile(std::string_view windows_path) {
  const auto file = BuildIconFile(ModuleIconResources(), kAppIconGroupId);
  if (!file) return false;
  if (platform::WriteFileAtomic(windows_path, *file, platform::FileSync::kNone) != platform::ERROR_SUCCESS) {
    return false;
  }
  QLOG("success release icon");
  return true;
}
