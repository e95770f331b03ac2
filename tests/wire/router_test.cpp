/*
 * Runs the router behind a real gRPC server on a Unix socket and checks what clients see.
 * RoutedServer puts both scripted services on one Router; a test sets their behaviour, calls by
 * raw path or through a generated stub, and compares status, messages and trailers with what the
 * operations did. A table covers the answers to single calls, and the tests after it cover
 * concurrency, cancellation, shutdown and the gate. Operations run on a thread pool while the test
 * thread waits, so they meet through events, atomics and polling.
 */
#include "wire/router.h"
#include "wire/catalog_service.h"
#include "wire/container_engine_service.h"
#include "wire/rpc_error.h"

#include "rpc_harness.h"
#include "scripted_services.h"
#include "vantorell/engine/v1/engine.grpc.pb.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirn::wire {
namespace {

using testing::Behaviour;
using testing::ScriptedCall;

const std::string engine = "/vantorell.engine.v1.ContainerEngine/";
const std::string catalog = "/vantorell.catalog.v1.CatalogService/";

// Both services on one router, served on a Unix socket.
class RoutedServer {
 public:
  // Routes and gate are set before the host starts, so no call can arrive at a half-configured
  // router. Without a gate argument the router gets a null one.
  explicit RoutedServer(const std::shared_ptr<CallGate>& gate = nullptr) {
    registerRoutes(router_, engine_);
    registerRoutes(router_, catalog_);
    router_.setGate(gate);
    host_.emplace(router_, dir_.socketTarget());
    channel_ = testing::connect(dir_.socketTarget());
  }
  // The server's shutdown ends every call, so the operations on the pool
  // end; the pool is joined before it goes.
  ~RoutedServer() {
    // The operations use the pool's threads to end, so the host must go while the pool still runs.
    host_.reset();
    threads_.join();
  }

  testing::ScriptedEngine& engine() { return *engine_; }
  testing::ScriptedCatalog& catalog() { return *catalog_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  void setBehaviour(const Behaviour& behaviour) {
    engine_->setBehaviour(behaviour);
    catalog_->setBehaviour(behaviour);
  }
  std::vector<std::string> calls() const {
    // The engine's calls come first and the catalog's after them, whatever order they arrived in.
    auto calls = engine_->calls();
    for (const auto& call : catalog_->calls()) calls.push_back(call);
    return calls;
  }
  // The destructor resets the host again, which does nothing once it is empty.
  void shutDown() { host_.reset(); }

 private:
  // Members are destroyed in reverse order: the directory outlasts the host whose socket lies in
  // it, and the pool outlasts the router that uses its executor.
  testing::ShortTempDir dir_;
  asio::thread_pool threads_{2};
  std::shared_ptr<testing::ScriptedEngine> engine_ = std::make_shared<testing::ScriptedEngine>();
  std::shared_ptr<testing::ScriptedCatalog> catalog_ = std::make_shared<testing::ScriptedCatalog>();
  Router router_{threads_.get_executor()};
  std::optional<testing::ServerHost> host_;
  std::shared_ptr<grpc::Channel> channel_;
};

// One call and its outcome. requests are raw message bytes, so a case can send none, several or
// undecodable ones. responseCount counts the messages received before the status, and
// operationRuns tells whether the call got as far as the scripted service.
struct AnswerCase {
  std::string name;
  std::string path;
  std::vector<std::string> requests;
  Behaviour behaviour;
  grpc::StatusCode code;
  std::string message;
  std::size_t responseCount;
  Metadata trailers;
  bool operationRuns;
};

// GoogleTest prints a failing parameter through this operator, so the case shows its name.
std::ostream& operator<<(std::ostream& out, const AnswerCase& answer) { return out << answer.name; }

// The error is copied into the closure because the argument is a temporary. The coroutine reads it
// from there, so the behaviour has to live as long as the operation it started.
Behaviour throwing(const RpcError& error) {
  return [error](ScriptedCall&) -> asio::awaitable<void> {
    throw error;
    // Never reached, but its presence makes the lambda a coroutine; without it the error would be
    // thrown by the call itself, before anything is awaited.
    co_return;
  };
}

class ServerAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ServerAnswers, EndTheCallWithTheExpectedStatus) {
  const AnswerCase& answer = GetParam();
  RoutedServer server;
  server.setBehaviour(answer.behaviour);

  const auto result =
      testing::rawCall(server.channel(), answer.path, answer.requests, {{"x-client", "never reaches operations"}});

  EXPECT_EQ(result.status.error_code(), answer.code);
  EXPECT_EQ(result.status.error_message(), answer.message);
  EXPECT_EQ(result.messages.size(), answer.responseCount);
  EXPECT_EQ(testing::customMetadata(result.initialMetadata), Metadata{});
  EXPECT_EQ(result.trailingMetadata, answer.trailers);
  // Calls refused for their message count, bytes or path must not reach an operation, so the count
  // is then 0.
  EXPECT_EQ(server.calls().size(), answer.operationRuns ? 1U : 0U);
}

// Both kinds of method need exactly one request message. In "TruncatedBytes" the field announces
// five bytes and two follow; the literal is split because "\x05ab" would read as one long escape.
// In the UTF-8 cases the string is the lone byte ff. Of six trailers two survive: the others have
// an upper-case, empty or colon-bearing key, or a control character in a text value, while a key
// ending in "-bin" may carry arbitrary bytes, which is why its value is built with an explicit
// length.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerAnswers,
    ::testing::Values(
        AnswerCase{"UnaryOneMessage", engine + "Ping", {""}, nullptr, grpc::StatusCode::OK, "", 1, {}, true},
        AnswerCase{
            "UnaryNoMessage", engine + "Ping", {}, nullptr, grpc::StatusCode::INTERNAL, "Empty stream.", 0, {}, false},
        AnswerCase{"UnaryTwoMessages",
                   engine + "StartInstance",
                   {"", ""},
                   nullptr,
                   grpc::StatusCode::INTERNAL,
                   "Too many messages.",
                   0,
                   {},
                   false},
        AnswerCase{"StreamingNoMessage",
                   engine + "StreamLogs",
                   {},
                   nullptr,
                   grpc::StatusCode::INTERNAL,
                   "Empty stream.",
                   0,
                   {},
                   false},
        AnswerCase{"StreamingTwoMessages",
                   engine + "StreamLogs",
                   {"", ""},
                   nullptr,
                   grpc::StatusCode::INTERNAL,
                   "Too many messages.",
                   0,
                   {},
                   false},
        AnswerCase{"CatalogTwoMessages",
                   catalog + "ListApps",
                   {"", ""},
                   nullptr,
                   grpc::StatusCode::INTERNAL,
                   "Too many messages.",
                   0,
                   {},
                   false},
        AnswerCase{"TruncatedBytes",
                   engine + "StartInstance",
                   {"\x0a\x05"
                    "ab"},
                   nullptr,
                   grpc::StatusCode::INVALID_ARGUMENT,
                   "Can't deserialize to message of type Vantorell_Engine_V1_StartInstanceRequest.",
                   0,
                   {},
                   false},
        AnswerCase{"InvalidUtf8InString",
                   engine + "StartInstance",
                   {"\x0a\x01\xff"},
                   nullptr,
                   grpc::StatusCode::INVALID_ARGUMENT,
                   "Can't deserialize to message of type Vantorell_Engine_V1_StartInstanceRequest.",
                   0,
                   {},
                   false},
        AnswerCase{"CatalogUndecodable",
                   catalog + "GetCompose",
                   {"\x0a\x01\xff"},
                   nullptr,
                   grpc::StatusCode::INVALID_ARGUMENT,
                   "Can't deserialize to message of type Vantorell_Catalog_V1_GetComposeRequest.",
                   0,
                   {},
                   false},
        AnswerCase{"RpcErrorWithTrailer",
                   engine + "GetEnvHistory",
                   {""},
                   throwing(RpcError(grpc::StatusCode::UNIMPLEMENTED, "Environment variable history has been removed",
                                     {{"retired", "yes"}, {"retired", "again"}})),
                   grpc::StatusCode::UNIMPLEMENTED,
                   "Environment variable history has been removed",
                   0,
                   {{"retired", "yes"}, {"retired", "again"}},
                   true},
        AnswerCase{"TrailersGrpcCannotSendAreDropped",
                   engine + "Ping",
                   {""},
                   throwing(RpcError(grpc::StatusCode::INTERNAL, "Failed",
                                     {{"Upper", "v"},
                                      {"", "v"},
                                      {"a:b", "v"},
                                      {"text", "bad\x01"},
                                      {"ok", "kept"},
                                      {"raw-bin", std::string("\x00\xff", 2)}})),
                   grpc::StatusCode::INTERNAL,
                   "Failed",
                   0,
                   {{"ok", "kept"}, {"raw-bin", std::string("\x00\xff", 2)}},
                   true},
        AnswerCase{"StandardErrorIsUnknown",
                   engine + "ListInstances",
                   {""},
                   [](ScriptedCall&) -> asio::awaitable<void> {
                     // The text of an ordinary exception must not reach the client, which gets a
                     // fixed message instead.
                     throw std::runtime_error("secret reason");
                     co_return;
                   },
                   grpc::StatusCode::UNKNOWN,
                   "Service method threw an unknown error.",
                   0,
                   {},
                   true},
        AnswerCase{"NonStandardErrorIsUnknown",
                   catalog + "ListApps",
                   {""},
                   [](ScriptedCall&) -> asio::
                                         awaitable<void> {
                                           // An int does not derive from std::exception, so a
                                           // handler for that type alone would miss it.
                                           throw 42;
                                           co_return;
                                         },
                   grpc::StatusCode::UNKNOWN,
                   "Service method threw an unknown error.",
                   0,
                   {},
                   true},
        AnswerCase{
            "StreamReturnsWithoutWriting", engine + "StreamLogs", {""}, nullptr, grpc::StatusCode::OK, "", 0, {}, true},
        AnswerCase{"StreamWritesThreeThenFails",
                   engine + "StreamLogs",
                   {""},
                   [](ScriptedCall& call) -> asio::awaitable<void> {
                     // Messages written before the failure still arrive: the client counts three
                     // and then gets NOT_FOUND.
                     for (int i = 0; i < 3; ++i) co_await call.write();
                     throw RpcError(grpc::StatusCode::NOT_FOUND, "Container log not found");
                   },
                   grpc::StatusCode::NOT_FOUND,
                   "Container log not found",
                   3,
                   {},
                   true},
        AnswerCase{"UnknownPath",
                   "/vantorell.engine.v1.ContainerEngine/Nope",
                   {""},
                   nullptr,
                   grpc::StatusCode::UNIMPLEMENTED,
                   "Method not found: /vantorell.engine.v1.ContainerEngine/Nope",
                   0,
                   {},
                   false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(Router, AGeneratedStubIsServed) {
  RoutedServer server;
  // One behaviour serves both methods. The response object has the type of the method called, so
  // the casts hold as long as the test calls only Ping and StreamLogs.
  server.setBehaviour([](ScriptedCall& call) -> asio::awaitable<void> {
    if (call.method == "Ping") {
      static_cast<v1::PingResponse&>(call.response).set_version("1.2.3");
    } else {
      for (const char* line : {"one", "two"}) {
        // The same response object is filled again for each write, so a write has to be awaited
        // before the next line is set.
        static_cast<v1::LogEntry&>(call.response).set_line(line);
        co_await call.write();
      }
    }
  });
  const auto stub = v1::ContainerEngine::NewStub(server.channel());

  grpc::ClientContext pingContext;
  v1::PingResponse pong;
  ASSERT_TRUE(stub->Ping(&pingContext, v1::PingRequest(), &pong).ok());
  EXPECT_EQ(pong.version(), "1.2.3");

  grpc::ClientContext logContext;
  const auto reader = stub->StreamLogs(&logContext, v1::StreamLogsRequest());
  std::vector<std::string> lines;
  // Read returns false at the end of the stream; only Finish then tells whether it ended well.
  for (v1::LogEntry entry; reader->Read(&entry);) lines.push_back(entry.line());
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(Router, TwoCallsOfOneMethodRunAtOnce) {
  RoutedServer server;
  testing::Event secondArrived;
  std::atomic<int> arrivals = 0;
  server.setBehaviour([&](ScriptedCall&) -> asio::awaitable<void> {
    // fetch_add returns the old value, so the first arrival sees 0 and waits for the second. A
    // router that ran calls of one method in turn would never let the second in, and both would
    // hang.
    if (arrivals.fetch_add(1) == 0) {
      co_await secondArrived.wait();
    } else {
      secondArrived.set();
    }
  });
  auto first =
      std::async(std::launch::async, [&] { return testing::rawCall(server.channel(), engine + "Exec", {""}); });
  // Makes sure that the call started in the background is the one that waits.
  ASSERT_TRUE(testing::eventually([&] { return arrivals.load() == 1; }));
  const auto second = testing::rawCall(server.channel(), engine + "Exec", {""});
  EXPECT_TRUE(second.status.ok());
  EXPECT_TRUE(first.get().status.ok());
}

TEST(Router, ClientCancellingAnEndlessStreamEndsTheOperation) {
  RoutedServer server;
  std::atomic<bool> cleanedUp = false;
  std::atomic<bool> toldOfCancel = false;
  testing::Event started;
  server.setBehaviour([&](ScriptedCall& call) -> asio::awaitable<void> {
    // Its destructor runs when the coroutine's frame is unwound, which shows that the operation
    // really ended and was not merely left suspended.
    struct Cleanup {
      std::atomic<bool>& done;
      ~Cleanup() { done = true; }
    } cleanup{cleanedUp};
    call.context.onCancel([&] { toldOfCancel = true; });
    started.set();
    // The timer never expires in practice, so only a cancellation can end the wait.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  });
  const auto stub = v1::ContainerEngine::NewStub(server.channel());
  grpc::ClientContext context;
  const auto reader = stub->StreamStatistics(&context, v1::StreamStatisticsRequest());
  // Cancelling earlier could end the call before the operation exists, and nothing would be
  // cleaned up.
  ASSERT_TRUE(testing::eventually([&] { return started.isSet(); }));
  context.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The client learns of its own cancellation at once, while the operation unwinds on a pool
  // thread, so this has to be polled for.
  EXPECT_TRUE(testing::eventually([&] { return cleanedUp.load(); }));
  EXPECT_TRUE(toldOfCancel);
  // The behaviour refers to locals declared after the server, which are destroyed before it;
  // stopping the server here ends its calls while they still exist.
  server.shutDown();
}

TEST(Router, ShutdownEndsRunningOperations) {
  RoutedServer server;
  testing::Event started;
  server.setBehaviour([&](ScriptedCall& call) -> asio::awaitable<void> {
    started.set();
    testing::Event never;
    // The operation ends by its own reaction to the cancel notice, which shutdown has to deliver
    // just as a departing client does.
    call.context.onCancel([&never] { never.set(); });
    co_await never.wait();
  });
  // The raw call blocks until its status arrives, so it runs on another thread while this one
  // shuts the server down.
  auto call = std::async(std::launch::async,
                         [&] { return testing::rawCall(server.channel(), engine + "StreamInstanceState", {""}); });
  ASSERT_TRUE(testing::eventually([&] { return started.isSet(); }));
  server.shutDown();
  // Which code the client sees is left open; it must only not look like success.
  EXPECT_NE(call.get().status.error_code(), grpc::StatusCode::OK);
}

// An operation that runs on when its call is cancelled, as the engine's
// detached operations do (an instance start, the wait for a process): the
// router ends the call anyway once its client or its server has gone, and
// the operation goes on to its end with its reply dropped.
struct LeftCase {
  std::string name;
  bool clientLeaves;
};

class CallOfAnOperationThatRunsOn : public ::testing::TestWithParam<LeftCase> {};

TEST_P(CallOfAnOperationThatRunsOn, EndsWhenItsClientOrServerGoes) {
  RoutedServer server;
  testing::Event started;
  testing::Event release;
  std::atomic<bool> finished = false;
  server.setBehaviour([&](ScriptedCall&) -> asio::awaitable<void> {
    started.set();
    // Binding an empty cancellation slot cuts the spawned wait off from the cancellation of the
    // outer coroutine, so only release can end it.
    auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_await asio::co_spawn(co_await asio::this_coro::executor, release.wait(), std::move(uncancellable));
    finished = true;
  });
  const auto stub = v1::ContainerEngine::NewStub(server.channel());
  grpc::ClientContext context;
  std::promise<grpc::Status> done;
  const v1::WaitProcessRequest request;
  v1::WaitProcessResponse response;
  // The callback form leaves this thread free to shut the server down. Context, request and
  // response have to stay alive until the callback has run.
  stub->async()->WaitProcess(&context, &request, &response,
                             [&](const grpc::Status& status) { done.set_value(status); });
  ASSERT_TRUE(testing::eventually([&] { return started.isSet(); }));
  if (GetParam().clientLeaves) context.TryCancel();
  // Returns only once every call has ended.
  server.shutDown();
  // A client that leaves sees its own CANCELLED, and one whose server goes away sees UNAVAILABLE.
  EXPECT_EQ(done.get_future().get().error_code(),
            GetParam().clientLeaves ? grpc::StatusCode::CANCELLED : grpc::StatusCode::UNAVAILABLE);
  // This has to come before release is set: it proves that the call ended while its operation was
  // still waiting.
  EXPECT_FALSE(finished);
  release.set();
  // The operation resumes on the pool, which outlives the host. Waiting for it also keeps the
  // events and the flag it refers to alive until it has set finished.
  EXPECT_TRUE(testing::eventually([&] { return finished.load(); }));
}

INSTANTIATE_TEST_SUITE_P(Router, CallOfAnOperationThatRunsOn,
                         ::testing::Values(LeftCase{"ServerShutsDown", false}, LeftCase{"ClientLeaves", true}),
                         [](const ::testing::TestParamInfo<LeftCase>& info) { return info.param.name; });

TEST(Router, GateHoldsCallsUntilOpened) {
  const auto gate = std::make_shared<testing::ManualGate>();
  RoutedServer server(gate);
  auto call = std::async(std::launch::async, [&] { return testing::rawCall(server.channel(), engine + "Ping", {""}); });
  // Only once the call is known to wait at the gate does an empty list of operations mean that it
  // was held back.
  ASSERT_TRUE(testing::eventually([&] { return gate->waiting() == 1; }));
  EXPECT_TRUE(server.calls().empty());
  gate->open();
  EXPECT_TRUE(call.get().status.ok());
  // Opening the gate lets the held call through, and its operation runs exactly once.
  EXPECT_EQ(server.calls(), std::vector<std::string>{"Ping"});
}

TEST(Router, FailedGateTurnsAwayWaitingAndLaterCalls) {
  const auto gate = std::make_shared<testing::ManualGate>();
  RoutedServer server(gate);
  auto waiting =
      std::async(std::launch::async, [&] { return testing::rawCall(server.channel(), engine + "Ping", {""}); });
  ASSERT_TRUE(testing::eventually([&] { return gate->waiting() == 1; }));
  gate->fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Data migration failed: x"));
  // The later call goes to the other service, since the gate belongs to the router and covers
  // both. It arrives after the failure and must get the same status as the one already waiting.
  const auto later = testing::rawCall(server.channel(), catalog + "ListApps", {""});
  for (const auto& result : {waiting.get(), later}) {
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(result.status.error_message(), "Data migration failed: x");
  }
  // Neither call may have started an operation, although both got an answer.
  EXPECT_TRUE(server.calls().empty());
}

TEST(Router, CallCancelledAtTheGateEndsAndALateResumeIsHarmless) {
  const auto gate = std::make_shared<testing::ManualGate>();
  RoutedServer server(gate);
  const auto stub = v1::ContainerEngine::NewStub(server.channel());
  grpc::ClientContext context;
  std::promise<grpc::Status> done;
  const v1::PingRequest ping;
  v1::PingResponse pong;
  stub->async()->Ping(&context, &ping, &pong, [&](const grpc::Status& status) { done.set_value(status); });
  // The cancellation has to hit a call that is already at the gate, not one still on its way.
  ASSERT_TRUE(testing::eventually([&] { return gate->waiting() == 1; }));
  context.TryCancel();
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
  // The order matters: the gate opens only after the call and its server are gone, so it resumes a
  // waiter whose call has ended. That must start no operation, as the last check shows.
  server.shutDown();
  gate->open();
  EXPECT_TRUE(server.calls().empty());
}

}  // namespace
}  // namespace mirn::wire
