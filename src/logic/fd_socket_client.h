// The command-line tool's one call on the descriptor-passing socket: hand the
// engine the descriptors of a process's standard streams and get back the id
// of the process it created (started later over gRPC).
#pragma once

#include <optional>
#include <string>

#include "logic/fd_socket_messages.h"
#include "platform/unique_fd.h"

namespace mirn {

class FDSocketClient {
 public:
  FDSocketClient() = delete;

  // The created process's id, and the connection that created it: closing
  // it before the process's start has returned withdraws the process.
  struct CreatedProcess {
    std::string processId;
    UniqueFd connection;
  };

  // Blocks. Throws FDSocketError (invalidResponse also when the engine
  // answers with an error text, which is not passed on) or the JSON coding's
  // DecodeError. The caller's descriptors stay open; the connection is
  // closed on every path that throws.
  static CreatedProcess createProcess(const std::string& socketPath, const CreateProcessFDRequest& config, int stdinFD,
                                   int stdoutFD, std::optional<int> stderrFD = std::nullopt);

  // The most reply bytes read: a longer reply is cut and fails to decode.
  static constexpr std::size_t kMaxReplyBytes = 4096;
};

}  // namespace mirn
