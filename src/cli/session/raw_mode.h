// Raw terminal mode for an interactive session: every key, Ctrl-C included,
// goes to the process as a byte, and the user's settings come back on every
// way out.
#pragma once

#include <termios.h>

#include <optional>

namespace mirn::cli {

// The saved settings of fd 0 after switching it to raw mode (cfmakeraw,
// applied at once); nothing when fd 0 is not a terminal or a step fails, in
// which case the terminal is unchanged.
std::optional<termios> enterRawMode();

// Restores the saved settings (TCSANOW) when it goes, exceptions included.
class RawModeGuard {
 public:
  explicit RawModeGuard(std::optional<termios> saved) : saved_(saved) {}
  ~RawModeGuard() { restore(); }
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;

  void restore();

 private:
  std::optional<termios> saved_;
};

}  // namespace mirn::cli
