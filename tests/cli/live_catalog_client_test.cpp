/*
 * Checks the catalog client against a fake engine that listens in a temporary data root. The test
 * scripts the engine's answers, runs the client's coroutines to their end and counts the calls
 * that reached the engine. It then takes the engine away and looks at how the same client fails.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "cli/catalog_client.h"
#include "run_coroutine.h"
#include "fake_engine.h"
#include "logic/engine_client_error.h"
#include "rpc_harness.h"

namespace mirn::cli {
namespace {

namespace catalog_v1 = wire::catalog_v1;
using mirn::testing::Answer;
using mirn::testing::FakeEngine;
using mirn::testing::message;

using testing::runCoroutine;

// The data root is read once per process, so this binary has one for all.
const std::string& dataRoot() {
  // Both statics are initialised once, in this order: the folder must exist before its path goes
  // into the environment.
  static const wire::testing::ShortTempDir folder;
  static const bool set = setenv("MIRN_PREFIX", folder.path().c_str(), 1) == 0;
  (void)set;
  return folder.path();
}

TEST(LiveCatalogClient, AsksTheEngineInTheDataRoot) {
  // This first call to dataRoot() also sets MIRN_PREFIX, so it has to come before the client is
  // used.
  auto engine = std::make_unique<FakeEngine>(dataRoot());
  catalog_v1::ListAppsResponse apps;
  // Two ids that differ only in case show that a lookup compares them exactly: "hello" finds the
  // second, "HELLO" neither.
  apps.add_apps()->set_id("Hello");
  apps.add_apps()->set_id("hello");
  engine->script("ListApps", {Answer{.messages = {message(apps)}}});
  catalog_v1::GetAppIconResponse noIcon;
  engine->script("GetAppIcon", {Answer{.messages = {message(noIcon)}}});

  const LiveCatalogClient client;
  EXPECT_EQ(runCoroutine(client.allManifests()).size(), 2u);
  EXPECT_EQ(runCoroutine(client.manifest("hello"))->id, "hello");
  EXPECT_FALSE(runCoroutine(client.manifest("HELLO")));
  EXPECT_FALSE(runCoroutine(client.iconData("hello")));
  EXPECT_FALSE(runCoroutine(AppIconClient::live().iconData("hello")));
  // One call for the whole list and one for each of the two manifest lookups, so nothing is kept
  // between them.
  EXPECT_EQ(engine->callCount("ListApps"), 3u);
  EXPECT_EQ(engine->callCount("Ping"), 0u);

  // Without an engine: the client's own error, and no icon without one.
  engine.reset();
  // With the socket file gone as well, the client finds no socket at the path that its error
  // names.
  std::filesystem::remove(dataRoot() + "/engine.sock");
  try {
    runCoroutine(client.allManifests());
    ADD_FAILURE() << "no error";
  } catch (const EngineClientError& error) {
    EXPECT_EQ(std::string(error.what()), "Engine socket not available at " + dataRoot() + "/engine.sock");
  }
  EXPECT_FALSE(runCoroutine(AppIconClient::live().iconData("hello")));
}

}  // namespace
}  // namespace mirn::cli
