#include "engine/migration_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coroutine_runner.h"
#include "engine/migrations/migration_error.h"
#include "rpc_harness.h"
#include "scripted_services.h"
#include "wire/router.h"
#include "wire/rpc_error.h"

namespace mirn {
namespace {

namespace wt = wire::testing;

const std::string kEngine = "/vantorell.engine.v1.ContainerEngine/";
const std::string kCatalog = "/vantorell.catalog.v1.CatalogService/";

// Numbers the calls in the order the router hands them to the gate and
// records the order in which the gate lets them go on.
class RecordingGate final : public wire::CallGate {
 public:
  explicit RecordingGate(std::shared_ptr<wire::CallGate> inner) : inner_(std::move(inner)) {}

  void admit(const wire::MethodInfo& method, std::function<void(grpc::Status)> resume) override {
    int number = 0;
    {
      const std::lock_guard lock(mutex_);
      number = admitted_++;
    }
    inner_->admit(method, [this, number, resume = std::move(resume)](grpc::Status status) {
      {
        const std::lock_guard lock(mutex_);
        resumed_.push_back(number);
      }
      resume(status);
    });
  }
  int admitted() const {
    const std::lock_guard lock(mutex_);
    return admitted_;
  }
  std::vector<int> resumed() const {
    const std::lock_guard lock(mutex_);
    return resumed_;
  }

 private:
  std::shared_ptr<wire::CallGate> inner_;
  mutable std::mutex mutex_;
  int admitted_ = 0;
  std::vector<int> resumed_;
};

// Both services behind one router with the migration gate, on a Unix socket.
class GatedServer {
 public:
  // `endStart`: the gate's way to end a start in progress, if any.
  explicit GatedServer(std::function<void()> endStart = {})
      : gate_(std::make_shared<MigrationGate>(workerPool(), std::move(endStart))),
        recorder_(std::make_shared<RecordingGate>(std::make_shared<MigrationGateInterceptor>(gate_))) {
    wire::registerRoutes(router_, engine_);
    wire::registerRoutes(router_, catalog_);
    router_.setGate(recorder_);
    host_.emplace(router_, dir_.socketTarget());
    channel_ = wt::connect(dir_.socketTarget());
  }
  // The server's shutdown ends every call, so the operations on the pool
  // end; the pool is joined before it goes.
  ~GatedServer() {
    host_.reset();
    threads_.join();
  }

  MigrationGate& gate() { return *gate_; }
  RecordingGate& recorder() { return *recorder_; }
  wt::ScriptedEngine& engine() { return *engine_; }

  std::future<wt::RawCallResult> call(const std::string& path) {
    return std::async(std::launch::async, [this, path] { return wt::rawCall(channel_, path, {""}); });
  }
  // Starts a call and waits until it has reached the gate.
  std::future<wt::RawCallResult> callAtGate(const std::string& path) {
    const int before = recorder_->admitted();
    auto result = call(path);
    EXPECT_TRUE(wt::eventually([&] { return recorder_->admitted() > before; }));
    return result;
  }

 private:
  wt::ShortTempDir dir_;
  asio::thread_pool threads_{2};
  std::shared_ptr<wt::ScriptedEngine> engine_ = std::make_shared<wt::ScriptedEngine>();
  std::shared_ptr<wt::ScriptedCatalog> catalog_ = std::make_shared<wt::ScriptedCatalog>();
  std::shared_ptr<MigrationGate> gate_;
  std::shared_ptr<RecordingGate> recorder_;
  wire::Router router_{threads_.get_executor()};
  std::optional<wt::ServerHost> host_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST(MigrationGateTest, PingWaitsUntilTheGateIsCompleted) {
  GatedServer server;
  auto ping = server.callAtGate(kEngine + "Ping");
  EXPECT_TRUE(server.engine().calls().empty());
  server.gate().markCompleted();
  EXPECT_TRUE(ping.get().status.ok());
  EXPECT_EQ(server.engine().calls(), std::vector<std::string>{"Ping"});
  // Later calls go straight through.
  EXPECT_TRUE(server.call(kEngine + "Ping").get().status.ok());
}

// A Shutdown never waits for the start: where the gate can end it, it does
// so at once and the call says so; other calls wait on. Once the start is
// done a Shutdown goes through as any call; with no way to end the start it
// waits like any call.
TEST(MigrationGateTest, AShutdownEndsAStartInProgressInsteadOfWaitingForIt) {
  std::atomic<int> ends = 0;
  GatedServer server([&ends] { ++ends; });
  auto ping = server.callAtGate(kEngine + "Ping");
  std::future<wt::RawCallResult> call = server.call(kEngine + "Shutdown");
  if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let it go, so that the test ends.
    server.gate().markCompleted();
    FAIL() << "the Shutdown waited for the start";
  }
  const wt::RawCallResult shutdown = call.get();
  EXPECT_EQ(shutdown.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(shutdown.status.error_message(), "The engine's start had not finished: the engine ends as it stands");
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(server.engine().calls().empty());
  server.gate().markCompleted();
  EXPECT_TRUE(ping.get().status.ok());
  EXPECT_TRUE(server.call(kEngine + "Shutdown").get().status.ok());
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(server.engine().calls(), (std::vector<std::string>{"Ping", "Shutdown"}));

  GatedServer withoutEnd;
  auto held = withoutEnd.callAtGate(kEngine + "Shutdown");
  EXPECT_TRUE(withoutEnd.engine().calls().empty());
  withoutEnd.gate().markCompleted();
  EXPECT_TRUE(held.get().status.ok());
  EXPECT_EQ(withoutEnd.engine().calls(), std::vector<std::string>{"Shutdown"});
}

TEST(MigrationGateTest, AFailedGateTurnsAwayWaitingCallsInArrivalOrderAndLaterOnes) {
  GatedServer server;
  std::vector<std::future<wt::RawCallResult>> waiting;
  waiting.push_back(server.callAtGate(kEngine + "Ping"));
  waiting.push_back(server.callAtGate(kCatalog + "ListApps"));
  waiting.push_back(server.callAtGate(kEngine + "ListInstances"));
  server.gate().markFailed("x");
  for (auto& call : waiting) {
    const auto result = call.get();
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(result.status.error_message(), "Data migration failed: x");
    EXPECT_TRUE(wt::customMetadata(result.trailingMetadata).empty());
  }
  EXPECT_EQ(server.recorder().resumed(), (std::vector<int>{0, 1, 2}));

  const auto later = server.call(kEngine + "Ping").get();
  EXPECT_EQ(later.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(later.status.error_message(), "Data migration failed: x");
  EXPECT_TRUE(server.engine().calls().empty());
}

TEST(MigrationGateTest, AHandlerErrorPassesThroughUnchanged) {
  GatedServer server;
  server.engine().setBehaviour([](wt::ScriptedCall&) -> asio::awaitable<void> {
    throw wire::RpcError(grpc::StatusCode::INTERNAL, "Failed");
    co_return;
  });
  auto call = server.callAtGate(kEngine + "Ping");
  server.gate().markCompleted();
  const auto result = call.get();
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(result.status.error_message(), "Failed");
}

TEST(MigrationGateTest, ALaterMarkOverwritesAnEarlierOne) {
  testing::CoroutineRunner runner;
  MigrationGate gate;
  gate.markFailed("first");
  gate.markCompleted();
  EXPECT_NO_THROW(runner.run(gate.waitUntilReady()));
  gate.markFailed("second");
  try {
    runner.run(gate.waitUntilReady());
    FAIL() << "the gate let the call go on";
  } catch (const MigrationError& error) {
    EXPECT_EQ(error.kind(), MigrationError::Kind::migrationFailed);
    EXPECT_STREQ(error.what(), "Data migration failed: second");
  }
}

// A mark is not awaited: the gate may go before its strand has run the
// mark, or the waits queued before it. The mark still reaches those waits,
// and nothing else: a new gate in the old one's place stays pending.
TEST(MigrationGateTest, AMarkQueuedBeforeTheGateWentReachesItsWaitsAndNothingElse) {
  asio::thread_pool pool(1);
  std::promise<void> release;
  asio::post(pool, [held = release.get_future().share()] { held.wait(); });
  std::optional<MigrationGate> gate(std::in_place, pool);
  // The wait reaches the gate's strand, which the held pool keeps from
  // running anything, before the mark does.
  asio::io_context loop;
  auto firstWait = asio::co_spawn(loop, gate->waitUntilReady(), asio::use_future);
  loop.poll();
  gate->markFailed("x");
  gate.reset();
  gate.emplace(pool);
  release.set_value();
  loop.run();
  try {
    firstWait.get();
    ADD_FAILURE() << "the gate let the first call go on";
  } catch (const MigrationError& error) {
    EXPECT_STREQ(error.what(), "Data migration failed: x");
  }

  loop.restart();
  auto secondWait = asio::co_spawn(loop, gate->waitUntilReady(), asio::use_future);
  loop.poll();
  gate->markCompleted();
  loop.run();
  EXPECT_NO_THROW(secondWait.get());
  pool.join();
}

}  // namespace
}  // namespace mirn
