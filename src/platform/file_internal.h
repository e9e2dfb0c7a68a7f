// Shared by the file API and the library loader; not for use outside the layer.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Opens a host file for reading when neither it nor its folder can be changed by a user other than root
// and the running user: both owned by one of them and not writable by group or others, the file a
// regular file not reached through a link at its name. The descriptor (the caller closes it), or -1
// with the reason in `why`.
int OpenTrustedHostFile(const std::filesystem::path& file, std::string* why);

// What a file mode's kind is called in a log line: "a FIFO", "a socket", "a folder", "a link", ...
std::string FileKindName(unsigned mode);

}  // namespace platform
