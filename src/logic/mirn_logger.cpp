#include "logic/mirn_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "models/mirn_prefix.h"
#include "platform/clocks.h"
#include "platform/file_contents.h"
#include "platform/iso8601.h"
#include "platform/unique_fd.h"

namespace mirn {

namespace {

constexpr const char* kLogFileName = "mirn.log";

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

void LogFileWriter::useFolder(OwnFolder folder) {
  const std::lock_guard guard(lock_);
  folder_ = std::move(folder);
}

std::optional<std::string> LogFileWriter::write(std::string_view level, std::string_view category,
                                                std::string_view message) {
  const std::lock_guard guard(lock_);
  if (!folderPath_) folderPath_ = dataRoot_();

  std::string line = formatIso8601Milliseconds(WallClock::now());
  line.append(" [").append(level).append("] [").append(category).append("] ").append(message).append("\n");

  // An existing file is only ever appended to. Only a missing one is made,
  // exclusively, so that a file another process made in between keeps its
  // content and gets no second header.
  // Never waits on what is not a regular file (a FIFO put in its place), nor
  // writes through a link: the line is then lost, as logging never fails its
  // caller, who is told once. A folder that cannot be opened (not made yet)
  // loses the line too, and is looked for again at the next.
  try {
    if (!folder_) folder_ = OwnFolder::resolve(*folderPath_, false);
    std::optional<UniqueFd> file = folder_->openFileIfPresent(kLogFileName, O_WRONLY | O_APPEND);
    if (!file) {
      try {
        file = folder_->openFile(kLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
        line.insert(0, kHeader);
      } catch (const OwnFolderError& error) {
        if (error.code().value() != EEXIST) throw;
        file = folder_->openFile(kLogFileName, O_WRONLY | O_APPEND);
      }
    }
    writeAll(file->get(), line);
    refusing_ = false;
  } catch (const NotRegularFileError& error) {
    if (!std::exchange(refusing_, true)) return std::string(error.what());
  } catch (const std::system_error&) {
    // Lost, as a line that cannot be written is.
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
