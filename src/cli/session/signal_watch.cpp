#include "cli/session/signal_watch.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

#include "logic/engine_client.h"
#include "platform/unique_fd.h"

namespace mirn::cli {

namespace {

// How long an ending signal waits for the engine to pass it on.
constexpr auto kPassOnLimit = std::chrono::seconds(2);
// How long a process may take to end on an interrupt passed on to it: as
// long as a stop gives a container's processes before it kills them.
constexpr auto kInterruptGrace = std::chrono::seconds(10);

}  // namespace

void endBySignal(int number) {
  ::signal(number, SIG_DFL);
  ::kill(::getpid(), number);
}

struct SignalWatch::State {
  State(asio::any_io_executor executor, std::shared_ptr<EngineClient> client, std::string processId,
        bool passInterrupts)
      : signals(executor),
        passOnLimit(executor),
        interruptGrace(executor),
        interrupted(::eventfd(0, EFD_CLOEXEC)),
        client(std::move(client)),
        processId(std::move(processId)),
        passInterrupts(passInterrupts) {}

  asio::signal_set signals;
  asio::steady_timer passOnLimit;
  asio::steady_timer interruptGrace;
  UniqueFd interrupted;
  std::shared_ptr<EngineClient> client;
  std::string processId;
  bool passInterrupts;
  // The ending signal being passed on, 0 before one came.
  std::atomic<int> ending = 0;
  // Interrupts passed on so far.
  int interrupts = 0;
  bool processEnded = false;
};

namespace {

asio::awaitable<void> resize(std::shared_ptr<EngineClient> client, std::string processId, std::uint32_t width,
                             std::uint32_t height) {
  try {
    co_await client->resizeProcess(std::move(processId), width, height);
  } catch (...) {
  }
}

asio::awaitable<void> passOn(std::shared_ptr<EngineClient> client, std::string processId, int number) {
  try {
    co_await client->killProcess(std::move(processId), number);
  } catch (...) {
  }
}

// A user's Ctrl-C is passed on; one the process does not end on within the
// grace, or a second one, ends the tool as a shell's foreground job would.
void passInterruptOn(SignalWatch::State& state) {
  if (++state.interrupts > 1) endBySignal(SIGINT);
  asio::co_spawn(state.signals.get_executor(), passOn(state.client, state.processId, SIGINT), asio::detached);
  if (state.processEnded) return;
  state.interruptGrace.expires_after(kInterruptGrace);
  state.interruptGrace.async_wait([](const std::error_code& error) {
    if (!error) endBySignal(SIGINT);
  });
}

void watch(std::shared_ptr<SignalWatch::State> state) {
  state->signals.async_wait([state](const std::error_code& error, int number) {
    if (error) return;
    const auto executor = state->signals.get_executor();
    if (number == SIGWINCH) {
      winsize size{};
      if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        asio::co_spawn(executor, resize(state->client, state->processId, size.ws_col, size.ws_row), asio::detached);
      }
    } else if (number == SIGINT) {
      if (state->passInterrupts) passInterruptOn(*state);
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(state->interrupted.get(), &one, sizeof one);
    } else if ((number == SIGHUP || number == SIGTERM) && state->ending.exchange(number) == 0) {
      state->passOnLimit.expires_after(kPassOnLimit);
      state->passOnLimit.async_wait([number](const std::error_code&) { endBySignal(number); });
      asio::co_spawn(executor, passOn(state->client, state->processId, number),
                     [number](const std::exception_ptr&) { endBySignal(number); });
    }
    watch(state);
  });
}

}  // namespace

SignalWatch::SignalWatch(asio::any_io_executor executor, std::shared_ptr<EngineClient> client, std::string processId,
                         bool interactive, bool tty, bool raw) {
  if (!tty && !interactive) return;
  state_ = std::make_shared<State>(std::move(executor), std::move(client), std::move(processId), !raw);
  if (!state_->interrupted) throw std::system_error(errno, std::generic_category(), "eventfd");
  state_->signals.add(SIGINT);
  if (tty) {
    state_->signals.add(SIGWINCH);
  } else {
    state_->signals.add(SIGHUP);
    state_->signals.add(SIGTERM);
  }
  watch(state_);
}

asio::awaitable<void> SignalWatch::awaitEndingSignal() {
  if (!state_ || state_->ending == 0) co_return;
  asio::steady_timer never(state_->signals.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

void SignalWatch::processEnded() {
  if (!state_) return;
  state_->processEnded = true;
  state_->interruptGrace.cancel();
}

int SignalWatch::interrupted() const { return state_ ? state_->interrupted.get() : -1; }

SignalWatch::~SignalWatch() {
  if (!state_) return;
  state_->signals.cancel();
  state_->interruptGrace.cancel();
  // Removing the registrations puts back the default actions at once; a
  // Ctrl-C between here and the exit must still not end the tool.
  state_->signals.clear();
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGWINCH, SIG_IGN);
}

}  // namespace mirn::cli
