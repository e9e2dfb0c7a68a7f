// The installer's own application icon written as an .ico file: the icon group 101 of the running
// program with its images (resources embedded with quenlix_embed_icon_group, cmake/QuenlixIcon.cmake).
// The self-update hand-over gives a newer installer the older one's icon this way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

inline constexpr int kRtIcon = 3;
inline constexpr int kRtGroupIcon = 14;
inline constexpr int kAppIconGroupId = 101;

// Finds a resource by numeric type and id; no value when there is none.
using IconResourceLookup = std::function<std::optional<std::span<const uint8_t>>(int type, int id)>;

// The running program's resources.
IconResourceLookup ModuleIconResources();

// The .ico bytes of an icon group: its header, one 16-byte directory entry per image and the images
// one after the other. An image that cannot be found is left out and the header counts only the
// entries written. No value when the group is missing or malformed or no image remains; the reason is
// logged.
std::optional<std::string> BuildIconFile(const IconResourceLookup& lookup, int group_id);

// Writes the icon of group 101 into `out` (opened in binary mode at position 0). Nothing is written
// when there is no usable group; resource failures are logged, stream errors stay in `out`'s state.
void ReleaseIconResource(std::ostream& out);
void ReleaseIconResource(std::ostream& out, const IconResourceLookup& lookup);

// Writes the icon of group 101 to a file (a Windows path): to a temporary name beside it, renamed into
// place. False, and no file, when there is no usable group or the file cannot be written.
bool WriteAppIconFile(std::string_view windows_path);
