#include "platform/standard_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mirn {

void fillClosedStandardInput() {
  if (::fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF) return;
  // The lowest free number, which is 0.
  const int opened = ::open("/dev/null", O_RDONLY);
  if (opened > STDIN_FILENO) ::close(opened);
}

}  // namespace mirn
