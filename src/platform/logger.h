// Logging: one line per message on stderr with the UTC time in milliseconds,
// the level and "subsystem/category". Messages often carry outside text (a
// registry's answer, a name from a template), so each is written as printable
// text: a control character or line break in it never reaches the terminal or
// starts a line of its own. Debug lines appear only when
// MIRN_LOG_LEVEL=debug. The command-line tool turns logging off unless
// MIRN_LOG_LEVEL is set, so its stderr carries only its own messages.
#pragma once

#include <string>
#include <string_view>

namespace mirn {

enum class LogLevel { debug, info, error };

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  // Warnings are logged at the error level.
  void warning(std::string_view message) const { log(LogLevel::error, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void log(LogLevel level, std::string_view message) const;

  // Turns every logger of the process off unless MIRN_LOG_LEVEL is set.
  static void silenceUnlessRequested();

 private:
  std::string label_;
};

}  // namespace mirn
