// The in-process engine over the runtime double.
#include "engine/host/in_process_engine_manager.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <regex>
#include <stdexcept>

#include "engine_host_fixture.h"
#include "log_capture.h"
#include "logic/engine_client.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// Runs an in-process engine manager through start and shutdown, with its root inside the test's
// temporary folder. Each test adjusts a common set of settings, builds a manager and runs its
// coroutines on the fixture's threads while the test thread waits. Outcomes are read from outside,
// through pings on the socket, the folders on disk and the captured log. The fixture's `engine` is
// compared across starts to tell a reused service from a new one.
class InProcessEngineManagerTest : public EngineHostFixture {
 protected:
  InProcessEngineManager::Settings inProcessSettings() {
    return {.makeEngineService = engineServices(),
            .initializeEngine = {},
            .catalog = CatalogLoader(fixtureCatalogRoot()),
            .executor = hostThreads.get_executor(),
            .ephemeralRoot = temporaryFolder / "root",
            .dataPath = std::nullopt,
            .socketTimeout = std::chrono::seconds(10),
            .socketPoll = std::chrono::milliseconds(5)};
  }

  template <class T>
  T onHost(asio::awaitable<T> work) {
    // get() blocks the calling thread and rethrows what the coroutine threw, which lets
    // EXPECT_THROW see a failed start.
    return asio::co_spawn(hostThreads, std::move(work), asio::use_future).get();
  }
};

TEST_F(InProcessEngineManagerTest, PathsAreWorkedOutWithoutTouchingTheDisk) {
  InProcessEngineManager::Settings generated = inProcessSettings();
  generated.ephemeralRoot.reset();
  const InProcessEngineManager manager(std::move(generated));
  const std::string root = manager.ephemeralRoot().string();
  // regex_match has to cover the whole path, so exactly eight uppercase hex digits must end it, as
  // in mirn-validate-1A2B3C4D.
  EXPECT_TRUE(std::regex_match(root, std::regex(fs::temp_directory_path().string() + "/mirn-validate-[0-9A-F]{8}")))
      << root;
  EXPECT_EQ(manager.dataPath(), root + "/apps");
  EXPECT_EQ(manager.socketPath(), root + "/engine.sock");
  EXPECT_FALSE(fs::exists(manager.ephemeralRoot()));

  InProcessEngineManager::Settings elsewhere = inProcessSettings();
  elsewhere.dataPath = temporaryFolder / "data";
  // An explicit data path takes precedence over the apps folder under the root.
  EXPECT_EQ(InProcessEngineManager(std::move(elsewhere)).dataPath(), (temporaryFolder / "data").string());
}

TEST_F(InProcessEngineManagerTest, ASecondStartAnswersAnotherClientOfTheSameEngine) {
  InProcessEngineManager manager(inProcessSettings());
  LogCapture log;
  const std::shared_ptr<EngineClient> first = onHost(manager.start());
  const std::shared_ptr<EngineService> started = engine;
  const std::shared_ptr<EngineClient> second = onHost(manager.start());
  ASSERT_TRUE(first && second);
  // Each start hands out its own client object, while the service behind them stays the same.
  EXPECT_NE(first, second);
  EXPECT_EQ(engine, started);
  EXPECT_TRUE(log.waitFor("Engine already started, returning existing client"));
  EXPECT_TRUE(enginePing(manager.socketPath()).ok());
  EXPECT_TRUE(fs::is_directory(manager.dataPath()));
  onHost(manager.shutdown(true));
  EXPECT_FALSE(fs::exists(manager.ephemeralRoot()));
  EXPECT_TRUE(log.waitFor("Cleaned up ephemeral directory: " + manager.ephemeralRoot().string()));
}

TEST_F(InProcessEngineManagerTest, ShutdownWithoutRemovalKeepsTheData) {
  InProcessEngineManager manager(inProcessSettings());
  onHost(manager.start());
  onHost(manager.shutdown(false));
  EXPECT_TRUE(fs::is_directory(manager.dataPath()));
  EXPECT_FALSE(enginePing(manager.socketPath()).ok());
}

TEST_F(InProcessEngineManagerTest, ShutdownOfANeverStartedEngineOnlyLogs) {
  InProcessEngineManager manager(inProcessSettings());
  LogCapture log;
  onHost(manager.shutdown(true));
  const std::string lines = log.contents();
  EXPECT_NE(lines.find("Shutting down in-process engine..."), std::string::npos);
  EXPECT_NE(lines.find("In-process engine shutdown complete"), std::string::npos);
  // Nothing was created, so no removal may be reported; the fragment would match the "Cleaned up
  // ephemeral directory" line.
  EXPECT_EQ(lines.find("ephemeral directory"), std::string::npos) << lines;
}

TEST_F(InProcessEngineManagerTest, AFailedInitialisationFailsTheStart) {
  InProcessEngineManager::Settings failing = inProcessSettings();
  failing.initializeEngine = [](EngineService&) -> asio::awaitable<void> {
    throw std::runtime_error("x");
    // Never reached, but its presence makes the lambda a coroutine, so the exception is thrown
    // when the work is awaited and not at the call.
    co_return;
  };
  InProcessEngineManager manager(std::move(failing));
  EXPECT_THROW(
      {
        try {
          onHost(manager.start());
        } catch (const std::runtime_error& error) {
          // EXPECT_THROW checks only the type, so the message is checked here and the exception
          // passed on.
          EXPECT_STREQ(error.what(), "x");
          throw;
        }
      },
      std::runtime_error);
  // The server still runs behind the failed gate until shutdown.
  const grpc::Status status = enginePing(manager.socketPath());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // gRPC also reports UNAVAILABLE when nothing listens, so the message is what proves that the
  // server itself answered.
  EXPECT_EQ(status.error_message(), "Data migration failed: x");
  onHost(manager.shutdown(true));
  EXPECT_FALSE(fs::exists(manager.ephemeralRoot()));
}

TEST_F(InProcessEngineManagerTest, AStartAfterAFailedOneServesANewEngine) {
  InProcessEngineManager::Settings failingOnce = inProcessSettings();
  // Shared, so that copies of the callable count together: the first start makes it 1 and throws,
  // the second makes it 2 and passes.
  auto starts = std::make_shared<int>(0);
  failingOnce.initializeEngine = [starts](EngineService&) -> asio::awaitable<void> {
    if (++*starts == 1) throw std::runtime_error("x");
    co_return;
  };
  InProcessEngineManager manager(std::move(failingOnce));
  EXPECT_THROW(onHost(manager.start()), std::runtime_error);
  // Holding the old service keeps its address from being reused, so the later pointer comparison
  // is meaningful.
  const std::shared_ptr<EngineService> failed = engine;
  ASSERT_TRUE(onHost(manager.start()));
  EXPECT_NE(engine, failed);
  EXPECT_TRUE(enginePing(manager.socketPath()).ok());
  onHost(manager.shutdown(true));
}

TEST_F(InProcessEngineManagerTest, ShutdownEndsAWaitForAProcessThatNeverEnds) {
  InProcessEngineManager manager(inProcessSettings());
  onHost(manager.start());
  giveRunningContainer();
  EndlessWait endless = waitForAnEndlessProcess(manager.socketPath());
  onHost(manager.shutdown(true));
  // The fake process is still running here, so only the shutdown can have ended this call.
  EXPECT_EQ(endless.status.get().error_code(), grpc::StatusCode::UNAVAILABLE);
  fakeRuntime->endProcess(endless.processId, 0);
  // The registry entry may go a little after the process ends, so its removal is polled for.
  eventually([&] { return run(engine->processRegistry()->get(endless.processId)) == nullptr; });
}

}  // namespace
}  // namespace mirn::testing
