#include "cli/session/signal_watch.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdint>

#include "logic/engine_client.h"

namespace mirn::cli {

struct SignalWatch::State {
  State(asio::any_io_executor executor, std::shared_ptr<EngineClient> client, std::string processId, bool tty)
      : signals(std::move(executor)), client(std::move(client)), processId(std::move(processId)), tty(tty) {}

  asio::signal_set signals;
  std::shared_ptr<EngineClient> client;
  std::string processId;
  bool tty;
};

namespace {

asio::awaitable<void> resize(std::shared_ptr<EngineClient> client, std::string processId, std::uint32_t width,
                             std::uint32_t height) {
  try {
    co_await client->resizeProcess(std::move(processId), width, height);
  } catch (...) {
  }
}

asio::awaitable<void> interrupt(std::shared_ptr<EngineClient> client, std::string processId) {
  try {
    co_await client->killProcess(std::move(processId), SIGINT);
  } catch (...) {
  }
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
    } else if (number == SIGINT && !state->tty) {
      asio::co_spawn(executor, interrupt(state->client, state->processId), asio::detached);
    }
    watch(state);
  });
}

}  // namespace

SignalWatch::SignalWatch(asio::any_io_executor executor, std::shared_ptr<EngineClient> client, std::string processId,
                         bool interactive, bool tty) {
  if (!tty && !interactive) return;
  state_ = std::make_shared<State>(std::move(executor), std::move(client), std::move(processId), tty);
  state_->signals.add(SIGINT);
  if (tty) state_->signals.add(SIGWINCH);
  watch(state_);
}

SignalWatch::~SignalWatch() {
  if (!state_) return;
  state_->signals.cancel();
  // Removing the registrations puts back the default actions at once; a
  // Ctrl-C between here and the exit must still not end the tool.
  state_->signals.clear();
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGWINCH, SIG_IGN);
}

}  // namespace mirn::cli
