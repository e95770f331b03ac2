/*
 * Turns pipe2's two raw descriptors into owned ends, or its errno into an exception.
 */
#include "runtime/linux/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/errors.h"

namespace mirn::runtime {

Pipe makePipe() {
  int fds[2];
  // The flag is set at creation, so another thread's fork and exec cannot leak either end.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw RuntimeError(RuntimeErrorCode::internal, std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace mirn::runtime
