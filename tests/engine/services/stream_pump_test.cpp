/*
 * Checks how a pump carries strings from an async stream, converted by `entryOf`, to the writer of
 * a streaming response, and how its end reaches both sides. Two tests run it inside a real gRPC
 * call, where the client's reads and final status show the result. The other two run it directly
 * over a sink that refuses sends, so that the error and the number of sends can be seen. `Source`
 * keeps the producing end in the test's hands and records why the stream ended.
 */
#include "engine/services/stream_pump.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "coroutine_runner.h"
#include "helper_rpc_server.h"
#include "vantorell/engine/v1/engine.grpc.pb.h"
#include "wire/rpc_error.h"

namespace mirn {
namespace {

namespace v1 = wire::v1;
using wire::testing::eventually;

v1::LogEntry entryOf(const std::string& line) {
  v1::LogEntry entry;
  entry.set_line(line);
  return entry;
}

// A source the test feeds, and how it ended.
struct Source {
  // The callback keeps `this`, so a Source must stay at one address for as long as its stream can
  // still end.
  Source() {
    auto [stream, producer] = makeAsyncStream<std::string>();
    consumerEnd.emplace(std::move(stream));
    continuation.emplace(std::move(producer));
    continuation->onTermination([this](StreamTermination why) { termination = why; });
  }
  // Moved out by the pump, so one Source serves one call.
  std::optional<AsyncStream<std::string>> consumerEnd;
  std::optional<AsyncStreamContinuation<std::string>> continuation;
  // Atomic because the server may end the stream on another thread while the test polls it.
  std::atomic<std::optional<StreamTermination>> termination;
};

// The pump over the test's source, on a real StreamLogs call.
testing::HelperRpcServer pumpingServer(Source& source) {
  // The handler refers to `source`, which therefore has to be declared before the server and
  // outlive it.
  return testing::HelperRpcServer(nullptr, [&source](wire::ResponseWriter<v1::LogEntry>& writer,
                                                     wire::CallContext& context) {
    return pumpStream(std::move(*source.consumerEnd), entryOf, writer, context);
  });
}

TEST(StreamPump, WritesEveryElementConvertedAndEndsWithOkWhenTheSourceEnds) {
  Source source;
  auto server = pumpingServer(source);
  source.continuation->yield("one");
  source.continuation->yield("two");
  source.continuation->finish();

  grpc::ClientContext context;
  const auto reader = v1::ContainerEngine::NewStub(server.channel())->StreamLogs(&context, v1::StreamLogsRequest());
  std::vector<std::string> lines;
  for (v1::LogEntry entry; reader->Read(&entry);) lines.push_back(entry.line());
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(StreamPump, AClientGoingAwayEndsTheCallAndCancelsTheSource) {
  Source source;
  auto server = pumpingServer(source);
  source.continuation->yield("one");

  grpc::ClientContext context;
  const auto reader = v1::ContainerEngine::NewStub(server.channel())->StreamLogs(&context, v1::StreamLogsRequest());
  v1::LogEntry entry;
  // Reading one entry first proves that the pump is running and holds the source before the
  // cancellation comes.
  ASSERT_TRUE(reader->Read(&entry));
  EXPECT_EQ(entry.line(), "one");
  context.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // The client's status can arrive before the server's handler has noticed the cancellation, hence
  // the polling.
  ASSERT_TRUE(eventually([&] { return source.termination.load().has_value(); }));
  EXPECT_EQ(source.termination.load(), StreamTermination::cancelled);
  EXPECT_FALSE(source.continuation->yield("later"));
}

// A sink whose every send fails as a call that has ended.
class EndedCallSink final : public wire::ResponseSink {
 public:
  asio::awaitable<void> send(grpc::ByteBuffer) override {
    ++sends;
    throw wire::RpcError(grpc::StatusCode::CANCELLED, "The call has ended.");
    // Never reached, but it makes this function a coroutine, so the error is thrown when the send
    // is awaited and not when it is called.
    co_return;
  }
  std::atomic<int> sends = 0;
};

TEST(StreamPump, AFailedWriteEndsThePumpWithTheWritesErrorUnconverted) {
  Source source;
  source.continuation->yield("one");
  source.continuation->yield("two");
  EndedCallSink sink;
  wire::ResponseWriter<v1::LogEntry> writer(sink);
  wire::CallContext context;
  testing::CoroutineRunner runner;

  try {
    runner.run(pumpStream(std::move(*source.consumerEnd), entryOf, writer, context));
    ADD_FAILURE() << "the pump returned";
  } catch (const wire::RpcError& error) {
    EXPECT_EQ(error.code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(error.message(), "The call has ended.");
  }
  // Two elements were queued, so a count of 1 shows that the pump stopped at the first failure.
  EXPECT_EQ(sink.sends, 1);
  // The pump let go of the source.
  EXPECT_EQ(source.termination.load(), StreamTermination::cancelled);
}

TEST(StreamPump, ACallAlreadyCancelledWritesNothing) {
  Source source;
  source.continuation->yield("one");
  EndedCallSink sink;
  wire::ResponseWriter<v1::LogEntry> writer(sink);
  wire::CallContext context;
  context.cancel();
  testing::CoroutineRunner runner;

  // Returns normally: a send would have thrown out of this run.
  runner.run(pumpStream(std::move(*source.consumerEnd), entryOf, writer, context));

  EXPECT_EQ(sink.sends, 0);
  EXPECT_EQ(source.termination.load(), StreamTermination::cancelled);
}

}  // namespace
}  // namespace mirn
