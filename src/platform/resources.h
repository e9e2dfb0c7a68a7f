// Resources of the program: data embedded at build time, looked up by type and id.
//
// `quenlix_embed_resource(<target> <TYPE> <ID> <FILE>)` (cmake/Quenlix.cmake) links FILE into an
// executable target as the resource (TYPE, ID), as a resource script does on Windows. Types and ids are
// texts compared without case; a numeric id is its decimal text ("103").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

// The module that holds resources: the running program. Null stands for "no module".
using ModuleHandle = const void*;
ModuleHandle CurrentModule();

std::optional<std::span<const uint8_t>> FindResource(ModuleHandle module, std::string_view type,
                                                     std::string_view id);
std::optional<std::span<const uint8_t>> FindResource(ModuleHandle module, std::string_view type, int id);

// Made by the generated registration of each embedded resource (static initialisation).
struct ResourceRegistration {
  ResourceRegistration(const char* type, const char* id, const unsigned char* begin,
                       const unsigned char* end);
};

}  // namespace platform
