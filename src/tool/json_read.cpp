/*
 * Strict readers for members of a parsed nlohmann JSON value. Each reads one member, checks its
 * type and range, and raises an nlohmann exception that names the key instead of converting the
 * value silently. A missing key raises out_of_range from at().
 */
#include "tool/json_read.h"

#include <cmath>
#include <limits>

#include "common/string_util.h"

namespace json_read {

void Fail(const std::string& what) {
  throw nlohmann::json::other_error::create(501, what, nullptr);
}

namespace {

// Without this check, at() on a non-object would raise a type error that does not name the key.
const nlohmann::json& Member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be object to read \"") + key + "\", but is " + v.type_name(), nullptr);
  }
  return v.at(key);
}

// [[noreturn]] lets the readers end on this call without returning a value.
[[noreturn]] void WrongNumber(const nlohmann::json& v, const char* key) {
  throw nlohmann::json::type_error::create(
      302, std::string("\"") + key + "\" must be a number in range, but is " + v.dump(), nullptr);
}

}  // namespace

int32_t AsInt32(const nlohmann::json& v, const char* key) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  // Unsigned is tested first because nlohmann also reports unsigned values as integers, and
  // reading a value above INT64_MAX as int64_t would wrap.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(hi)) WrongNumber(v, key);
    return static_cast<int32_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) WrongNumber(v, key);
    return static_cast<int32_t>(n);
  }
  if (v.is_number_float()) {
    // The value is truncated before the range check: 2147483647.9 becomes 2147483647 and fits, and
    // -0.5 becomes 0. NaN and infinities fail.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) WrongNumber(v, key);
    return static_cast<int32_t>(d);
  }
  WrongNumber(v, key);
}

uint64_t AsUInt64(const nlohmann::json& v, const char* key) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0) WrongNumber(v, key);
    return static_cast<uint64_t>(n);
  }
  if (v.is_number_float()) {
    // Truncated first: a fraction between -1 and 0 is 0. 2^64 as a double; anything at or above it
    // does not fit.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) WrongNumber(v, key);
    return static_cast<uint64_t>(d);
  }
  WrongNumber(v, key);
}

int32_t Int32(const nlohmann::json& v, const char* key) { return AsInt32(Member(v, key), key); }

uint64_t UInt64(const nlohmann::json& v, const char* key) { return AsUInt64(Member(v, key), key); }

std::string String(const nlohmann::json& v, const char* key) {
  const nlohmann::json& m = Member(v, key);
  if (!m.is_string()) {
    throw nlohmann::json::type_error::create(
        302, std::string("\"") + key + "\" must be a string, but is " + m.type_name(), nullptr);
  }
  return m.get<std::string>();
}

// Any non-number, including the string "0", is not zero; -0.0 counts as zero.
bool IsZero(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 0;
  if (v.is_number_integer()) return v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  return false;
}

// Forwards to the global IsPlainFileName.
bool IsPlainFileName(const std::string& name) { return ::IsPlainFileName(name); }

}  // namespace json_read
