// The engine client's subscriptions, its local log followers and disconnect().
#include <asio/basic_waitable_timer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logic/cancellable_task.h"
#include "logic/conversions/instance_conversions.h"
#include "logic/conversions/metrics_conversions.h"
#include "logic/conversions/stream_conversions.h"
#include "logic/engine_client.h"
#include "logic/refollow_pause.h"
#include "platform/exception_text.h"
#include "platform/operation_aborted.h"

namespace mirn {

namespace {

// Rethrows the stored exception to learn its type, so `error` must not be null. Gives null for
// whatever is not an RpcError.
const wire::RpcError* asRpcError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const wire::RpcError& rpcError) {
    // The exception object lives as long as `error` holds it.
    return &rpcError;
  } catch (...) {
    return nullptr;
  }
}

// Cancellation shows up in two forms: an RPC that ended with CANCELLED, or an aborted asio
// operation. An RpcError is judged by its code alone.
bool isCancellation(const std::exception_ptr& error) {
  if (const auto* rpcError = asRpcError(error)) return rpcError->code() == grpc::StatusCode::CANCELLED;
  return isOperationAborted(error);
}

bool isCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Hands every message of the response to `output`, converted; a conversion
// that gives nothing skips the message.
template <class Message, class Item, class Convert>
asio::awaitable<void> forwardMessages(wire::StreamingResponse<Message>& response,
                                      const AsyncStreamContinuation<Item>& output, Convert convert) {
  // Ends when next() gives an empty result; an exception from it passes through to
  // runSubscription, which reports it.
  while (const auto message = co_await response.next()) {
    if (std::optional<Item> item = convert(*message)) output.yield(std::move(*item));
  }
}

// The returned reader refers to `output` without copying it, so it must run while `output` lives.
// In a subscription that is the parameter in runSubscription's coroutine frame, which outlasts the
// awaited body.
template <class Item, class Message, class Convert>
auto forwarderTo(const AsyncStreamContinuation<Item>& output, Convert convert) {
  return [&output, convert](wire::StreamingResponse<Message>& response) {
    return forwardMessages<Message, Item>(response, output, convert);
  };
}

asio::awaitable<void> appendLines(wire::StreamingResponse<wire::v1::LogEntry>& response, ContainerLog& log,
                                  bool& broughtLines) {
  while (const auto entry = co_await response.next()) {
    // Set through the reference before the append, so runFollower can still read it after the
    // stream or the append has thrown.
    broughtLines = true;
    co_await log.append(entry->line());
  }
}

// A cancelled pause ends at once; the caller's next check sees why.
asio::awaitable<void> pauseFor(ContinuousClock::duration duration) {
  asio::basic_waitable_timer<ContinuousClock> pause(co_await asio::this_coro::executor, duration);
  asio::error_code ignored;
  try {
    // A cancel during the wait lands in `ignored` instead of being thrown, so the coroutine
    // returns normally whether the time ran out or was cut short.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  } catch (const std::system_error&) {
    // Cancelled before it began.
  }
}

asio::awaitable<void> passLines(wire::StreamingResponse<wire::v1::LogEntry>& response,
                                const EngineClient::LogLineSink& onLine) {
  while (const auto entry = co_await response.next()) {
    // A sink that returns false gets no further lines, and the reader then finishes without an
    // error.
    if (!onLine(entry->line())) co_return;
  }
}

// Serves as the key in logStreams_ and as the label in log messages: instance "web" with container
// "db" gives "web/db". Pairs stay distinct as long as the instance ID holds no slash.
std::string followerKey(const std::string& instanceId, const std::string& containerName) {
  return instanceId + "/" + containerName;
}

}  // namespace

// Ties a stream to a background task: runSubscription feeds the continuation, and the termination
// handler cancels that task. The task is given only a weak pointer, so a subscription that has not
// begun does not keep the client alive.
template <class Item, class Body>
AsyncStream<Item> EngineClient::startSubscription(Body body, std::string label, SubscriptionErrorRule onError) {
  auto [stream, continuation] = makeAsyncStream<Item>();
  const auto task = CancellableTask::spawn(
      executor_, runSubscription<Item>(weak_from_this(), continuation, std::move(body), std::move(label), onError));
  continuation.onTermination([task](StreamTermination) { task->cancel(); });
  // The move must be spelled out: a structured binding is not moved implicitly on return.
  return std::move(stream);
}

// Runs one subscription from connecting to the end of the response. The locked client stays alive
// for that whole time. A failure goes to `onError` and not to the subscriber, who just sees the
// stream finish.
template <class Item, class Body>
asio::awaitable<void> EngineClient::runSubscription(std::weak_ptr<EngineClient> weakClient,
                                                    AsyncStreamContinuation<Item> output, Body body,
                                                    std::string label, SubscriptionErrorRule onError) {
  const auto client = weakClient.lock();
  if (!client) {
    output.finish();
    co_return;
  }
  // A cancelled call must end with the call's own status, not with asio's
  // abort of the next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Kept for after the try block, because a coroutine may not co_await inside a catch handler and
  // the cancellation state is still to be fetched.
  std::exception_ptr failure;
  try {
    // Connecting is inside the try as well, so a failed connection reaches `onError` like a broken
    // stream does.
    const auto connection = co_await client->connection();
    co_await body(*connection, output);
  } catch (...) {
    failure = std::current_exception();
  }
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // The rule runs before finish(), so the failure is logged and any connection reset is done
  // before the subscriber is told of the end. A response that ends normally skips it.
  if (failure) onError(*client, label, failure, isCancelled(cancellation));
  output.finish();
}

void EngineClient::handleLogStreamError(EngineClient& client, const std::string& label,
                                        const std::exception_ptr& error, bool) {
  client.logger_.error("Stream logs error for " + label + ": " + exceptionText(error));
  const auto* rpcError = asRpcError(error);
  // An error that is no RpcError, UNAVAILABLE and UNKNOWN count against the connection. Another
  // status, such as NOT_FOUND, is only logged and leaves the connection in use.
  if (!rpcError || rpcError->code() == grpc::StatusCode::UNAVAILABLE ||
      rpcError->code() == grpc::StatusCode::UNKNOWN) {
    client.clearStaleConnectionNow();
  }
}

// `label` is the message's beginning, up to the description.
void EngineClient::handleStateStreamError(EngineClient& client, const std::string& label,
                                          const std::exception_ptr& error, bool taskCancelled) {
  // The flag covers a cancelled task whose call failed with some other error. Past this check the
  // connection is cleared whatever the status, so NOT_FOUND clears it here though
  // handleLogStreamError would keep it.
  if (isCancellation(error) || taskCancelled) return;
  client.logger_.error(label + exceptionText(error));
  client.clearStaleConnectionNow();
}

std::optional<AsyncStream<std::string>> EngineClient::subscribeToLogs(std::string instanceId,
                                                                      std::string containerName) {
  wire::v1::StreamLogsRequest request;
  request.set_instance_id(instanceId);
  request.set_container_name(containerName);
  // The body runs after this function may have returned, so it owns a copy of the request.
  auto body = [request](EngineConnection& connection, const AsyncStreamContinuation<std::string>& output) {
    // An empty log line still gives a filled optional and is therefore delivered, not skipped.
    auto forward = forwarderTo<std::string, wire::v1::LogEntry>(
        output, [](const wire::v1::LogEntry& entry) { return std::optional<std::string>(entry.line()); });
    return connection.engine.streamLogs(request, std::move(forward));
  };
  return startSubscription<std::string>(std::move(body), followerKey(instanceId, containerName),
                                        &EngineClient::handleLogStreamError);
}

// Runs inside the caller's coroutine instead of a task of its own: failures are thrown to the
// caller, nothing is retried, and the client must outlive the await.
asio::awaitable<void> EngineClient::followLogs(std::string instanceId, std::string containerName,
                                               LogLineSink onLine) {
  wire::v1::StreamLogsRequest request;
  request.set_instance_id(std::move(instanceId));
  request.set_container_name(std::move(containerName));
  const auto connection = co_await this->connection();
  // Capturing by reference is enough, since `onLine` lives in this coroutine's frame until
  // streamLogs is done.
  auto read = [&onLine](wire::StreamingResponse<wire::v1::LogEntry>& response) {
    return passLines(response, onLine);
  };
  co_await connection->engine.streamLogs(std::move(request), std::move(read));
}

AsyncStream<AppInstance> EngineClient::subscribeToStateUpdates(std::string instanceId) {
  wire::v1::StreamInstanceStateRequest request;
  request.set_instance_id(instanceId);
  auto body = [request](EngineConnection& connection, const AsyncStreamContinuation<AppInstance>& output) {
    auto forward = forwarderTo<AppInstance, wire::v1::InstanceStateUpdate>(
        output, [](const wire::v1::InstanceStateUpdate& update) { return std::optional(fromProto(update.instance())); });
    return connection.engine.streamInstanceState(request, std::move(forward));
  };
  // The label is the full beginning of the message: instance "web" gives "State stream error for
  // web: " followed by the exception text.
  return startSubscription<AppInstance>(std::move(body), "State stream error for " + instanceId + ": ",
                                        &EngineClient::handleStateStreamError);
}

AsyncStream<AllInstancesSnapshot> EngineClient::subscribeToAllInstanceStates() {
  auto body = [](EngineConnection& connection, const AsyncStreamContinuation<AllInstancesSnapshot>& output) {
    auto forward = forwarderTo<AllInstancesSnapshot, wire::v1::AllInstancesStateUpdate>(
        output, [](const wire::v1::AllInstancesStateUpdate& update) { return std::optional(fromProto(update)); });
    return connection.engine.streamAllInstancesState(wire::v1::StreamAllInstancesStateRequest(), std::move(forward));
  };
  return startSubscription<AllInstancesSnapshot>(std::move(body), "All instances state stream error: ",
                                                 &EngineClient::handleStateStreamError);
}

AsyncStream<InstanceResourceMetrics> EngineClient::subscribeToStatistics(std::string instanceId) {
  wire::v1::StreamStatisticsRequest request;
  request.set_instance_id(instanceId);
  auto body = [request](EngineConnection& connection, const AsyncStreamContinuation<InstanceResourceMetrics>& output) {
    auto forward = forwarderTo<InstanceResourceMetrics, wire::v1::InstanceResourceMetrics>(
        output, [](const wire::v1::InstanceResourceMetrics& metrics) { return std::optional(fromProto(metrics)); });
    return connection.engine.streamStatistics(request, std::move(forward));
  };
  // Uses the state streams' rule, so a cancelled statistics stream ends without a log message.
  return startSubscription<InstanceResourceMetrics>(std::move(body), "Statistics stream error for " + instanceId + ": ",
                                                    &EngineClient::handleStateStreamError);
}

AsyncStream<ConfigurationChangeEvent> EngineClient::subscribeToConfigurationChanges(std::string instanceId) {
  wire::v1::StreamConfigurationChangesRequest request;
  request.set_instance_id(instanceId);
  auto body = [request](EngineConnection& connection,
                        const AsyncStreamContinuation<ConfigurationChangeEvent>& output) {
    auto forward = forwarderTo<ConfigurationChangeEvent, wire::v1::ConfigurationChangeEvent>(
        output, [](const wire::v1::ConfigurationChangeEvent& event) { return fromProto(event); });
    return connection.engine.streamConfigurationChanges(request, std::move(forward));
  };
  return startSubscription<ConfigurationChangeEvent>(
      std::move(body), "Configuration change stream error for " + instanceId + ": ",
      &EngineClient::handleStateStreamError);
}

// Callers asking for the same container share one ContainerLog and one follower while its entry is
// stored. Gives null when the log cannot be created; nothing is stored then, so a later call tries
// again.
asio::awaitable<std::shared_ptr<ContainerLog>> EngineClient::getContainerLog(std::string instanceId,
                                                                             std::string containerName) {
  // Lookup and insertion form a single locked() step, so two callers cannot both miss the key and
  // start two followers.
  auto findOrStart = [this, instanceId, containerName]() -> std::shared_ptr<ContainerLog> {
    const std::string key = followerKey(instanceId, containerName);
    if (const auto found = logStreams_.find(key); found != logStreams_.end()) return found->second.log;
    std::shared_ptr<ContainerLog> log;
    try {
      log = std::make_shared<ContainerLog>(instanceId, containerName);
    } catch (const std::exception& error) {
      logger_.error(std::string("Failed to create ContainerLog: ") + error.what());
      return nullptr;
    }
    // Tells followers under the same key apart. If follower 1 is dropped by disconnect() and
    // follower 2 is stored before 1 has wound down, 1 finds identity 2 in the map and leaves that
    // entry alone.
    const std::uint64_t identity = ++nextFollowerIdentity_;
    auto task = CancellableTask::spawn(executor_,
                                       runFollower(weak_from_this(), instanceId, containerName, key, log, identity));
    logStreams_.emplace(key, LogFollower{.log = log, .task = std::move(task), .identity = identity});
    return log;
  };
  co_return locked(std::move(findOrStart));
}

// Feeds the local log until the engine ends the stream, the task is cancelled or an error is not
// worth another try. NOT_FOUND is retried a limited number of times, RESOURCE_EXHAUSTED without a
// limit. The loop's exits all lead to the cleanup at the bottom.
asio::awaitable<void> EngineClient::runFollower(std::weak_ptr<EngineClient> weakClient, std::string instanceId,
                                                std::string containerName, std::string key,
                                                std::shared_ptr<ContainerLog> log, std::uint64_t identity) {
  const auto client = weakClient.lock();
  if (!client) co_return;
  // Without this a cancel would throw at a later co_await and could skip the removal of the entry
  // and the end of the log.
  co_await asio::this_coro::throw_if_cancelled(false);
  wire::v1::StreamLogsRequest request;
  request.set_instance_id(instanceId);
  request.set_container_name(containerName);
  bool broughtLines = false;
  auto append = [&log, &broughtLines](wire::StreamingResponse<wire::v1::LogEntry>& response) {
    return appendLines(response, *log, broughtLines);
  };
  // Fetched once but still current later: the object refers to the coroutine's live cancellation
  // state.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  RefollowPause refollow;
  for (int attempt = 0;; ++attempt) {
    // Catches a cancel that arrived during a pause, before another stream is opened.
    if (isCancelled(cancellation)) break;
    // Reset on each pass, so the next pause is chosen by what this stream alone brought.
    broughtLines = false;
    std::exception_ptr failure;
    try {
      const auto connection = co_await client->connection();
      co_await connection->engine.streamLogs(request, append);
    } catch (...) {
      failure = std::current_exception();
    }
    // The engine closed the log normally, which ends the follower without another try.
    if (!failure) break;
    const auto* rpcError = asRpcError(failure);
    if (rpcError && rpcError->code() == grpc::StatusCode::NOT_FOUND) {
      // With `attempts` at 3, NOT_FOUND on passes 0 and 1 pauses and tries again, and on pass 2
      // gives up because 2 + 1 reaches 3. Passes that fell behind advance the same counter.
      if (attempt + 1 >= client->followerSettings_.attempts) break;
      co_await pauseFor(client->followerSettings_.pause);
      continue;
    }
    // The engine dropped lines it could not send in time: the local copy
    // has a gap, and goes on with the lines written from now on.
    if (rpcError && rpcError->code() == grpc::StatusCode::RESOURCE_EXHAUSTED && !isCancelled(cancellation)) {
      client->logger_.warning("Log stream for " + key + " fell behind; lines were skipped, following again");
      // `refollow` is declared outside the loop, so one object sees the outcome of successive
      // passes.
      co_await pauseFor(refollow.after(broughtLines));
      continue;
    }
    // Other errors end the follower at once, logged unless the task was cancelled. A failed
    // connection attempt without one of the two codes above ends here too.
    if (!isCancelled(cancellation)) client->logger_.error("Log stream error for " + key + ": " + exceptionText(failure));
    break;
  }
  // Only this follower's own entry goes: a newer follower may have been
  // stored under the key since disconnect() dropped this one.
  auto removeOwnEntry = [&client, &key, identity] {
    const auto found = client->logStreams_.find(key);
    if (found != client->logStreams_.end() && found->second.identity == identity) client->logStreams_.erase(found);
  };
  // The entry goes before the log is ended; the other way round, getContainerLog() could still
  // hand out a log that gets no more lines.
  client->locked(std::move(removeOwnEntry));
  // Nothing feeds the local copy any more: its own subscribers end, as the
  // engine's do.
  co_await log->end();
}

// Cancels the followers without waiting for them; each ends its own log as it winds down. Tasks
// begun by startSubscription are not in logStreams_ and get no cancel here.
asio::awaitable<void> EngineClient::disconnect() {
  auto dropAll = [this] {
    // Cancelling has to come before clear(), which drops the entries through which the tasks are
    // reached.
    for (auto& [key, follower] : logStreams_) follower.task->cancel();
    logStreams_.clear();
    client_.reset();
  };
  locked(std::move(dropAll));
  co_return;
}

}  // namespace mirn
