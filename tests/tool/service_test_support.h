// A fresh prefix with the stand-in of the maker's services for the service-client tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/product/multi_inst.h"
#include "fixtures/service_standin.h"
#include "fixtures/temp_prefix.h"
#include "config/global_config.h"
#include "tool/client_update.h"

namespace service_test {

// Each test gets a fresh TempPrefix, since the member is built with the fixture before SetUp runs,
// and a new ServiceStandin, which SetUp creates.
class ServiceTest : public ::testing::Test {
 protected:
  // MultiInst is reset before InitForExecutable so that no state from an earlier test carries into
  // this one; the config result is emptied and the client-update retry override is set to {3, 10}
  // for every test.
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForExecutable("Quenlix", "C:\\Downloads\\installer.exe");
    standin_ = std::make_unique<fixtures::ServiceStandin>();
    GetGConfig().SetResult({});
    SetClientUpdateRetryForTesting({3, 10});
  }
  // The standin goes before the retry override is cleared, and prefix_ is destroyed after TearDown
  // along with the fixture.
  void TearDown() override {
    standin_.reset();
    SetClientUpdateRetryForTesting({});
  }

  fixtures::TempPrefix prefix_;
  std::unique_ptr<fixtures::ServiceStandin> standin_;
};

}  // namespace service_test
