// The Unix-domain stream socket over which the command-line tool hands the
// descriptors of its standard streams to the engine. One message is one
// sendmsg call: JSON bytes as data and one SCM_RIGHTS control message that is
// present even when it carries no descriptor. All calls block the calling
// thread; every socket is created close-on-exec, and received descriptors too,
// so none leaks into a program the engine spawns.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logic/fd_socket_error.h"
#include "platform/unique_fd.h"

namespace mirn {

struct FDMessage {
  std::string data;
  std::vector<UniqueFd> fds;
};

class FDPassingSocket {
 public:
  FDPassingSocket() = delete;

  // Bytes of the address's path field: the path and its NUL must fit, so at
  // most 103 bytes of path.
  static constexpr std::size_t kMaxPathBytesWithNul = 104;

  // A socket connected to `path`. Throws FDSocketError.
  static UniqueFd connect(const std::string& path);
  // A socket listening on `path` (backlog 5), after removing any file there.
  // Throws FDSocketError.
  static UniqueFd listen(const std::string& path);
  // Sends `data` with `fds` attached. A peer that has gone makes this fail
  // with EPIPE instead of raising SIGPIPE. Throws FDSocketError.
  static void send(int socket, std::span<const int> fds, std::string_view data);
  // One receive of at most `maxDataSize` bytes and `maxFDs` descriptors; the
  // data are empty when the peer closed first. Throws FDSocketError.
  static FDMessage receive(int socket, std::size_t maxFDs, std::size_t maxDataSize);
};

}  // namespace mirn
