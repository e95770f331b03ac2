#include "engine/services/detached_operation.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>

#include "engine/services/failure_mapping.h"
#include "helper_rpc_server.h"
#include "models/container_error.h"
#include "vantorell/engine/v1/engine.grpc.pb.h"

namespace mirn {
namespace {

namespace v1 = wire::v1;
using wire::testing::Event;
using wire::testing::eventually;

// An operation that must not stop half-way: it waits until released, and
// says whether it got to its end.
struct HeldOperation {
  Event entered;
  Event release;
  std::atomic<bool> finished = false;
  std::atomic<bool> left = false;

  asio::awaitable<v1::StartInstanceResponse> run() {
    struct Leaving {
      std::atomic<bool>& left;
      ~Leaving() { left = true; }
    } leaving{left};
    const auto executor = co_await asio::this_coro::executor;
    entered.set();
    co_await release.wait();
    // The next step, like any step of an operation, fails once its
    // coroutine has been cancelled.
    co_await asio::post(executor, asio::use_awaitable);
    finished = true;
    v1::StartInstanceResponse response;
    response.mutable_instance()->set_id("a1");
    co_return response;
  }
};

// Sets `seen` once the call's cancellation has reached the operation's
// coroutine: the router emits it on the call's strand right after the
// context's cancel callbacks, so a post from a later callback runs after it.
asio::awaitable<void> watchCancellation(wire::CallContext& context, Event& seen) {
  const auto executor = co_await asio::this_coro::executor;
  // Registered after the router's own callback, which it registers before
  // the operation first runs.
  co_await asio::post(executor, asio::use_awaitable);
  context.onCancel([executor, &seen] { asio::post(executor, [&seen] { seen.set(); }); });
}

struct CancelledCall {
  grpc::ClientContext context;
  v1::StartInstanceResponse response;
  std::promise<grpc::Status> done;
};

// Starts StartInstance, and cancels it once the operation is held.
std::unique_ptr<CancelledCall> startAndCancel(testing::HelperRpcServer& server, HeldOperation& operation,
                                              Event& cancellationSeen) {
  auto call = std::make_unique<CancelledCall>();
  static const v1::StartInstanceRequest request;
  v1::ContainerEngine::NewStub(server.channel())
      ->async()
      ->StartInstance(&call->context, &request, &call->response,
                      [&done = call->done](const grpc::Status& status) { done.set_value(status); });
  EXPECT_TRUE(eventually([&] { return operation.entered.isSet(); }));
  call->context.TryCancel();
  EXPECT_EQ(call->done.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(eventually([&] { return cancellationSeen.isSet(); }));
  return call;
}

TEST(DetachedOperation, RunsToItsEndWhenTheClientGoesAway) {
  HeldOperation operation;
  Event cancellationSeen;
  testing::HelperRpcServer server(
      [&](wire::CallContext& context) -> asio::awaitable<v1::StartInstanceResponse> {
        co_await watchCancellation(context, cancellationSeen);
        co_return co_await runDetached(operation.run());
      },
      nullptr);

  const auto call = startAndCancel(server, operation, cancellationSeen);
  EXPECT_FALSE(operation.left);
  operation.release.set();
  EXPECT_TRUE(eventually([&] { return operation.left.load(); }));
  EXPECT_TRUE(operation.finished);
}

// Without the helper the same cancellation stops the operation half-way.
TEST(DetachedOperation, AnOperationAwaitedDirectlyIsCancelledWithItsCall) {
  HeldOperation operation;
  Event cancellationSeen;
  testing::HelperRpcServer server(
      [&](wire::CallContext& context) -> asio::awaitable<v1::StartInstanceResponse> {
        co_await watchCancellation(context, cancellationSeen);
        co_return co_await operation.run();
      },
      nullptr);

  const auto call = startAndCancel(server, operation, cancellationSeen);
  EXPECT_TRUE(eventually([&] { return operation.left.load(); }));
  operation.release.set();
  EXPECT_FALSE(operation.finished);
}

TEST(DetachedOperation, PassesTheResultAndTheFailureOn) {
  HeldOperation operation;
  operation.release.set();
  std::atomic<bool> failing = false;
  testing::HelperRpcServer server(
      [&](wire::CallContext&) -> asio::awaitable<v1::StartInstanceResponse> {
        if (!failing) co_return co_await runDetached(operation.run());
        auto fails = []() -> asio::awaitable<v1::StartInstanceResponse> {
          throw ContainerError::instanceNotFound("abc");
          co_return v1::StartInstanceResponse();
        };
        co_return co_await runDetached(failuresAsInternal("Failed to start instance: ", fails()));
      },
      nullptr);
  const auto stub = v1::ContainerEngine::NewStub(server.channel());

  grpc::ClientContext succeeding;
  v1::StartInstanceResponse response;
  EXPECT_TRUE(stub->StartInstance(&succeeding, v1::StartInstanceRequest(), &response).ok());
  EXPECT_EQ(response.instance().id(), "a1");

  failing = true;
  grpc::ClientContext failed;
  const grpc::Status status = stub->StartInstance(&failed, v1::StartInstanceRequest(), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Failed to start instance: Instance not found: abc");
}

}  // namespace
}  // namespace mirn
