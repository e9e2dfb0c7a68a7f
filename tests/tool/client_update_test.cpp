/*
 * Checks how data::Component and data::ClientUpdateInfo are read through nlohmann's get<>, which
 * throws json::exception on any member it refuses. Each component case starts from ComponentJson,
 * a fully valid component, and changes or removes one member, so a throw pins the rule for that
 * member alone. A ClientUpdateInfo reads only if every one of its components reads. Writing one
 * out with json() and reading it back gives an equal value. ComponentTypeDisplayName maps known
 * types to fixed names and other values to "Other".
 */
#include "tool/client_update.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// Thirty-two hex digits in mixed case, so a valid component shows that upper and lower case both
// pass the md5 check.
const char* kMd5 = "0123456789abcdef0123456789ABCDEF";

json ComponentJson() {
  return json{{"size", 1024}, {"type", 1}, {"name", "store.7z"}, {"url", "https://h/store.7z"},
              {"md5", kMd5},  {"version", "3.0.1.0"}};
}

struct ComponentCase {
  const char* what;
  const char* member;
  json value;          // null with erase=true removes the member
  bool erase;
  bool ok;
  uint64_t size;       // expected size when ok
};

TEST(ClientUpdateJson, ComponentMembers) {
  // Floating sizes are truncated: 12.9 gives 12 and -0.5 gives 0, which is accepted, while -1.5
  // gives -1 and is refused. 1e20 exceeds 2^64-1 (about 1.8e19) and is refused. Booleans and text
  // never count as numbers. A name must be one plain file name, without separators, blanks or dot
  // entries.
  const ComponentCase cases[] = {
      {"unsigned size", "size", 7, false, true, 7},
      {"floating size truncated", "size", 12.9, false, true, 12},
      {"huge size", "size", 18446744073709551615ull, false, true, 18446744073709551615ull},
      {"negative size refused", "size", -1, false, false, 0},
      {"negative fraction truncated to 0", "size", -0.5, false, true, 0},
      {"negative after truncation refused", "size", -1.5, false, false, 0},
      {"size beyond 64 bits", "size", 1e20, false, false, 0},
      {"boolean size refused", "size", true, false, false, 0},
      {"size as text refused", "size", "12", false, false, 0},
      {"missing size", "size", nullptr, true, false, 0},
      {"floating type", "type", 2.7, false, true, 1024},
      {"boolean type refused", "type", false, false, false, 0},
      {"type beyond 32 bits", "type", 4294967296ll, false, false, 0},
      {"missing url", "url", nullptr, true, false, 0},
      {"version as number", "version", 3, false, false, 0},
      {"name with a separator", "name", "..\\evil.7z", false, false, 0},
      {"name with a slash", "name", "a/b.7z", false, false, 0},
      {"name dot dot", "name", "..", false, false, 0},
      {"name dot", "name", ".", false, false, 0},
      {"empty name", "name", "", false, false, 0},
      {"name with a blank", "name", "a b.7z", false, false, 0},
      {"plain name", "name", "Engine_x64-2.1.7z", false, true, 1024},
      {"short md5", "md5", "0123", false, false, 0},
      {"md5 not hex", "md5", "0123456789abcdef0123456789abcdeg", false, false, 0},
      {"unknown member ignored", "extra", json::array(), false, true, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json j = ComponentJson();
    if (c.erase) {
      j.erase(c.member);
    } else {
      // operator[] adds the member when missing and replaces it otherwise.
      j[c.member] = c.value;
    }
    data::Component comp;
    if (c.ok) {
      ASSERT_NO_THROW(comp = j.get<data::Component>());
      EXPECT_EQ(comp.size, c.size);
    } else {
      EXPECT_THROW(comp = j.get<data::Component>(), json::exception);
    }
  }
}

TEST(ClientUpdateJson, ReadsEveryFieldAndRoundTrips) {
  json j = ComponentJson();
  j["type"] = 3;
  const auto c = j.get<data::Component>();
  EXPECT_EQ(c.type, ComponentType::AndroidSubsystem);
  EXPECT_EQ(c.name, "store.7z");
  EXPECT_EQ(c.url, "https://h/store.7z");
  EXPECT_EQ(c.md5, kMd5);
  EXPECT_EQ(c.version, "3.0.1.0");

  data::ClientUpdateInfo info;
  info.version = "3.0.91.0";
  info.exp_id = "exp7";
  info.components = {c, c};
  // Writing out and reading back must give an equal info, including the optional exp_id and both
  // components.
  EXPECT_EQ(json(info).get<data::ClientUpdateInfo>(), info);
}

TEST(ClientUpdateJson, ClientUpdateInfoMembers) {
  const json list = json::array({ComponentJson()});
  struct Case {
    const char* what;
    json data;
    bool ok;
  };
  // exp_id is optional but must be text when present. An empty component list reads here, so its
  // failure in the service test comes from checks made after reading.
  const Case cases[] = {
      {"without exp_id", {{"version", "1.0"}, {"components", list}}, true},
      {"with exp_id", {{"version", "1.0"}, {"exp_id", "e1"}, {"components", list}}, true},
      {"empty list reads", {{"version", "1.0"}, {"components", json::array()}}, true},
      {"numeric exp_id refused", {{"version", "1.0"}, {"exp_id", 5}, {"components", list}}, false},
      {"missing version", {{"components", list}}, false},
      {"components as object", {{"version", "1.0"}, {"components", json::object()}}, false},
      {"missing components", {{"version", "1.0"}}, false},
      {"not an object", json::array(), false},
      {"one bad component fails all",
       {{"version", "1.0"}, {"components", json::array({ComponentJson(), json{{"size", 1}}})}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ok) {
      data::ClientUpdateInfo info;
      ASSERT_NO_THROW(info = c.data.get<data::ClientUpdateInfo>());
      // exp_id is set exactly when the input had it.
      EXPECT_EQ(info.exp_id.has_value(), c.data.contains("exp_id"));
    } else {
      EXPECT_THROW(c.data.get<data::ClientUpdateInfo>(), json::exception);
    }
  }
}

TEST(ClientUpdateJson, DisplayNamesStayInTheTable) {
  EXPECT_STREQ(ComponentTypeDisplayName(ComponentType::StoreClient), "Pomaro组件");
  EXPECT_STREQ(ComponentTypeDisplayName(ComponentType::HubloMiniProgram), "Hublo小程序组件");
  // A value past the known types and a negative value both map to "Other", so the lookup guards
  // both ends.
  EXPECT_STREQ(ComponentTypeDisplayName(static_cast<ComponentType>(7)), "Other");
  EXPECT_STREQ(ComponentTypeDisplayName(static_cast<ComponentType>(-1)), "Other");
}

}  // namespace
