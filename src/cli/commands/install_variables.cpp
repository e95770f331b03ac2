#include "cli/commands/install_variables.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "cli/cli_error.h"
#include "compose/mirn_compose.h"

namespace mirn::cli {

namespace {

VariableValues parseVarTexts(const std::vector<std::string>& texts) {
  VariableValues values;
  for (const auto& text : texts) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) throw UsageError("Invalid --var format '" + text + "'. Expected NAME=VALUE.");
    if (equals == 0) throw UsageError("Variable name cannot be empty in --var assignment.");
    values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return values;
}

// The settings a signal handler puts back before the signal ends the process.
struct termios savedTerminal;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndReraise(int signal) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// Echo is off while it lives; the handlers that were in force before come
// back with the terminal's settings.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndReraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &action, &previous_[i]);
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (!active_) restoreHandlers();
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    restoreHandlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restoreHandlers() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }

  struct sigaction previous_[std::size(kEndingSignals)] {};
  bool active_ = false;
};

std::optional<std::string> readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

}  // namespace

VariableValues collectVariableValues(const MirnCompose& compose, const std::vector<std::string>& varTexts, bool json,
                                     std::ostream& prompts, const AnswerReader& readAnswer) {
  std::map<std::string, TemplateVariable> userProvided;
  for (const auto& [name, variable] : compose.variables()) {
    if (variable.source == VariableSource::userProvided) userProvided.emplace(name, variable);
  }
  if (userProvided.empty()) return {};

  auto values = parseVarTexts(varTexts);
  std::vector<std::pair<std::string, TemplateVariable>> missing;
  for (const auto& entry : userProvided) {
    if (!values.contains(entry.first)) missing.push_back(entry);
  }
  if (missing.empty()) return values;

  if (!json) prompts << "This app requires some configuration values:\n\n";
  for (const auto& [name, variable] : missing) {
    if (variable.description) prompts << "  " << *variable.description << "\n";
    if (variable.displayName) {
      prompts << "  " << *variable.displayName << " (" << name << "): ";
    } else {
      prompts << "  " << name << ": ";
    }
    prompts.flush();
    const auto answer = readAnswer();
    if (!answer || answer->empty()) throw UsageError("Value required for '" + name + "'.");
    values[name] = *answer;
  }
  if (!json) prompts << "\n";
  return values;
}

AnswerReader standardInputAnswers(std::ostream& prompts) {
  return [&prompts]() -> std::optional<std::string> {
    if (!isatty(STDIN_FILENO)) return readLine();
    std::optional<std::string> answer;
    {
      const EchoOff echoOff;
      answer = readLine();
    }
    // The terminal echoes nothing, not even the line break the user typed.
    prompts << "\n";
    prompts.flush();
    return answer;
  };
}

}  // namespace mirn::cli
