// Each of the installer's SQLite databases opened by a process that has no descriptor left: the open
// fails like any other failing open (the registry call returns its error and logs the file once, the
// local tables stay closed and answer as failed, the event store's set-up fails), the process goes on,
// and the same database opens once descriptors are free again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"
#include "fixtures/test_util.h"

namespace {

struct Case {
  const char* database;
  const char* elevated;
};

std::vector<std::string> ReadAll(fixtures::PipedChild& child) {
  std::vector<std::string> lines;
  while (auto line = child.ReadLine(std::chrono::seconds(120))) lines.push_back(*line);
  return lines;
}

TEST(DatabasesWithoutDescriptors, AnOpenThatFindsNoDescriptorFailsAndTheNextOneWorks) {
  const Case cases[] = {
      {"registry", "0"},        {"otable", "0"},         {"configs", "0"},     {"install_states", "0"},
      {"event_store", "0"},     {"otable", "1"},         {"configs", "1"},     {"install_states", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.database) + " elevated=" + c.elevated);
    fixtures::TempPrefix prefix;
    fixtures::ScopedEnv elevated("QUENLIX_ELEVATED", c.elevated);
    fixtures::PipedChild child({std::string(QUENLIX_TEST_BIN_DIR) + "/db_without_descriptors_child", c.database});
    ASSERT_TRUE(child.started());
    std::vector<std::string> lines = ReadAll(child);
    EXPECT_EQ(fixtures::ExitCode(child.Wait(std::chrono::seconds(120))), 0);
    std::vector<std::string> logged, steps;
    for (const auto& line : lines) (line.rfind("log ", 0) == 0 ? logged : steps).push_back(line);
    EXPECT_EQ(steps, (std::vector<std::string>{"first failed", "again ok"}));
    if (std::string(c.database) == "registry") {
      // The failed open names the file and SQLite's reason, once.
      EXPECT_EQ(logged.size(), 1u);
      if (!logged.empty()) {
        EXPECT_NE(logged[0].find("registry.db failed: unable to open database file (SQLite error 14)"),
                  std::string::npos)
            << logged[0];
      }
    }
  }
}

}  // namespace
