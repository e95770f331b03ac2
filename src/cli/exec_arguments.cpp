/*
 * Walks the words once, left to right, with two switches deciding how a word is read: whether an
 * instance is known, and whether a "--" has passed. Errors are raised only after the walk, so a
 * help request before the separator wins over them.
 */
#include "cli/exec_arguments.h"

#include "cli/cli_error.h"

namespace mirn::cli {

namespace {

// "-i", "-t", "-it", "-ti", "-iti", ...
bool isFlagCluster(const std::string& word) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  // "-it" holds nothing but i and t and passes; "-la" stops at "l" and ends up in the command.
  return word.find_first_not_of("it", 1) == std::string::npos;
}

void takeCluster(const std::string& word, ExecArguments& parsed) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] == 'i') parsed.interactive = true;
    if (word[i] == 't') parsed.tty = true;
  }
}

}  // namespace

ExecArguments parseExecArguments(const std::vector<std::string>& arguments) {
  ExecArguments parsed;
  bool haveInstance = false;
  bool afterSeparator = false;
  bool missingContainerValue = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--") {
      afterSeparator = true;
      continue;
    }
    if (afterSeparator) {
      if (!haveInstance) {
        parsed.instance = word;
        haveInstance = true;
      } else {
        parsed.command.push_back(word);
      }
      continue;
    }
    if (word == "-h" || word == "--help") {
      parsed.help = true;
    } else if (word == "--interactive") {
      parsed.interactive = true;
    } else if (isFlagCluster(word)) {
      takeCluster(word, parsed);
    } else if (word == "--container") {
      if (i + 1 < arguments.size()) {
        // The increment consumes the value, so the next word is taken as it stands, even "--" or
        // one starting with a dash.
        parsed.container = arguments[++i];
      } else {
        missingContainerValue = true;
      }
    } else if (word.rfind("--container=", 0) == 0) {
      parsed.container = word.substr(std::string("--container=").size());
    } else if (!haveInstance && word[0] != '-') {
      // For an empty word, word[0] is the terminating null character, so it is taken as the
      // instance.
      parsed.instance = word;
      haveInstance = true;
    } else {
      parsed.command.push_back(word);
    }
  }
  if (parsed.help) return parsed;
  if (missingContainerValue) throw UsageError("--container requires a value");
  if (!haveInstance) throw UsageError("instance is required");
  return parsed;
}

}  // namespace mirn::cli
