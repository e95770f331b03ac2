#include "logic/mirn_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "models/mirn_prefix.h"
#include "platform/clocks.h"
#include "platform/iso8601.h"
#include "platform/regular_file_append.h"
#include "platform/unique_fd.h"

namespace mirn {

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

LogFileWriter& LogFileWriter::shared() {
  static LogFileWriter writer([] { return MirnPrefix::root(); });
  return writer;
}

LogFileWriter::LogFileWriter(std::function<std::filesystem::path()> dataRoot) : dataRoot_(std::move(dataRoot)) {}

std::optional<std::string> LogFileWriter::write(std::string_view level, std::string_view category,
                                                std::string_view message) {
  const std::lock_guard guard(lock_);
  if (!resolvedPath_) resolvedPath_ = dataRoot_() / "mirn.log";

  std::string line = formatIso8601Milliseconds(WallClock::now());
  line.append(" [").append(level).append("] [").append(category).append("] ").append(message).append("\n");

  // An existing file is only ever appended to. Only a missing one is made,
  // exclusively, so that a file another process made in between keeps its
  // content and gets no second header.
  // Never waits on what is not a regular file (a FIFO put in its place), nor
  // writes through a link: the line is then lost, as logging never fails its
  // caller, who is told once.
  try {
    const std::filesystem::path& path = *resolvedPath_;
    UniqueFd file = openRegularFileForAppending(path);
    if (!file && errno == ENOENT) {
      file = openRegularFileForAppending(path, O_CREAT | O_EXCL);
      if (file) line.insert(0, kHeader);
      if (!file && errno == EEXIST) file = openRegularFileForAppending(path);
    }
    if (file) {
      writeAll(file.get(), line);
      refusing_ = false;
    }
  } catch (const std::filesystem::filesystem_error& error) {
    if (!std::exchange(refusing_, true)) return std::string(error.what());
  }
  return std::nullopt;
}

MirnLogger::MirnLogger(std::string category, std::string subsystem)
    : logger_(std::move(subsystem), category), category_(std::move(category)) {}

void MirnLogger::log(LogLevel level, std::string_view label, std::string_view message) const {
  logger_.log(level, message);
  if (const auto refused = LogFileWriter::shared().write(label, category_, message)) {
    logger_.log(LogLevel::error, "Cannot write the log file: " + *refused +
                                     "; its lines are written here only until it is a regular file again");
  }
}

std::string IsoDateFormatter::shared(Date date) { return formatIso8601(date); }

}  // namespace mirn
