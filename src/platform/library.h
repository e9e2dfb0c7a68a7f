// Code libraries loaded while the program runs, as LoadLibrary, GetProcAddress and FreeLibrary do.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// An opaque handle of a loaded library; nullptr is none.
using LibraryHandle = void*;

// Loads the library at a host path, but only when neither the file nor its folder can be changed by a
// user other than root and the running user (owned by one of them, not writable by group or others);
// what is loaded is the file that was checked, whatever happens to the name meanwhile. nullptr on
// failure, with the reason in `why`.
LibraryHandle LoadTrustedLibrary(const std::filesystem::path& host_file, std::string* why);

// The address of an exported symbol; nullptr when the library has none of that name.
void* GetLibrarySymbol(LibraryHandle library, const char* name);

void FreeLibrary(LibraryHandle library);

}  // namespace platform
