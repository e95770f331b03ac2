#include "engine/host/control_socket_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "engine/host/accept_loop.h"
#include "engine/host/control_delegate.h"
#include "logic/control/control_socket.h"
#include "platform/descriptor_budget.h"
#include "platform/file_contents.h"
#include "platform/logger.h"
#include "platform/overloaded.h"
#include "platform/private_directory.h"
#include "platform/regular_file_append.h"
#include "platform/unique_fd.h"

namespace mirn {

using namespace control;

namespace {

// The most reply bytes a connection may leave unread; a client that reads
// its replies this much slower than it asks is closed.
constexpr std::size_t kMaxUnsentReplyBytes = 256 * 1024;

// The most processes one connection may have created and not started, the
// creations still under way included: each holds the descriptors it was
// sent until it starts or its connection closes.
constexpr std::size_t kMaxUnstartedProcesses = 64;

std::size_t descriptorsOf(const ProcessStreams& streams) {
  return (streams.standardInput ? 1 : 0) + (streams.standardOutput ? 1 : 0) + (streams.standardError ? 1 : 0);
}

// One client. The descriptor is waited on and closed only on the server's
// strand; replies come from any thread and are sent without waiting, under
// the mutex, so a reply never writes to a descriptor that was closed (and
// maybe reused). A reply that finds the socket's buffer full waits in the
// connection's own queue, which the strand sends on as the socket drains.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const asio::strand<asio::any_io_executor>& strand, UniqueFd socket, DescriptorBudget::Claim descriptor,
             Logger logger)
      : descriptor_(strand, socket.release()),
        fd_(descriptor_.native_handle()),
        claim_(std::move(descriptor)),
        logger_(std::move(logger)) {}

  asio::posix::stream_descriptor& descriptor() { return descriptor_; }
  int fd() const { return fd_; }

  // Drops the message when the connection is closed or the peer went away.
  void send(std::string data) {
    const std::lock_guard lock(mutex_);
    if (!open_ || overflowed_) return;
    if (unsent_.empty() && sendNow(data)) return;
    unsentBytes_ += data.size();
    unsent_.push_back(std::move(data));
    if (unsentBytes_ > kMaxUnsentReplyBytes) {
      overflowed_ = true;
      unsent_.clear();
      logger_.error("Closing a control connection that left more than " + std::to_string(kMaxUnsentReplyBytes) +
                    " bytes of replies unread");
      // Its reading loop sees the end and closes it.
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    if (!flushing_) {
      flushing_ = true;
      asio::post(descriptor_.get_executor(), [self = shared_from_this()] { self->flushWhenWritable(); });
    }
  }

  // A creation this connection asks for takes one of its places for
  // unstarted processes, and the descriptors it sends from the server's
  // budget until the process starts. The refusal's text when either is
  // used up.
  std::optional<std::string> reserveCreation(DescriptorBudget& budget, std::size_t descriptors,
                                             DescriptorBudget::Claim& claim) {
    const std::lock_guard lock(mutex_);
    if (creating_ + created_.size() >= kMaxUnstartedProcesses) {
      return "Too many processes created and not started on this connection (at most " +
             std::to_string(kMaxUnstartedProcesses) + ")";
    }
    if (descriptors > 0) {
      claim = budget.claim(descriptors);
      if (!claim) return std::string("Too many descriptors held by processes not started");
    }
    ++creating_;
    return std::nullopt;
  }

  // The end of a reserved creation. A process it made is handed to the
  // delegate to withdraw when the connection closes, which releases it
  // unless it was started (a start that failed leaves it unstarted); it
  // keeps `descriptors` until it starts. False when the connection has
  // closed already.
  bool adopt(const std::optional<std::string>& processId, DescriptorBudget::Claim descriptors) {
    const std::lock_guard lock(mutex_);
    --creating_;
    if (!processId) return true;
    if (!open_) return false;
    created_.insert_or_assign(*processId, std::move(descriptors));
    return true;
  }

  // A start on this connection succeeded: the process is no longer one of
  // its unstarted ones.
  void started(const std::string& processId) {
    const std::lock_guard lock(mutex_);
    created_.erase(processId);
  }

  // On the strand. Answers the processes it created and did not start.
  std::set<std::string> close() {
    const std::lock_guard lock(mutex_);
    if (!open_) return {};
    open_ = false;
    unsent_.clear();
    asio::error_code ignored;
    descriptor_.close(ignored);
    std::set<std::string> unstarted;
    for (const auto& entry : created_) unstarted.insert(entry.first);
    created_.clear();
    return unstarted;
  }

 private:
  // Under the mutex. False when the socket's buffer is full; a peer that went
  // away drops the message (its reading loop ends the connection).
  bool sendNow(const std::string& data) {
    try {
      return trySendMessage(fd_, data);
    } catch (const ControlSocketError&) {
      return true;
    }
  }

  // On the strand.
  void flushWhenWritable() {
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_write,
                           [self = shared_from_this()](const asio::error_code& error) {
                             const std::lock_guard lock(self->mutex_);
                             if (error || !self->open_ || self->overflowed_) {
                               self->flushing_ = false;
                               return;
                             }
                             while (!self->unsent_.empty() && self->sendNow(self->unsent_.front())) {
                               self->unsentBytes_ -= self->unsent_.front().size();
                               self->unsent_.pop_front();
                             }
                             if (self->unsent_.empty()) {
                               self->flushing_ = false;
                               return;
                             }
                             self->flushWhenWritable();
                           });
  }

  asio::posix::stream_descriptor descriptor_;
  const int fd_;
  const DescriptorBudget::Claim claim_;
  const Logger logger_;
  std::mutex mutex_;
  bool open_ = true;
  bool overflowed_ = false;
  bool flushing_ = false;
  std::deque<std::string> unsent_;
  std::size_t unsentBytes_ = 0;
  // Creations under way, and the processes made and not started here with
  // the descriptors they hold.
  std::size_t creating_ = 0;
  std::map<std::string, DescriptorBudget::Claim> created_;
};

UniqueFd takeLock(const std::filesystem::path& path) {
  const std::string lockPath = path.string() + ".lock";
  UniqueFd lock;
  try {
    lock = openRegularFileForWriting(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  } catch (const NotRegularFileError& error) {
    throw ControlSocketServerError(error.what());
  }
  if (!lock) {
    throw ControlSocketServerError("Could not open " + lockPath + ": " + std::strerror(errno));
  }
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) throw ControlSocketServerError("Another engine is already listening on " + path.string());
    throw ControlSocketServerError("Could not lock " + lockPath + ": " + std::strerror(errno));
  }
  return lock;
}

UniqueFd bindListener(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    throw ControlSocketServerError("Control socket path is too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket)
    throw ControlSocketServerError(std::string("Could not create the control socket: ") + std::strerror(errno));
  if (::unlink(text.c_str()) != 0 && errno != ENOENT) {
    throw ControlSocketServerError("Could not remove " + text + ": " + std::strerror(errno));
  }
  // The socket file takes its mode from the umask: 0600, whatever the
  // process's umask is otherwise.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bindError = errno;
  ::umask(previous);
  if (bound != 0) throw ControlSocketServerError("Could not bind " + text + ": " + std::strerror(bindError));
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    throw ControlSocketServerError("Could not listen on " + text + ": " + std::strerror(errno));
  }
  return socket;
}

}  // namespace

struct ControlSocketServer::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, std::filesystem::path path, ControlDelegate& delegate,
        std::shared_ptr<DescriptorBudget> budget)
      : strand(asio::make_strand(executor)),
        path(std::move(path)),
        delegate(delegate),
        budget(budget ? std::move(budget) : DescriptorBudget::forLocalClients("control connections", logger)) {}

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self) {
    // Named first: g++ 12 destroys a lambda written inside a co_await
    // expression twice, and with it the state it holds.
    auto accepted = [self](UniqueFd socket) {
      self->logger.debug("Accepting new control connection");
      // Beyond the bound the client is closed at once, so idle clients never
      // take the descriptors the engine needs to serve.
      DescriptorBudget::Claim descriptor = self->budget->claim(1);
      if (!descriptor) return;
      auto connection = std::make_shared<Connection>(self->strand, std::move(socket), std::move(descriptor),
                                                     self->logger);
      self->connections.insert(connection);
      asio::co_spawn(self->strand, serve(self, std::move(connection)), asio::detached);
    };
    co_await acceptConnections(*self->listener, self->logger, std::move(accepted));
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<Connection> connection) {
    for (;;) {
      asio::error_code waitError;
      co_await connection->descriptor().async_wait(asio::posix::stream_descriptor::wait_read,
                                                   asio::redirect_error(asio::use_awaitable, waitError));
      if (waitError || !connection->descriptor().is_open()) break;
      Received received;
      try {
        received = receiveMessage(connection->fd(), true);
      } catch (const ControlSocketError& error) {
        self->logger.error(error.what());
        break;
      }
      if (received.status == ReceiveStatus::wouldBlock) continue;
      if (received.status == ReceiveStatus::closed) break;
      self->handle(std::move(received.message), connection);
    }
    self->withdraw(connection->close());
    self->connections.erase(connection);
  }

  // The processes a closed connection created: those never started are
  // known to nobody else and go; the delegate keeps the started ones.
  void withdraw(const std::set<std::string>& processIds) {
    for (const std::string& processId : processIds) {
      try {
        delegate.withdrawProcess(processId);
      } catch (const std::exception& error) {
        logger.error("Could not withdraw process " + processId + ": " + error.what());
      }
    }
  }

  void handle(ReceivedMessage message, const std::shared_ptr<Connection>& connection) {
    auto decoded = decodeRequest(std::move(message));
    if (auto* refusal = std::get_if<Refusal>(&decoded)) {
      logger.debug("Refused a control message: " + refusal->reason);
      connection->send(encodeRefusal(refusal->id, refusal->reason));
      return;
    }
    Request& request = std::get<Request>(decoded);
    // Every reply carries the request's id back to the connection it came on.
    auto replyWith = [connection, id = request.id](auto toResult) {
      return [connection, id, toResult](auto reply) { connection->send(encodeReply(id, toResult(reply))); };
    };
    auto asResult = [](const auto& reply) { return resultJson(reply); };
    try {
      std::visit(
          Overloaded{
              [&](ConfigureRequest& body) { delegate.configure(std::move(body.mirnPrefix), replyWith(asResult)); },
              [&](PingRequest&) { delegate.ping(replyWith(asResult)); },
              [&](CreateProcessRequest& body) {
                // Refused, the request goes here, and its descriptors with it.
                auto claim = std::make_shared<DescriptorBudget::Claim>();
                if (auto refusal = connection->reserveCreation(*budget, descriptorsOf(body.streams), *claim)) {
                  logger.debug("Refused to create a process: " + *refusal);
                  connection->send(encodeReply(request.id, resultJson(CreateProcessReply{std::nullopt, *refusal})));
                  return;
                }
                // A process created after its connection closed is withdrawn at once.
                auto adopted = [self = shared_from_this(), connection, claim](const CreateProcessReply& reply) {
                  if (!connection->adopt(reply.processId, std::move(*claim))) self->withdraw({*reply.processId});
                  return resultJson(reply);
                };
                delegate.createProcess(std::move(body), replyWith(std::move(adopted)));
              },
              [&](StartProcessRequest& body) {
                auto noted = [connection, processId = body.processId](const ErrorReply& reply) {
                  if (!reply.error) connection->started(processId);
                  return resultJson(reply);
                };
                delegate.startProcess(std::move(body.processId), replyWith(std::move(noted)));
              },
              [&](WaitProcessRequest& body) { delegate.waitProcess(std::move(body.processId), replyWith(asResult)); },
              [&](ResizeProcessRequest& body) {
                delegate.resizeProcess(std::move(body.processId), body.width, body.height, replyWith(asResult));
              },
              [&](KillProcessRequest& body) {
                delegate.killProcess(std::move(body.processId), body.signal, replyWith(asResult));
              },
          },
          request.body);
    } catch (const std::exception& error) {
      logger.error(std::string("Control request failed: ") + error.what());
    }
  }

  void stop() {
    if (listener) {
      asio::error_code ignored;
      listener->close(ignored);
    }
    for (const auto& connection : connections) withdraw(connection->close());
    connections.clear();
    lock.reset();
  }

  asio::strand<asio::any_io_executor> strand;
  const std::filesystem::path path;
  ControlDelegate& delegate;
  const Logger logger{"software.quorvantic.Mirn.XPCService", "ControlSocket"};
  const std::shared_ptr<DescriptorBudget> budget;
  UniqueFd lock;
  std::optional<asio::posix::stream_descriptor> listener;
  std::set<std::shared_ptr<Connection>> connections;
  bool started = false;
};

ControlSocketServer::ControlSocketServer(asio::any_io_executor executor, std::filesystem::path path,
                                         ControlDelegate& delegate, std::shared_ptr<DescriptorBudget> connections)
    : state_(std::make_shared<State>(std::move(executor), std::move(path), delegate, std::move(connections))) {}

ControlSocketServer::~ControlSocketServer() {
  if (state_->started) stop();
}

void ControlSocketServer::listen() {
  makePrivateDirectory(state_->path.parent_path());
  state_->lock = takeLock(state_->path);
  state_->listener.emplace(state_->strand, bindListener(state_->path).release());
  state_->logger.info("Control socket listening at " + state_->path.string());
}

void ControlSocketServer::start() {
  state_->started = true;
  asio::co_spawn(state_->strand, State::acceptLoop(state_), asio::detached);
}

void ControlSocketServer::stop() {
  std::promise<void> stopped;
  asio::dispatch(state_->strand, [state = state_, &stopped] {
    state->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
}

const std::filesystem::path& ControlSocketServer::path() const { return state_->path; }

}  // namespace mirn
