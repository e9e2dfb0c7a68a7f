// The strict readers of service replies: numbers of any JSON kind, truncated toward zero, and refused
// only when they are not finite, do not fit, or are no numbers at all.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "tool/json_read.h"

namespace {

using nlohmann::json;

template <typename F>
auto Read(F read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

TEST(JsonReadTest, NumbersAreTruncatedAndRefusedOnlyWhenTheyDoNotFit) {
  const struct {
    json value;
    std::optional<int32_t> as_int32;
    std::optional<uint64_t> as_uint64;
  } cases[] = {
      {7, 7, 7u},
      {7.9, 7, 7u},
      {-0.5, 0, 0u},
      {-1.5, -1, std::nullopt},
      {-1, -1, std::nullopt},
      {2147483647.5, 2147483647, 2147483647u},
      {2147483648.0, std::nullopt, 2147483648u},
      {uint64_t{18446744073709551615u}, std::nullopt, uint64_t{18446744073709551615u}},
      {18446744073709551616.0, std::nullopt, std::nullopt},
      {std::nan(""), std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt},
      {"7", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const json reply = {{"n", c.value}};
    EXPECT_EQ(Read([&] { return json_read::Int32(reply, "n"); }), c.as_int32);
    EXPECT_EQ(Read([&] { return json_read::UInt64(reply, "n"); }), c.as_uint64);
  }
  // A missing member, or a reply that is no object, is an error too.
  EXPECT_EQ(Read([] { return json_read::Int32(json::object(), "n"); }), std::nullopt);
  EXPECT_EQ(Read([] { return json_read::UInt64(json::array({1}), "n"); }), std::nullopt);
}

}  // namespace
