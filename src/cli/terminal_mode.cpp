#include "cli/terminal_mode.h"

#include <unistd.h>

namespace mirn::cli {

namespace {

// The settings a signal handler puts back before the signal ends the process.
struct termios savedSettings;

extern "C" void restoreTerminalAndReraise(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
  ::signal(signal, SIG_DFL);
  // Blocked while this handler runs: delivered, with its default action, as
  // soon as it returns.
  ::raise(signal);
}

}  // namespace

TerminalModeChange::TerminalModeChange(Change change, std::span<const int> endingSignals) {
  if (::tcgetattr(STDIN_FILENO, &savedSettings) != 0) return;
  // Handlers first: a signal between the change and them would leave the
  // terminal changed.
  struct sigaction action {};
  action.sa_handler = restoreTerminalAndReraise;
  sigemptyset(&action.sa_mask);
  for (const int signal : endingSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, &action, &previous) == 0) previousHandlers_.emplace_back(signal, previous);
  }
  struct termios changed = savedSettings;
  change(&changed);
  active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &changed) == 0;
  if (!active_) restoreHandlers();
}

void TerminalModeChange::restore() {
  if (!active_) return;
  active_ = false;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
  restoreHandlers();
}

void TerminalModeChange::restoreHandlers() {
  for (const auto& [signal, previous] : previousHandlers_) ::sigaction(signal, &previous, nullptr);
  previousHandlers_.clear();
}

}  // namespace mirn::cli
