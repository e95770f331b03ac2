// The engine service tests: each runs against a harness started afresh.
#pragma once

#include <gtest/gtest.h>

#include "engine_service_harness.h"
#include "logic/scoped_environment.h"

namespace mirn::testing {

class EngineServiceTest : public ::testing::Test, public EngineServiceHarness {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

 private:
  // Debug lines are part of what the tests check.
  ScopedEnvironment debugLogging_{"MIRN_LOG_LEVEL", "debug"};
};

}  // namespace mirn::testing
