/*
 * Converts shell links to and from the .lnk binary layout. EncodeShellLink writes a fixed header,
 * then a LinkInfo block holding the target as an ANSI and a UTF-16 local base path, then counted
 * strings for name, arguments and icon location, and ends with an empty extra-data block.
 * DecodeShellLink walks the same layout through a bounds-checked Reader: it skips an ID list,
 * builds the target from the LinkInfo base path plus suffix, and reads the string data in flag
 * order. SaveShellLink and LoadShellLink add the file write and a size-limited read.
 */
#include "platform/shell_link.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "base/utf.h"
#include "platform/file.h"
#include "platform/prefix.h"

namespace platform {

namespace {

// The header's first field is its own size; the decoder rejects any other value.
constexpr uint32_t kHeaderSize = 0x4C;
// The class identifier at offset 4 of every header; the decoder compares it byte for byte.
constexpr std::array<uint8_t, 16> kLinkClsid = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// LinkFlags.
constexpr uint32_t kHasLinkTargetIdList = 0x01;
constexpr uint32_t kHasLinkInfo = 0x02;
constexpr uint32_t kHasName = 0x04;
constexpr uint32_t kHasRelativePath = 0x08;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kShowNormal = 1;
// LinkInfo: a header with the Unicode offsets, a volume id and the local base path.
constexpr uint32_t kLinkInfoHeaderSize = 0x24;
// A header this short has only the ANSI offsets, at 0x10 and 0x18; the decoder accepts it.
constexpr uint32_t kLinkInfoMinHeaderSize = 0x1C;  // without the Unicode offsets
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x01;
constexpr uint32_t kDriveFixed = 3;
// 17 bytes: size, drive type, serial number and label offset (4 bytes each), plus the one-byte
// empty label that label offset 0x10 points at.
constexpr uint32_t kVolumeIdSize = 0x11;  // four fields and an empty label

// Little-endian, as every integer in the format.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutUtf16(std::string& out, std::u16string_view text) {
  for (char16_t c : text) Put16(out, static_cast<uint16_t>(c));
}
// StringData: a count of UTF-16 units, then the units without a terminator.
void PutCountedString(std::string& out, std::string_view utf8) {
  const std::u16string wide = base::Utf8ToUtf16(utf8);
  // The count field is 16 bits, so longer text is cut to 0xFFFF units and the count still matches
  // the units written.
  Put16(out, static_cast<uint16_t>(std::min<size_t>(wide.size(), 0xFFFF)));
  PutUtf16(out, std::u16string_view(wide).substr(0, 0xFFFF));
}
// The ANSI copy of the base path: ASCII kept, anything else '?' (the Unicode copy is exact).
std::string AnsiCopy(std::string_view utf8) {
  std::string out;
  // Works per UTF-16 unit, so a surrogate pair becomes two '?' and the ANSI copy has as many bytes
  // as the wide copy has units.
  for (char16_t c : base::Utf8ToUtf16(utf8)) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // Compares n against the bytes left instead of computing offset + n, which could wrap around.
  bool Has(size_t offset, size_t n) const { return offset <= data_.size() && n <= data_.size() - offset; }
  std::optional<uint32_t> U32(size_t offset) const {
    if (!Has(offset, 4)) return std::nullopt;
    uint32_t v = 0;
    // Assembles the value from the highest byte down, which reads it little-endian.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data_[offset + i]);
    return v;
  }
  std::optional<uint16_t> U16(size_t offset) const {
    if (!Has(offset, 2)) return std::nullopt;
    return static_cast<uint16_t>(static_cast<uint8_t>(data_[offset]) | (static_cast<uint8_t>(data_[offset + 1]) << 8));
  }
  // A zero-terminated 8-bit string inside [offset, end).
  std::optional<std::string> CString(size_t offset, size_t end) const {
    std::string out;
    for (size_t i = offset; i < end && i < data_.size(); ++i) {
      if (data_[i] == '\0') return out;
      out.push_back(data_[i]);
    }
    return std::nullopt;
  }
  // A zero-terminated UTF-16 string inside [offset, end).
  std::optional<std::string> WString(size_t offset, size_t end) const {
    std::u16string out;
    // The bound on i + 1 keeps both bytes of each unit inside the range, so dereferencing U16
    // never meets an empty value.
    for (size_t i = offset; i + 1 < end && i + 1 < data_.size(); i += 2) {
      const char16_t c = *U16(i);
      if (c == 0) return base::Utf16ToUtf8(out);
      out.push_back(c);
    }
    return std::nullopt;
  }

 private:
  std::string_view data_;
};

}  // namespace

std::string EncodeShellLink(const ShellLink& link) {
  // No target ID list is written; readers find the target only through LinkInfo.
  uint32_t flags = kHasLinkInfo | kIsUnicode;
  // An empty name is left out: readers take a zero-length name string as malformed.
  if (!link.description.empty()) flags |= kHasName;
  if (!link.arguments.empty()) flags |= kHasArguments;
  if (!link.icon_location.empty()) flags |= kHasIconLocation;

  std::string out;
  Put32(out, kHeaderSize);
  out.append(reinterpret_cast<const char*>(kLinkClsid.data()), kLinkClsid.size());
  Put32(out, flags);
  Put32(out, kFileAttributeNormal);
  // Each time is an 8-byte FILETIME, written as two zero halves.
  for (int i = 0; i < 3; ++i) {  // creation, access and write times: unknown
    Put32(out, 0);
    Put32(out, 0);
  }
  Put32(out, 0);  // file size
  // A negative index is stored as its two's-complement bits; the decoder casts it back.
  Put32(out, static_cast<uint32_t>(link.icon_index));
  Put32(out, kShowNormal);
  Put16(out, 0);  // hot key
  // Reserved fields; the header now totals 0x4C bytes.
  Put16(out, 0);
  Put32(out, 0);
  Put32(out, 0);

  // LinkInfo.
  const std::string ansi = AnsiCopy(link.target);
  const std::u16string wide = base::Utf8ToUtf16(link.target);
  // Offsets are relative to the block start. For target "C:\a": volume 36, base 53, suffix 58,
  // Unicode base 59, Unicode suffix 69 (59 + 5 units × 2), and size 71.
  const uint32_t volume_offset = kLinkInfoHeaderSize;
  const uint32_t base_offset = volume_offset + kVolumeIdSize;
  const uint32_t suffix_offset = base_offset + static_cast<uint32_t>(ansi.size()) + 1;
  const uint32_t base_offset_unicode = suffix_offset + 1;
  const uint32_t suffix_offset_unicode = base_offset_unicode + static_cast<uint32_t>(wide.size() + 1) * 2;
  const uint32_t info_size = suffix_offset_unicode + 2;
  Put32(out, info_size);
  Put32(out, kLinkInfoHeaderSize);
  Put32(out, kVolumeIdAndLocalBasePath);
  Put32(out, volume_offset);
  Put32(out, base_offset);
  Put32(out, 0);  // no network location
  Put32(out, suffix_offset);
  Put32(out, base_offset_unicode);
  Put32(out, suffix_offset_unicode);
  Put32(out, kVolumeIdSize);
  Put32(out, kDriveFixed);
  Put32(out, 0);     // serial number
  Put32(out, 0x10);  // label offset
  out.push_back('\0');
  out += ansi;
  out.push_back('\0');
  out.push_back('\0');  // empty path suffix
  PutUtf16(out, wide);
  Put16(out, 0);
  Put16(out, 0);  // empty Unicode path suffix

  if (flags & kHasName) PutCountedString(out, link.description);
  if (flags & kHasArguments) PutCountedString(out, link.arguments);
  if (flags & kHasIconLocation) PutCountedString(out, link.icon_location);
  // A zero-sized block ends the extra data.
  Put32(out, 0);  // terminal block
  return out;
}

std::optional<ShellLink> DecodeShellLink(std::string_view data) {
  const Reader r(data);
  // A missing first field compares unequal and is rejected. Requiring the whole header makes the
  // later reads at 0x14 and 0x38 and the identifier substring safe.
  if (r.U32(0) != kHeaderSize || !r.Has(0, kHeaderSize)) return std::nullopt;
  if (data.substr(4, 16) != std::string_view(reinterpret_cast<const char*>(kLinkClsid.data()), 16)) return std::nullopt;
  const uint32_t flags = *r.U32(0x14);
  ShellLink link;
  link.icon_index = static_cast<int32_t>(*r.U32(0x38));
  size_t pos = kHeaderSize;
  if (flags & kHasLinkTargetIdList) {
    const auto size = r.U16(pos);
    if (!size) return std::nullopt;
    // Only the ID list's size is used. A size that runs past the data makes the next bounded read
    // fail.
    pos += 2 + *size;
  }
  if (flags & kHasLinkInfo) {
    const auto size = r.U32(pos);
    const auto header = r.U32(pos + 4);
    const auto info_flags = r.U32(pos + 8);
    // The header must fit inside the block, and the block must fit inside the data, so end never
    // passes the data.
    if (!size || !header || !info_flags || *size < kLinkInfoMinHeaderSize || *header < kLinkInfoMinHeaderSize ||
        *header > *size || !r.Has(pos, *size)) {
      return std::nullopt;
    }
    const size_t end = pos + *size;
    // When this flag is clear, the target stays empty.
    if (*info_flags & kVolumeIdAndLocalBasePath) {
      // The Unicode offsets exist only in a header of their size; every offset stays inside the block.
      const bool wide = *header >= kLinkInfoHeaderSize;
      const auto base_offset = r.U32(pos + (wide ? 0x1C : 0x10));
      const auto suffix_offset = r.U32(pos + (wide ? 0x20 : 0x18));
      // Offsets below the size start inside the block. Each string must also end before end, or
      // the link is rejected.
      if (!base_offset || !suffix_offset || *base_offset >= *size || *suffix_offset >= *size) return std::nullopt;
      const auto base = wide ? r.WString(pos + *base_offset, end) : r.CString(pos + *base_offset, end);
      const auto suffix = wide ? r.WString(pos + *suffix_offset, end) : r.CString(pos + *suffix_offset, end);
      if (!base || !suffix) return std::nullopt;
      link.target = *base + *suffix;
    }
    pos = end;
  }
  const bool unicode = flags & kIsUnicode;
  auto read_string = [&](std::string& into) -> bool {
    const auto count = r.U16(pos);
    if (!count) return false;
    pos += 2;
    // Counts are in characters, so Unicode strings take two bytes each.
    const size_t bytes = static_cast<size_t>(*count) * (unicode ? 2 : 1);
    if (!r.Has(pos, bytes)) return false;
    if (unicode) {
      std::u16string wide;
      for (size_t i = 0; i < *count; ++i) wide.push_back(static_cast<char16_t>(*r.U16(pos + 2 * i)));
      into = base::Utf16ToUtf8(wide);
    } else {
      // ANSI bytes are copied without conversion.
      into.assign(data.substr(pos, bytes));
    }
    pos += bytes;
    return true;
  };
  std::string ignored;
  // The format fixes this order. Relative path and working directory are read only to advance pos.
  // Extra data after the strings is never examined.
  if ((flags & kHasName) && !read_string(link.description)) return std::nullopt;
  if ((flags & kHasRelativePath) && !read_string(ignored)) return std::nullopt;
  if ((flags & kHasWorkingDir) && !read_string(ignored)) return std::nullopt;
  if ((flags & kHasArguments) && !read_string(link.arguments)) return std::nullopt;
  if ((flags & kHasIconLocation) && !read_string(link.icon_location)) return std::nullopt;
  return link;
}

DWORD SaveShellLink(std::string_view path, const ShellLink& link) {
  return WriteFileAtomic(path, EncodeShellLink(link), FileSync::kNone);
}

std::optional<ShellLink> LoadShellLink(std::string_view path) {
  // Only a regular file of a link's size is read; the read never waits on a FIFO at the name.
  std::string data;
  // Files larger than the limit fail the read, so they decode to no link.
  if (ReadFileToString(path, &data, kShellLinkFileLimit) != ERROR_SUCCESS) return std::nullopt;
  return DecodeShellLink(data);
}

}  // namespace platform
