/*
 * Gathers the values of a template's user-provided variables, first from the NAME=VALUE texts and
 * then by asking. collectVariableValues writes the prompts but gets each answer through a
 * callable, so asking does not depend on where answers come from. standardInputAnswers makes the
 * callable that reads std::cin; it holds `prompts` by reference, so that stream must outlive it.
 */
#include "cli/commands/install_variables.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "cli/cli_error.h"
#include "cli/terminal_mode.h"
#include "compose/mirn_compose.h"

namespace mirn::cli {

namespace {

VariableValues parseVarTexts(const std::vector<std::string>& texts) {
  VariableValues values;
  for (const auto& text : texts) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) throw UsageError("Invalid --var format '" + text + "'. Expected NAME=VALUE.");
    if (equals == 0) throw UsageError("Variable name cannot be empty in --var assignment.");
    // "URL=a=b" stores "a=b" under URL, and a repeated name keeps its last value. "NAME=" stores
    // an empty value, which still counts as given, so no prompt follows.
    values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return values;
}

// Clears only the echo bit; line editing stays as the terminal had it.
void echoOff(termios* settings) { settings->c_lflag &= ~static_cast<tcflag_t>(ECHO); }

constexpr int kPromptEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::optional<std::string> readLine() {
  std::string line;
  // A last line without a line end still counts as an answer, and an empty line gives an empty
  // string. Nothing is returned only when no character could be read.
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
    // The prompt ends without a line break, so it could sit in the buffer while the user is
    // already being waited for.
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
    // Piped input has no echo to turn off and needs no line break added.
    if (!isatty(STDIN_FILENO)) return readLine();
    std::optional<std::string> answer;
    {
      // Lives only in this block, so the terminal is back to its settings before the line break is
      // written.
      const TerminalModeChange quiet(echoOff, kPromptEndingSignals);
      answer = readLine();
    }
    // The terminal echoes nothing, not even the line break the user typed.
    prompts << "\n";
    prompts.flush();
    return answer;
  };
}

}  // namespace mirn::cli
