/*
 * Listens on a bound port and copies bytes both ways between each admitted client and a new
 * connection to one fixed target. `start` binds on the caller's thread, then spawns `acceptLoop`
 * on the state's strand; a client runs on a strand of its own, first in `relayConnection`, then in
 * two `relay` coroutines. Those coroutines keep the `Connection` alive, and it keeps the `State`
 * alive, while the state's list holds only weak pointers. Closing goes the other way: `shutDown`
 * stops the accept loop and posts a close to each connection's strand.
 */
#include "runtime/tcp_forwarder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <list>
#include <mutex>

#include "runtime/forwarder_parts.h"

namespace mirn::runtime {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// How long the listener pauses after a failed accept (out of descriptors or
// buffers) before it accepts again.
constexpr auto kAcceptRetryDelay = 100ms;
// The buffer lives in the `relay` coroutine, one per direction, so an established connection holds
// 2 x 64 KiB = 128 KiB.
constexpr std::size_t kBufferSize = 64 * 1024;

tcp::endpoint tcpEndpoint(const ForwarderEndpoint& endpoint) { return {endpoint.address, endpoint.port}; }

}  // namespace

struct TcpForwarder::State : std::enable_shared_from_this<State> {
  State(asio::thread_pool::executor_type executor, const ForwarderEndpoint& target,
        const PortForwardingOptions& options)
      : executor(executor),
        strand(asio::make_strand(executor)),
        acceptor(strand),
        retryTimer(strand),
        target(tcpEndpoint(target)),
        options(options) {}

  // The member order matters. `token` is built from `owner`, and members are destroyed in reverse,
  // so the sockets close before `descriptors` gives back its claim, and the token is released
  // while `owner` still holds the state.
  struct Connection {
    Connection(std::shared_ptr<State> owner, tcp::socket client, DescriptorBudget::Claim descriptors)
        : owner(std::move(owner)),
          token(this->owner->live.enter()),
          descriptors(std::move(descriptors)),
          client(std::move(client)),
          upstream(this->client.get_executor()),
          connectTimer(this->client.get_executor()) {}

    // On the connection's strand.
    void closeBoth() {
      // The connect timer, either relay direction and `shutDown` can all end up here. The flag
      // also tells a resumed coroutine that its error comes from this close and not from the
      // network.
      if (closed) return;
      closed = true;
      asio::error_code ignored;
      client.close(ignored);
      upstream.close(ignored);
      connectTimer.cancel();
    }

    std::shared_ptr<State> owner;
    LiveParts::Token token;
    DescriptorBudget::Claim descriptors;
    tcp::socket client;
    tcp::socket upstream;
    asio::steady_timer connectTimer;
    // Directions that have not seen end of file yet: 2, then 1 after the first half-close, and 0
    // closes both sockets.
    int openDirections = 2;
    bool closed = false;
  };

  // The token comes after `self`, so it is released while the state lives.
  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self, LiveParts::Token) {
    for (;;) {
      asio::error_code error;
      // The accepted socket gets a new strand as its executor, so one connection's handlers never
      // overlap while different connections run in parallel.
      tcp::socket client = co_await self->acceptor.async_accept(
          asio::any_io_executor(asio::make_strand(self->executor)), asio::redirect_error(asio::use_awaitable, error));
      // Tested before `error`, because closing the acceptor fails the pending accept, and that
      // must be neither logged nor retried.
      if (self->closing) co_return;
      if (error) {
        // Out of descriptors or buffers: the listener stays, and tries again
        // once some may have been freed.
        self->options.logger.error("Cannot accept a connection on port " + std::to_string(self->port) + ": " +
                                   error.message());
        // Without the pause a lasting failure would make this loop spin. `shutDown` cancels the
        // timer, hence the second look at `closing`.
        self->retryTimer.expires_after(kAcceptRetryDelay);
        co_await self->retryTimer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (self->closing) co_return;
        continue;
      }
      // The client and its upstream socket; beyond the budget the client is
      // closed at once, so a flood leaves the engine descriptors to serve.
      DescriptorBudget::Claim descriptors = self->options.descriptors->claim(2);
      if (!descriptors) continue;
      self->track(std::make_shared<Connection>(self, std::move(client), std::move(descriptors)));
    }
  }

  void track(const std::shared_ptr<Connection>& connection) {
    {
      const std::lock_guard lock(connectionsMutex);
      // Ended connections are swept out only when a new one arrives, so expired entries may stay
      // in the list until then.
      connections.remove_if([](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
      connections.push_back(connection);
    }
    asio::co_spawn(connection->client.get_executor(), relayConnection(connection), asio::detached);
  }

  // Uses `this` across suspensions, which is sound because the `connection` parameter owns the
  // state through `owner`.
  asio::awaitable<void> relayConnection(std::shared_ptr<Connection> connection) {
    connection->connectTimer.expires_after(options.connectTimeout);
    connection->connectTimer.async_wait([connection](const asio::error_code& error) {
      // A cancelled wait reports an error, so only expiry closes. The close makes the pending
      // connect fail, and the coroutine below then finds `closed` set.
      if (!error) connection->closeBoth();
    });
    asio::error_code error;
    co_await connection->upstream.async_connect(target, asio::redirect_error(asio::use_awaitable, error));
    connection->connectTimer.cancel();
    if (error || connection->closed) {
      // Only a failure of the connect itself is logged; after a timeout or a shutdown the error
      // merely echoes the close.
      if (error && !connection->closed) {
        options.logger.debug("Cannot connect to " + target.address().to_string() + ":" +
                             std::to_string(target.port()) + ": " + error.message());
      }
      connection->closeBoth();
      co_return;
    }
    asio::error_code ignored;
    connection->client.set_option(tcp::no_delay(true), ignored);
    connection->upstream.set_option(tcp::no_delay(true), ignored);
    const auto connectionExecutor = connection->client.get_executor();
    // Both directions run on the same strand, so `closed` and `openDirections` need no lock.
    asio::co_spawn(connectionExecutor, relay(connection, connection->client, connection->upstream), asio::detached);
    asio::co_spawn(connectionExecutor, relay(connection, connection->upstream, connection->client), asio::detached);
  }

  // One direction: read, write, read; end of file becomes a half-close of
  // the other leg, and the second end of file or any error closes both.
  static asio::awaitable<void> relay(std::shared_ptr<Connection> connection, tcp::socket& from, tcp::socket& to) {
    std::array<char, kBufferSize> buffer;
    for (;;) {
      asio::error_code error;
      const std::size_t count =
          co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (connection->closed) co_return;
      if (error == asio::error::eof) {
        asio::error_code ignored;
        // A client that has finished sending can still receive: the target sees end of file while
        // the other direction keeps copying.
        to.shutdown(tcp::socket::shutdown_send, ignored);
        if (--connection->openDirections == 0) connection->closeBoth();
        co_return;
      }
      if (error) {
        connection->closeBoth();
        co_return;
      }
      // Completes once all `count` bytes are written or an error occurs. The next read waits for
      // it, so a slow receiver slows the sender instead of piling up data.
      co_await asio::async_write(to, asio::buffer(buffer.data(), count),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (connection->closed) co_return;
      if (error) {
        connection->closeBoth();
        co_return;
      }
    }
  }

  // On the strand: stops accepting and ends every connection.
  void shutDown() {
    closing = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    const std::lock_guard lock(connectionsMutex);
    for (const auto& weak : connections) {
      if (const auto connection = weak.lock()) {
        // The sockets belong to the connection's strand, so the close is posted there; the
        // captured pointer keeps the connection alive until it runs.
        asio::post(connection->client.get_executor(), [connection] { connection->closeBoth(); });
      }
    }
    connections.clear();
  }

  asio::thread_pool::executor_type executor;
  asio::strand<asio::thread_pool::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  tcp::endpoint target;
  PortForwardingOptions options;
  LiveParts live;
  std::uint16_t port = 0;
  bool closing = false;
  std::mutex connectionsMutex;
  std::list<std::weak_ptr<Connection>> connections;
};

std::unique_ptr<TcpForwarder> TcpForwarder::start(asio::thread_pool::executor_type executor,
                                                  const ForwarderEndpoint& bindEndpoint,
                                                  const ForwarderEndpoint& targetEndpoint,
                                                  const PortForwardingOptions& options) {
  auto state = std::make_shared<State>(executor, targetEndpoint, options);
  const tcp::endpoint bound = tcpEndpoint(bindEndpoint);
  asio::error_code error;
  // Reusing the address lets a restarted forwarder bind while connections of
  // the last one wait in TIME_WAIT; Linux still refuses a second listener.
  tcp::acceptor& acceptor = state->acceptor;
  acceptor.open(bound.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(bound, error);
  if (!error) acceptor.listen(tcp::acceptor::max_listen_connections, error);
  // Each step runs only if the one before succeeded, so this reports the first failure.
  if (error) throw ForwarderError(error.message());
  // Read back from the socket because binding to port 0 lets the system choose the port.
  state->port = acceptor.local_endpoint().port();
  const std::uint16_t port = state->port;
  asio::co_spawn(state->strand, State::acceptLoop(state, state->live.enter()), asio::detached);
  return std::make_unique<TcpForwarder>(std::move(state), port);
}

TcpForwarder::TcpForwarder(std::shared_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}

// The accept loop shares the state, so dropping this handle's pointer alone would not stop the
// listener.
TcpForwarder::~TcpForwarder() { close(); }

void TcpForwarder::close() { closeForwarderState(state_); }

}  // namespace mirn::runtime
