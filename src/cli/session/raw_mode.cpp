/*
 * Switches the terminal on fd 0 to raw mode and later puts back the settings saved before the
 * change.
 */
#include "cli/session/raw_mode.h"

#include <unistd.h>

namespace mirn::cli {

std::optional<termios> enterRawMode() {
  if (::isatty(STDIN_FILENO) != 1) return std::nullopt;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return std::nullopt;
  return saved;
}

void RawModeGuard::restore() {
  if (!saved_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &*saved_);
  // Emptying the saved settings makes a later restore, such as the destructor's, do nothing.
  saved_.reset();
}

}  // namespace mirn::cli
