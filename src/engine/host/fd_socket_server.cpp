#include "engine/host/fd_socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <future>
#include <set>

#include "engine/host/accept_loop.h"
#include "logic/fd_passing_socket.h"
#include "platform/descriptor_budget.h"
#include "platform/exception_text.h"
#include "platform/json_coding.h"
#include "platform/logger.h"

namespace mirn {

namespace {

constexpr std::size_t kMaxDescriptors = 3;
constexpr std::size_t kMaxRequestBytes = 65536;

void sendResponse(int socket, const CreateProcessFDResponse& response) {
  FDPassingSocket::send(socket, {}, encodeJson(response, DateStrategy::secondsSince1970));
}

// Whether the socket has data, an end of file or an error to read now. Only
// a poll that answers "nothing" counts as no; a failed one does not.
bool readableNow(int socket) {
  pollfd watched{socket, POLLIN | POLLPRI, 0};
  int ready = 0;
  while ((ready = ::poll(&watched, 1, 0)) < 0 && errno == EINTR) {
  }
  return ready != 0;
}

// Waits until the socket is readable or closed, or answers the wait's error.
// A wake-up of the event loop proves nothing by itself: run by several
// threads, it can see a socket's readiness twice (when the socket is added
// and when the wait is armed) and hand the second sighting, stale by then, to
// a later wait on the same descriptor, such as the one that holds a
// connection after its reply. Such a wait looks and waits again.
asio::awaitable<asio::error_code> awaitReadable(asio::posix::stream_descriptor& socket) {
  for (;;) {
    asio::error_code waitError;
    co_await socket.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, waitError));
    if (waitError || !socket.is_open() || readableNow(socket.native_handle())) co_return waitError;
  }
}

}  // namespace

struct FDSocketServer::State {
  State(asio::any_io_executor executor, std::string socketPath, CreateProcess createProcess,
        std::function<void(int)> acceptFailed)
      : executor(executor),
        strand(asio::make_strand(executor)),
        socketPath(std::move(socketPath)),
        createProcess(std::move(createProcess)),
        acceptFailed(std::move(acceptFailed)),
        budget(DescriptorBudget::forLocalClients("descriptor-passing connections", logger)) {}

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self) {
    // Named first: g++ 12 destroys a lambda written inside a co_await
    // expression twice, and with it the state it holds.
    auto accepted = [self](UniqueFd connection) {
      // Beyond the bound the client is closed at once, so idle clients never
      // take the descriptors the engine needs to serve.
      DescriptorBudget::Claim descriptor = self->budget->claim(1);
      if (!descriptor) return;
      // Connections are served outside the server's strand, in parallel.
      asio::co_spawn(self->executor, handleConnection(self, std::move(connection), std::move(descriptor)),
                     asio::detached);
    };
    co_await acceptConnections(*self->listener, self->logger, std::move(accepted), self->acceptFailed);
  }

  static asio::awaitable<void> handleConnection(std::shared_ptr<State> self, UniqueFd connection,
                                                DescriptorBudget::Claim descriptor) {
    asio::posix::stream_descriptor socket(self->executor, connection.release());
    if (co_await awaitReadable(socket)) co_return;
    const int fd = socket.native_handle();

    std::exception_ptr failure;
    std::optional<CreatedProcess> created;
    std::string containerName;
    DescriptorBudget::Claim streams;
    try {
      FDMessage message = FDPassingSocket::receive(fd, kMaxDescriptors, kMaxRequestBytes);
      if (message.fds.size() < 2) {
        self->logger.error("Expected at least 2 fds (stdin, stdout), got " + std::to_string(message.fds.size()));
        sendResponse(fd, CreateProcessFDResponse::withError("Expected at least 2 file descriptors"));
        co_return;
      }
      CreateProcessFDRequest request = decodeJson<CreateProcessFDRequest>(message.data, DateStrategy::secondsSince1970);
      containerName = request.containerName;
      // The process holds what it was sent until its client hangs up, which
      // the client does once the process started.
      streams = self->budget->claim(message.fds.size());
      if (!streams) {
        sendResponse(fd, CreateProcessFDResponse::withError("Too many descriptors held by processes not started"));
        co_return;
      }
      created = co_await self->createProcess(std::move(request), std::move(message.fds));
      if (!created) {
        self->logger.error("Container '" + containerName + "' not found or not running");
        sendResponse(fd,
                     CreateProcessFDResponse::withError("Container '" + containerName + "' not found or not running"));
        co_return;
      }
      sendResponse(fd, CreateProcessFDResponse::withProcessId(created->processId));
    } catch (...) {
      failure = std::current_exception();
    }

    if (!failure) {
      self->logger.info("Created process " + created->processId + " in container " + containerName);
      // Held on the strand, where `stop` finds it, with its shares of the
      // budget: the connection's and its process's.
      asio::co_spawn(self->strand,
                     holdUntilHangUp(self, socket.release(), std::move(*created), std::move(descriptor),
                                     std::move(streams)),
                     asio::detached);
      co_return;
    }
    // The success reply could not be sent: nobody knows the process's id.
    if (created) co_await withdraw(self, std::move(*created));
    const std::string text = exceptionText(failure);
    self->logger.error("FD socket connection error: " + text);
    try {
      sendResponse(fd, CreateProcessFDResponse::withError(text));
    } catch (const std::exception&) {
      // The client is gone; there is nobody to tell.
    }
  }

  // Keeps the connection of a created process until its client hangs up,
  // which the client does once its start has been answered. Nothing is sent
  // on it after the reply, so readable means end of file, an error or a
  // client that broke the protocol, and each ends it. A process that no start
  // claimed by then is withdrawn; the registry decides that in one step, so
  // a start arriving at the same moment either claims it first or finds it
  // gone.
  static asio::awaitable<void> holdUntilHangUp(std::shared_ptr<State> self, int fd, CreatedProcess created,
                                               DescriptorBudget::Claim, DescriptorBudget::Claim) {
    asio::posix::stream_descriptor socket(self->strand, fd);
    if (self->stopped) co_return;
    self->held.insert(&socket);
    const asio::error_code waitError = co_await awaitReadable(socket);
    self->held.erase(&socket);
    // Closed by `stop`: the engine is ending, and its processes with it.
    if (waitError == asio::error::operation_aborted) co_return;
    asio::error_code ignored;
    socket.close(ignored);
    co_await withdraw(self, std::move(created));
  }

  static asio::awaitable<void> withdraw(std::shared_ptr<State> self, CreatedProcess created) {
    try {
      co_await created.withdraw();
    } catch (...) {
      self->logger.error("Could not withdraw process " + created.processId + ": " +
                         exceptionText(std::current_exception()));
    }
  }

  void stop() {
    if (!listener || !listener->is_open()) return;
    stopped = true;
    asio::error_code ignored;
    listener->close(ignored);
    // Their waits end as aborted, with no withdrawal: see holdUntilHangUp.
    for (asio::posix::stream_descriptor* connection : held) connection->close(ignored);
    held.clear();
    ::unlink(socketPath.c_str());
    logger.info("FD socket server stopped");
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  const std::string socketPath;
  const CreateProcess createProcess;
  const std::function<void(int)> acceptFailed;
  const Logger logger{"software.quorvantic.Mirn.ContainerEngine", "FDSocketServer"};
  const std::shared_ptr<DescriptorBudget> budget;
  std::optional<asio::posix::stream_descriptor> listener;
  // On the strand: whether `stop` ran, and the connections held until their
  // clients hang up.
  bool stopped = false;
  std::set<asio::posix::stream_descriptor*> held;
};

FDSocketServer::FDSocketServer(asio::any_io_executor executor, std::string socketPath, CreateProcess createProcess,
                               std::function<void(int)> acceptFailed)
    : state_(std::make_shared<State>(std::move(executor), std::move(socketPath), std::move(createProcess),
                                     std::move(acceptFailed))) {}

FDSocketServer::~FDSocketServer() {
  if (state_->listener) stop();
}

void FDSocketServer::start() {
  UniqueFd listener = FDPassingSocket::listen(state_->socketPath);
  // The accept loop takes what is waiting and then waits again, so the
  // listener must never block it.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw FDSocketError::listenFailed(errno);
  }
  state_->listener.emplace(state_->strand, listener.release());
  state_->logger.info("FD socket server listening at " + state_->socketPath);
  asio::co_spawn(state_->strand, State::acceptLoop(state_), asio::detached);
}

void FDSocketServer::stop() {
  std::promise<void> stopped;
  asio::dispatch(state_->strand, [state = state_, &stopped] {
    state->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
}

}  // namespace mirn
