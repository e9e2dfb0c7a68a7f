// Shell links (.lnk files) in the documented binary format: a link with a local target path, a
// description, command-line arguments and an icon location, written whole and read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32_error.h"

namespace platform {

struct ShellLink {
  std::string target;         // the program's Windows path
  std::string description;    // written always (empty is allowed)
  std::string arguments;      // written when not empty
  std::string icon_location;  // written when not empty
  int32_t icon_index = 0;
};

// The file's bytes for a link.
std::string EncodeShellLink(const ShellLink& link);
// The link that `data` holds; no value when it is no shell link or is malformed.
std::optional<ShellLink> DecodeShellLink(std::string_view data);

// Writes the link at a Windows path (through a temporary name). ERROR_SUCCESS or a Windows error.
DWORD SaveShellLink(std::string_view path, const ShellLink& link);
// The largest link file read: the product's links hold a few paths and a short argument text (well
// under 4 KB); a file far larger at a link's name is no link of ours and is not read.
inline constexpr uint64_t kShellLinkFileLimit = 64 * 1024;
// Reads the link at a Windows path; no value when it cannot be read or is no link (anything but a
// regular file of at most kShellLinkFileLimit bytes is none).
std::optional<ShellLink> LoadShellLink(std::string_view path);

}  // namespace platform
