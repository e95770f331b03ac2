// The server of `engine-fd.sock`: a client connects, sends one JSON request
// (instance, container, command, terminal) with the descriptors of its
// standard streams attached, and gets back one JSON reply with the new
// process's id or an error text. After an error the connection closes; after
// a process id it is held until the client hangs up, which the client does
// once the process's start has been answered: a process no start claimed by
// then is withdrawn, so one that nobody will start holds no descriptors. Each
// connection is a coroutine that waits for its socket to become readable, so
// an idle or held client holds no thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logic/fd_socket_messages.h"
#include "platform/unique_fd.h"

namespace mirn {

class FDSocketServer {
 public:
  // A process created and registered for a request. `withdraw` removes it
  // from the registry and releases it unless a start claimed it, in one step
  // of the registry; it runs when the id cannot be handed to the client and
  // when the client hangs up, so that no process stays registered that
  // nobody will start.
  struct CreatedProcess {
    std::string processId;
    std::function<asio::awaitable<void>()> withdraw;
  };

  // Creates and registers the process of `request` with `streams` (standard
  // input, standard output and, when there are three, standard error), which
  // it owns from then on. Answers nothing when the instance has no running
  // container of that name; throws for any other failure, whose text is
  // the reply.
  using CreateProcess =
      std::function<asio::awaitable<std::optional<CreatedProcess>>(CreateProcessFDRequest, std::vector<UniqueFd>)>;

  // `acceptFailed`, when given, learns the error number of each failed accept.
  FDSocketServer(asio::any_io_executor executor, std::string socketPath, CreateProcess createProcess,
                 std::function<void(int)> acceptFailed = {});
  ~FDSocketServer();
  FDSocketServer(const FDSocketServer&) = delete;
  FDSocketServer& operator=(const FDSocketServer&) = delete;

  // Listens on the socket path (replacing any file there) and accepts until
  // `stop`. Throws FDSocketError.
  void start();
  // Closes the listener and removes the socket file; connections being served
  // finish, held ones are closed and their processes left to the engine,
  // which is ending with the server. The executor must still run.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mirn
