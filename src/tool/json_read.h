// Strict reading of members of the maker's service replies and of records cached from them.
//
// A required member is looked up with at(): a missing one raises a JSON error. Numbers accept a signed,
// unsigned or floating JSON number (a floating value is truncated toward zero); a boolean, a string or a
// number that does not fit the target raises a JSON error, so that nothing wraps.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace json_read {

// Raises the JSON library's own error type, so that callers catch one kind of error.
[[noreturn]] void Fail(const std::string& what);

int32_t Int32(const nlohmann::json& v, const char* key);
// A size or a count: 0 or more; a negative or out-of-range value is a JSON error.
uint64_t UInt64(const nlohmann::json& v, const char* key);
std::string String(const nlohmann::json& v, const char* key);

// The same on a value itself (key names the member in the error text).
int32_t AsInt32(const nlohmann::json& v, const char* key);
uint64_t AsUInt64(const nlohmann::json& v, const char* key);

// true when the value is a JSON number equal to 0 (integer, unsigned or floating zero).
bool IsZero(const nlohmann::json& v);

// A plain file name (`::IsPlainFileName`): [A-Za-z0-9._-]+, neither "." nor "..", no device name.
bool IsPlainFileName(const std::string& name);

}  // namespace json_read
