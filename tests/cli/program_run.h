// Runs a program to its end with the given input, collecting its output and
// exit status; and tmux sessions for what needs a real terminal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirn::cli::testing {

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// `environment` replaces this process's own when given. Standard input reads
// `input` and then ends.
ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const std::optional<std::map<std::string, std::string>>& environment = std::nullopt,
                         const std::string& input = "");

// One tmux server of its own running one command in a detached session.
class TmuxSession {
 public:
  TmuxSession(const std::string& folder, const std::string& shellCommand);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Types `text` and presses Enter.
  void typeLine(const std::string& text);
  // Types `text` without pressing Enter.
  void type(const std::string& text);
  // Presses one key by its tmux name ("Tab", "C-c").
  void press(const std::string& key);
  // Resizes the window, as a user dragging the terminal would.
  void resize(int columns, int rows);
  // Presses Ctrl-D.
  void endInput();
  std::string screen() const;
  // The pane's size as `stty size` prints it: "<rows> <columns>".
  std::string paneSize() const;
  // Waits (with a generous limit) until the screen shows `text`.
  bool waitFor(const std::string& text) const;

 private:
  std::string tmux(const std::vector<std::string>& arguments) const;

  std::string socket_;
};

// `text` quoted for sh.
std::string shellQuoted(const std::string& text);

// `text` cut into its lines, without their line ends.
std::vector<std::string> lines(const std::string& text);

}  // namespace mirn::cli::testing
