// The socket on which the OCI runtime hands over a terminal's master side:
// a listening Unix socket at a path in the bundle; the runtime connects and
// sends the master descriptor as SCM_RIGHTS.
#pragma once

#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace mirn::runtime {

class ConsoleSocket {
 public:
  // Listens at `path` (107 bytes at most), replacing a stale socket file.
  explicit ConsoleSocket(std::string path);
  ~ConsoleSocket();

  ConsoleSocket(const ConsoleSocket&) = delete;
  ConsoleSocket& operator=(const ConsoleSocket&) = delete;

  const std::string& path() const { return path_; }
  // The master, once the runtime has sent it; waits at most `timeoutMs`
  // (0: only what is already there).
  std::optional<UniqueFd> receiveMaster(int timeoutMs);

 private:
  std::string path_;
  UniqueFd listener_;
};

}  // namespace mirn::runtime
