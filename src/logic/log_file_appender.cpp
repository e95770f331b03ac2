/*
 * Writes a batch as one run of bytes, with the end offset of each line beside it, so that a
 * partial write can be turned back into a count of whole lines. Lines beyond that count are added
 * to the loss, which the next batch reports in a marker placed before its own lines.
 */
#include "logic/log_file_appender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mirn {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

std::string LogFileAppender::marker(std::uint64_t lines, const std::error_code& reason) {
  return "[mirn: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
         " missing here, writing them to the log failed: " + reason.message() + "]";
}

std::pair<std::size_t, std::error_code> LogFileAppender::writeWholeLines(int fd, const std::string& bytes,
                                                                         const std::vector<std::size_t>& ends) {
  if (cutBackTo_) {
    // Nothing may follow a torn end, so while the cut keeps failing the whole batch counts as
    // unwritten.
    if (::ftruncate(fd, *cutBackTo_) != 0) return {0, lastError()};
    cutBackTo_.reset();
  }
  struct stat status{};
  if (::fstat(fd, &status) != 0) return {0, lastError()};
  const off_t start = status.st_size;
  std::size_t written = 0;
  std::error_code error;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      error = count < 0 ? lastError() : std::make_error_code(std::errc::io_error);
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  if (!error) {
    if (::fdatasync(fd) == 0) return {ends.size(), {}};
    // What the failed flush held is not known to be stored.
    error = lastError();
    written = 0;
  }
  std::size_t whole = 0;
  while (whole < ends.size() && ends[whole] <= written) ++whole;
  // With ends 6, 12 and 20 and 14 bytes written, two lines are whole and 12 bytes are kept.
  std::size_t kept = whole > 0 ? ends[whole - 1] : 0;
  // The kept lines must reach storage before they are reported as written; otherwise the whole
  // batch is dropped.
  if (kept > 0 && ::fdatasync(fd) != 0) {
    whole = 0;
    kept = 0;
  }
  const off_t end = start + static_cast<off_t>(kept);
  if (::ftruncate(fd, end) != 0) cutBackTo_ = end;
  return {whole, error};
}

LogFileAppender::Outcome LogFileAppender::append(int fd, const std::vector<std::string>& lines) {
  const bool marking = lost_ > 0;
  std::string bytes;
  std::vector<std::size_t> ends;
  if (marking) {
    bytes.append(marker(lost_, reason_)).push_back('\n');
    ends.push_back(bytes.size());
  }
  for (const std::string& line : lines) {
    bytes.append(line).push_back('\n');
    ends.push_back(bytes.size());
  }
  auto [whole, error] = writeWholeLines(fd, bytes, ends);
  Outcome outcome;
  // The marker is the first entry in ends, so it is taken off the count again to leave only the
  // caller's lines.
  if (marking && whole > 0) {
    outcome.lossEnded = std::exchange(lost_, 0);
    --whole;
  }
  if (!error) return outcome;
  const std::size_t missing = lines.size() - whole;
  // The reason of the first failure stays for the whole run. If the marker was written but later
  // lines were not, one outcome both ends a run and begins another.
  if (lost_ == 0 && missing > 0) {
    reason_ = error;
    outcome.lossBegan = error;
  }
  lost_ += missing;
  return outcome;
}

std::uint64_t LogFileAppender::restart() {
  // A cut position from before the file was emptied would make ftruncate extend it with zero
  // bytes.
  cutBackTo_.reset();
  return std::exchange(lost_, 0);
}

}  // namespace mirn
