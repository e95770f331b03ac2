/*
 * Loops over write() until the whole buffer is out; a size of 0 succeeds without a call.
 */
#include "cli/session/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace mirn::cli {

bool writeAll(int descriptor, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t result = ::write(descriptor, data + written, size - written);
    if (result < 0 && errno == EINTR) continue;
    // Zero progress ends the loop too, or it could spin.
    if (result <= 0) return false;
    written += static_cast<std::size_t>(result);
  }
  return true;
}

}  // namespace mirn::cli
