#include "logic/mirn_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

void LogFileWriter::write(std::string_view level, std::string_view category, std::string_view message) {
  const std::lock_guard guard(lock_);
  if (!resolvedPath_) resolvedPath_ = dataRoot_() / "mirn.log";

  std::string line = formatIso8601Milliseconds(WallClock::now());
  line.append(" [").append(level).append("] [").append(category).append("] ").append(message).append("\n");

  // An existing file is only ever appended to. Only a missing one is made,
  // exclusively, so that a file another process made in between keeps its
  // content and gets no second header.
  // Never waits on what is not a regular file (a FIFO put in its place): the
  // line is then lost, as logging never fails its caller.
  try {
    const std::filesystem::path& path = *resolvedPath_;
    UniqueFd file = openRegularFileForAppending(path);
    if (file) {
      writeAll(file.get(), line);
      return;
    }
    if (errno != ENOENT) return;
    file = openRegularFileForAppending(path, O_CREAT | O_EXCL);
    if (file) {
      writeAll(file.get(), std::string(kHeader) + line);
      return;
    }
    if (errno != EEXIST) return;
    file = openRegularFileForAppending(path);
    if (file) writeAll(file.get(), line);
  } catch (const std::filesystem::filesystem_error&) {
  }
}

MirnLogger::MirnLogger(std::string category, std::string subsystem)
    : logger_(std::move(subsystem), category), category_(std::move(category)) {}

void MirnLogger::log(LogLevel level, std::string_view label, std::string_view message) const {
  logger_.log(level, message);
  LogFileWriter::shared().write(label, category_, message);
}

std::string IsoDateFormatter::shared(Date date) { return formatIso8601(date); }

}  // namespace mirn
