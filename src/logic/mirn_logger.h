// A logger that writes every message to the process log (the platform
// Logger) and appends it, with its time, level and category, to `mirn.log`
// in the data root, so that the health-check log can be read and shared
// without other tools.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/coding.h"
#include "platform/logger.h"
#include "platform/own_folder.h"

namespace mirn {

// Appends lines to one `mirn.log`. All writers of the process share one
// instance, whose lock keeps lines whole and in lock order; the file is
// opened and closed for every line, from the descriptor of its folder: the
// folder's path is worked out at the first write and the folder opened then
// (until it opens) and kept for the life of the writer, unless the engine
// hands its data root first, so a link put in the folder's place afterwards
// leads no line elsewhere.
class LogFileWriter {
 public:
  static constexpr std::string_view kHeader = "=== Mirn Log ===\n";

  // The writer of the process: its file lies in the data root.
  static LogFileWriter& shared();

  // A writer whose file is `mirn.log` in the folder that `dataRoot` names at the first write.
  explicit LogFileWriter(std::function<std::filesystem::path()> dataRoot);

  // From now on the lines go to `mirn.log` in `folder` (the engine's data
  // root, as its start resolved and opened it).
  void useFolder(OwnFolder folder);

  // Writes "<time> [<level>] [<category>] <message>" and a line feed. A new
  // file gets the header first. Never fails: a line that cannot be written
  // is lost, and an existing file is never replaced. Something other than a
  // regular file in the file's place (a link, a FIFO) is never opened
  // through: the first line it refuses answers why ("<path> is a symbolic
  // link, not a regular file"), for the caller to say elsewhere; the lines
  // after it answer nothing until one is written again.
  std::optional<std::string> write(std::string_view level, std::string_view category, std::string_view message);

 private:
  std::mutex lock_;
  std::function<std::filesystem::path()> dataRoot_;
  std::optional<std::filesystem::path> folderPath_;
  std::optional<OwnFolder> folder_;
  bool refusing_ = false;
};

class MirnLogger {
 public:
  MirnLogger(std::string category, std::string subsystem);

  void debug(std::string_view message) const { log(LogLevel::debug, "DEBUG", message); }
  void info(std::string_view message) const { log(LogLevel::info, "INFO", message); }
  // The process log has no warning level: warnings go there as errors and only
  // the file tells them apart.
  void warning(std::string_view message) const { log(LogLevel::error, "WARN", message); }
  void error(std::string_view message) const { log(LogLevel::error, "ERROR", message); }

 private:
  void log(LogLevel level, std::string_view label, std::string_view message) const;

  Logger logger_;
  std::string category_;
};

// Internet date-time texts for what the programs print.
struct IsoDateFormatter {
  // Whole seconds and "Z", for example 2025-03-04T05:06:07Z: the command-line
  // tool prints creation times with it.
  static std::string shared(Date date);
};

}  // namespace mirn
