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

  explicit MigrationGate(asio::thread_pool& pool = workerPool()) : state_(std::make_shared<State>(pool)) {}
  MigrationGate(const MigrationGate&) = delete;
  MigrationGate& operator=(const MigrationGate&) = delete;

  // Returns once the gate is completed; throws MigrationError::migrationFailed
  // with the stored text once it has failed.
  asio::awaitable<void> waitUntilReady();
  // Both return at once; the change happens on the gate's strand, after
  // every wait that began before the call.
  void markCompleted();
  void markFailed(std::string text);

 private:
  using Waiter = std::function<void(std::exception_ptr)>;

  // Touched only on its strand.
  struct State {
    explicit State(asio::thread_pool& pool) : strand(asio::make_strand(pool)) {}

    // Answers now, or queues `waiter` while pending.
    void admit(Waiter waiter);
    std::exception_ptr outcome() const;

    asio::strand<asio::thread_pool::executor_type> strand;
    Status status = Status::pending;
    std::string failure;
    std::deque<Waiter> waiters;
  };

  void mark(Status status, std::string text);

  std::shared_ptr<State> state_;
};

// The router's gate hook over a MigrationGate: a call goes on when the gate
// is ready, and ends with UNAVAILABLE and the gate's message (no metadata)
// when it has failed. Calls are resumed in the order they reached the gate.
class MigrationGateInterceptor final : public wire::CallGate {
 public:
  explicit MigrationGateInterceptor(std::shared_ptr<MigrationGate> gate, asio::thread_pool& pool = workerPool())
      : gate_(std::move(gate)), strand_(asio::make_strand(pool)) {}

  void admit(std::function<void(grpc::Status)> resume) override;

 private:
  std::shared_ptr<MigrationGate> gate_;
  // Where the waiting calls continue, one after another, so that the gate's
  // arrival order is also the order in which they go on.
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace mirn
