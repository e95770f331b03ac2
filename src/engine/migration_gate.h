// Holds every incoming call until the engine's start-up has finished, and
// turns every call away once it has failed.
//
// The gate is an actor: its status and its queue of waiters change only on
// its strand. A mark sets the status first and then resumes the waiters in
// arrival order, so a call that arrives meanwhile sees the new status at
// once. A later mark overwrites an earlier one. A waiter whose call was
// cancelled stays queued until the gate is marked; resuming it is harmless.
// A mark is not awaited, and the gate may go before its strand runs it: what
// the strand changes is shared with the work queued there.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/worker_pool.h"
#include "wire/call_gate.h"

namespace mirn {

class MigrationGate {
 public:
  enum class Status { pending, completed, failed };

  // `endStart`, when given, ends the engine as it stands, as a stop signal
  // does (the engine program's own): what a Shutdown that comes while the
  // start runs does instead of waiting for it.
  explicit MigrationGate(asio::thread_pool& pool = workerPool(), std::function<void()> endStart = {})
      : state_(std::make_shared<State>(pool, std::move(endStart))) {}
  MigrationGate(const MigrationGate&) = delete;
  MigrationGate& operator=(const MigrationGate&) = delete;

  // Returns once the gate is completed; throws MigrationError::migrationFailed
  // with the stored text once it has failed.
  asio::awaitable<void> waitUntilReady();
  // For a Shutdown: while the gate is pending and the gate can end the
  // start, ends it and throws MigrationError::startEnded; otherwise as
  // waitUntilReady.
  asio::awaitable<void> waitUntilReadyOrEndStart();
  // Both return at once; the change happens on the gate's strand, after
  // every wait that began before the call.
  void markCompleted();
  void markFailed(std::string text);

 private:
  using Waiter = std::function<void(std::exception_ptr)>;

  // Touched only on its strand.
  struct State {
    State(asio::thread_pool& pool, std::function<void()> ender)
        : strand(asio::make_strand(pool)), endStart(std::move(ender)) {}

    // Answers now, or queues `waiter` while pending; a Shutdown's (`ends`)
    // ends a pending start instead, when it can.
    void admit(Waiter waiter, bool ends);
    std::exception_ptr outcome() const;

    asio::strand<asio::thread_pool::executor_type> strand;
    const std::function<void()> endStart;
    Status status = Status::pending;
    std::string failure;
    std::deque<Waiter> waiters;
  };

  void mark(Status status, std::string text);
  asio::awaitable<void> admitted(bool endsStart);

  std::shared_ptr<State> state_;
};

// The router's gate hook over a MigrationGate: a call goes on when the gate
// is ready, and ends with UNAVAILABLE and the gate's message (no metadata)
// when it has failed. Calls are resumed in the order they reached the gate.
// A Shutdown never waits for a start in progress: it ends the start where
// the gate can (UNAVAILABLE saying so), so that the engine's end is never
// held by a start's wait.
class MigrationGateInterceptor final : public wire::CallGate {
 public:
  explicit MigrationGateInterceptor(std::shared_ptr<MigrationGate> gate, asio::thread_pool& pool = workerPool())
      : gate_(std::move(gate)), strand_(asio::make_strand(pool)) {}

  void admit(const wire::MethodInfo& method, std::function<void(grpc::Status)> resume) override;

 private:
  std::shared_ptr<MigrationGate> gate_;
  // Where the waiting calls continue, one after another, so that the gate's
  // arrival order is also the order in which they go on.
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace mirn
