/*
 * Waits for the listener to become readable, takes one connection with accept4 and hands it to a
 * callback before waiting again. Both callbacks run inside the loop, so a slow one delays the next
 * accept.
 */
#include "engine/host/accept_loop.h"

#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/logger.h"

namespace mirn {

namespace {

// These errors leave the connection queued and the listener readable, so retrying without a pause
// would spin.
bool isResourceShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

asio::awaitable<void> acceptConnections(asio::posix::stream_descriptor& listener, const Logger& logger,
                                        std::function<void(UniqueFd)> accepted, std::function<void(int)> failed) {
  constexpr auto kRetryDelay = std::chrono::milliseconds(100);
  asio::steady_timer retryTimer(listener.get_executor());
  for (;;) {
    asio::error_code waitError;
    co_await listener.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, waitError));
    // A close can land after the wait succeeded but before this coroutine resumes, leaving
    // waitError clear; hence the second test.
    if (waitError || !listener.is_open()) co_return;
    UniqueFd connection(::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) {
      accepted(std::move(connection));
      continue;
    }
    // Saved first, since building and logging the message may overwrite errno.
    const int error = errno;
    // Nothing waiting any more, or a connection that went away before it was
    // taken: wait for the next one.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
    logger.error(std::string("Accept failed: ") + std::strerror(error));
    if (failed) failed(error);
    if (!isResourceShortage(error)) continue;
    retryTimer.expires_after(kRetryDelay);
    asio::error_code timerError;
    co_await retryTimer.async_wait(asio::redirect_error(asio::use_awaitable, timerError));
    // Closing the listener does not cancel this timer, so a close during the pause is noticed only
    // here.
    if (timerError || !listener.is_open()) co_return;
  }
}

}  // namespace mirn
