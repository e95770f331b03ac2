// A change of fd 0's terminal settings that comes undone on every way out,
// a signal that ends the process included.
#pragma once

#include <signal.h>
#include <termios.h>

#include <span>
#include <utility>
#include <vector>

namespace mirn::cli {

// Applies `change` to fd 0's settings at once (TCSANOW: input typed or pasted
// ahead stays readable) and puts the saved settings back when it goes or
// `restore()` runs. While it is active, each of `endingSignals` puts them back
// too and is then raised again with its default action, so the process ends
// as that signal would have ended it (a shell reports 128 + n). Nothing
// changes when fd 0 is not a terminal or a step fails. One change at a time:
// the signal handlers share the saved settings.
class TerminalModeChange {
 public:
  using Change = void (*)(termios*);

  TerminalModeChange(Change change, std::span<const int> endingSignals);
  ~TerminalModeChange() { restore(); }
  TerminalModeChange(const TerminalModeChange&) = delete;
  TerminalModeChange& operator=(const TerminalModeChange&) = delete;

  bool active() const { return active_; }
  // The saved settings, then the handlers that were in force before; once.
  void restore();

 private:
  void restoreHandlers();

  std::vector<std::pair<int, struct sigaction>> previousHandlers_;
  bool active_ = false;
};

}  // namespace mirn::cli
