#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mirn {
namespace {

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Fills `fd` when it is closed; whether it was.
bool fillWhenClosed(int fd) {
  if (!isClosed(fd)) return false;
  // Read-only either way: input reads end of file, output fails to write.
  const int opened = ::open("/dev/null", O_RDONLY);
  if (opened >= 0 && opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
  return true;
}

}  // namespace

ClosedStandardStreams fillClosedStandardStreams() {
  ClosedStandardStreams closed;
  closed.input = fillWhenClosed(STDIN_FILENO);
  closed.output = fillWhenClosed(STDOUT_FILENO);
  closed.error = fillWhenClosed(STDERR_FILENO);
  return closed;
}

}  // namespace mirn
