/*
 * Turns each wait into a callback handled on the gate's strand: it is answered there at once, or
 * kept until a mark settles the status. A callback gets a null exception_ptr to go on, or an error
 * that the awaiting coroutine rethrows. For each incoming call the interceptor spawns a coroutine
 * that awaits the gate and translates what it throws into a gRPC status.
 */
#include "engine/migration_gate.h"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "engine/migrations/migration_error.h"

namespace mirn {
namespace {

// Resumes the awaiting coroutine on its own executor, never inline.
template <class Handler>
std::function<void(std::exception_ptr)> resumer(Handler handler) {
  // std::function needs a copyable target, while the handler made for use_awaitable can only be
  // moved, so it is held through a shared pointer.
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared](std::exception_ptr error) {
    auto executor = asio::get_associated_executor(*shared);
    // Calling the handler consumes it, so a waiter may be called only once.
    asio::post(executor, [shared, error] { std::move(*shared)(error); });
  };
}

asio::awaitable<void> admitCall(std::shared_ptr<MigrationGate> gate, bool shutdown,
                                std::function<void(grpc::Status)> resume) {
  std::optional<grpc::Status> refusal;
  try {
    // Named, not a temporary of the co_await expression: g++ 12 destroys
    // such a temporary twice.
    asio::awaitable<void> admission = shutdown ? gate->waitUntilReadyOrEndStart() : gate->waitUntilReady();
    co_await std::move(admission);
  } catch (const std::exception& error) {
    refusal.emplace(grpc::StatusCode::UNAVAILABLE, error.what());
  }
  // Called outside the try, so an exception from `resume` itself is not taken for a refusal and
  // answered a second time.
  resume(refusal.value_or(grpc::Status::OK));
}

}  // namespace

asio::awaitable<void> MigrationGate::waitUntilReady() { return admitted(false); }

asio::awaitable<void> MigrationGate::waitUntilReadyOrEndStart() { return admitted(true); }

asio::awaitable<void> MigrationGate::admitted(bool endsStart) {
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // a temporary twice.
  auto admitOnStrand = [state = state_, endsStart](auto handler) {
    // The lambda holds the state rather than the gate, which may be gone by the time the strand
    // runs it.
    asio::dispatch(state->strand, [state, endsStart, waiter = resumer(std::move(handler))]() mutable {
      state->admit(std::move(waiter), endsStart);
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(admitOnStrand),
                                                                                          asio::use_awaitable);
}

void MigrationGate::markCompleted() { mark(Status::completed, std::string()); }

void MigrationGate::markFailed(std::string text) { mark(Status::failed, std::move(text)); }

void MigrationGate::mark(Status status, std::string text) {
  asio::dispatch(state_->strand, [state = state_, status, text = std::move(text)]() mutable {
    state->status = status;
    state->failure = std::move(text);
    std::deque<Waiter> resumed = std::exchange(state->waiters, {});
    // Built after the status and text are set, and shared by all the waiters resumed here.
    const std::exception_ptr result = state->outcome();
    for (Waiter& waiter : resumed) waiter(result);
  });
}

void MigrationGate::State::admit(Waiter waiter, bool ends) {
  if (status == Status::pending && ends && endStart) {
    // The waiter only posts its answer, so the refusal is on its way before the start is ended.
    // The status stays pending; without `endStart` the call queues like the others.
    waiter(std::make_exception_ptr(MigrationError::startEnded()));
    endStart();
  } else if (status == Status::pending) {
    waiters.push_back(std::move(waiter));
  } else {
    waiter(outcome());
  }
}

std::exception_ptr MigrationGate::State::outcome() const {
  if (status == Status::failed) return std::make_exception_ptr(MigrationError::migrationFailed(failure));
  return nullptr;
}

void MigrationGateInterceptor::admit(const wire::MethodInfo& method, std::function<void(grpc::Status)> resume) {
  const bool shutdown = method.service == "vantorell.engine.v1.ContainerEngine" && method.name == "Shutdown";
  // The coroutine's executor is `strand_`, which is where the resumer posts its continuation;
  // waiters resumed in order therefore also continue in order.
  asio::co_spawn(strand_, admitCall(gate_, shutdown, std::move(resume)), asio::detached);
}

}  // namespace mirn
