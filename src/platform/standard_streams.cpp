#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mirn {
namespace {

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

void fillWhenClosed(int fd) {
  if (!isClosed(fd)) return;
  // Read-only either way: input reads end of file, output fails to write.
  const int opened = ::open("/dev/null", O_RDONLY);
  if (opened >= 0 && opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
}

}  // namespace

void fillClosedStandardStreams() {
  fillWhenClosed(STDIN_FILENO);
  fillWhenClosed(STDOUT_FILENO);
  fillWhenClosed(STDERR_FILENO);
}

}  // namespace mirn
