#include "logic/container_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "logic/log_text.h"
#include "platform/folders.h"
#include "platform/path_component.h"
#include "platform/worker_pool.h"
#include "wire/reply_limits.h"

namespace mirn {

namespace {

// The program's folder in the user's caches.
constexpr const char* kCacheFolderName = "software.quorvantic.Mirn";

void requirePathComponent(std::string_view value, const char* what) {
  if (isSinglePathComponent(value)) return;
  std::string shown;
  for (const char c : value) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  throw std::invalid_argument(std::string("Invalid ") + what + " for a container log: \"" + shown +
                              "\" (it must not be empty, \".\" or \"..\", nor hold \"/\" or NUL)");
}

bool isAsciiNewline(char byte) { return byte >= '\n' && byte <= '\r'; }

// Reads `length` bytes at `offset`; false when the file ends or fails first.
bool readAt(int fd, char* into, std::size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t count = ::pread(fd, into, length, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    into += count;
    length -= static_cast<std::size_t>(count);
    offset += count;
  }
  return true;
}

// The lines of the file, counted one block at a time; nothing when it cannot
// be read or is not UTF-8.
std::optional<std::int64_t> countLines(int fd) {
  LogLineCounter counter;
  std::string block(64 * 1024, '\0');
  for (off_t offset = 0;;) {
    const ssize_t count = ::pread(fd, block.data(), block.size(), offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return counter.finish();
    counter.feed(std::string_view(block.data(), static_cast<std::size_t>(count)));
    offset += count;
  }
}

// The newest lines of the file whose text, joined by line feeds, takes at
// most `budget` bytes; only the end of the file is read. Nothing when the
// file cannot be read or that end is not UTF-8.
std::optional<std::vector<std::string>> readNewestLines(int fd, std::size_t budget) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(status.st_size);
  // One byte more than the budget, and the byte before them, which tells
  // whether the first line begins in the window.
  const std::size_t start = size > budget + 1 ? size - budget - 1 : 0;
  const std::size_t readFrom = start > 0 ? start - 1 : 0;
  std::string window(size - readFrom, '\0');
  if (!readAt(fd, window.data(), window.size(), static_cast<off_t>(readFrom))) return std::nullopt;
  std::string_view text = window;
  bool firstLineWhole = true;
  if (start > 0) {
    firstLineWhole = isAsciiNewline(text.front());
    text.remove_prefix(1);
  }
  while (!text.empty() && isUtf8ContinuationByte(text.front())) {
    text.remove_prefix(1);
    firstLineWhole = false;
  }
  auto lines = splitLogLines(text);
  if (!lines) return std::nullopt;
  const bool startsAtLineEnd = !text.empty() && isAsciiNewline(text.front());
  if (!firstLineWhole && !startsAtLineEnd && !lines->empty()) lines->erase(lines->begin());
  std::size_t total = 0;
  for (const std::string& line : *lines) total += line.size() + 1;
  std::size_t dropped = 0;
  while (dropped < lines->size() && total > budget + 1) total -= (*lines)[dropped++].size() + 1;
  lines->erase(lines->begin(), lines->begin() + static_cast<std::ptrdiff_t>(dropped));
  return lines;
}

// The log file `name` in `folder`, when it can be read and is still a
// regular file; none otherwise (what it held is then not shown).
UniqueFd openForReading(const OwnFolder& folder, const std::string& name) {
  try {
    std::optional<UniqueFd> file = folder.openFileIfPresent(name, O_RDONLY);
    return file ? std::move(*file) : UniqueFd();
  } catch (const std::exception&) {
    return UniqueFd();
  }
}

// The folder of the instance's logs in `cache`, made when missing; the
// names are checked before anything is made.
OwnFolder openLogsFolder(const OwnFolder& cache, const std::string& instanceId, const std::string& containerName) {
  requirePathComponent(instanceId, "instance id");
  requirePathComponent(containerName, "container name");
  return cache.folder("logs/" + instanceId, true);
}

// The user's cache folder, made only once the names are known to be fit.
OwnFolder cacheFolderFor(const std::string& instanceId, const std::string& containerName) {
  requirePathComponent(instanceId, "instance id");
  requirePathComponent(containerName, "container name");
  return ContainerLog::cacheFolder();
}

}  // namespace

OwnFolder ContainerLog::cacheFolder() { return OwnFolder::resolve(cachesDirectory() / kCacheFolderName); }

std::filesystem::path ContainerLog::logsDirectory(std::string_view instanceId) {
  requirePathComponent(instanceId, "instance id");
  return cachesDirectory() / kCacheFolderName / "logs" / instanceId;
}

std::filesystem::path ContainerLog::logsDirectory(const OwnFolder& cache, std::string_view instanceId) {
  requirePathComponent(instanceId, "instance id");
  return cache.path() / "logs" / instanceId;
}

BufferBound<std::string> ContainerLog::followerBound() { return {kMaxFollowerLagBytes, &queuedLineCost}; }

ContainerLog::ContainerLog(const std::string& instanceId, const std::string& containerName)
    : ContainerLog(cacheFolderFor(instanceId, containerName), instanceId, containerName) {}

ContainerLog::ContainerLog(const OwnFolder& cache, const std::string& instanceId, const std::string& containerName)
    : strand_(asio::make_strand(workerPool().get_executor())),
      folder_(openLogsFolder(cache, instanceId, containerName)),
      fileName_(containerName + ".log"),
      logPath_(folder_.pathOf(fileName_)),
      subscribers_(followerBound(), "A follower of the log " + instanceId + "/" + containerName) {
  file_ = folder_.openFile(fileName_, O_WRONLY | O_APPEND | O_CREAT);
  const UniqueFd existing = openForReading(folder_, fileName_);
  if (!existing) return;
  const std::optional<std::int64_t> count = countLines(existing.get());
  if (!count) return;
  auto lines = readNewestLines(existing.get(), kMaxRecentBytes);
  if (!lines) return;
  lineCount_ = *count;
  for (std::string& line : *lines) keepRecent(std::move(line));
}

void ContainerLog::keepRecent(std::string line) {
  recentBytes_ += line.size();
  recentLines_.push_back(std::move(line));
  while (recentLines_.size() > kMaxRecentLines || recentBytes_ > kMaxRecentBytes) {
    recentBytes_ -= recentLines_.front().size();
    recentLines_.pop_front();
  }
}

void ContainerLog::writeToFile(const std::vector<std::string>& lines) {
  const LogFileAppender::Outcome outcome = appender_.append(file_.get(), lines);
  if (outcome.lossEnded) {
    logger_.info("The log " + logPath_.string() + " is written again; " + std::to_string(*outcome.lossEnded) +
                 " lines were lost before, as its marker line says");
  }
  if (outcome.lossBegan) {
    logger_.error("Cannot write to the log " + logPath_.string() + ": " + outcome.lossBegan->message() +
                  "; its lines are lost until it can be written again");
  }
}

asio::awaitable<void> ContainerLog::append(std::string line) {
  std::vector<std::string> lines;
  lines.push_back(std::move(line));
  auto appended = appendLines(std::move(lines));
  co_await std::move(appended);
}

asio::awaitable<void> ContainerLog::appendLines(std::vector<std::string> lines) {
  auto work = [this, lines = std::move(lines)]() mutable {
    if (ended_) return;
    if (file_) writeToFile(lines);
    lineCount_ += static_cast<std::int64_t>(lines.size());
    for (std::string& line : lines) {
      subscribers_.send(line);
      keepRecent(std::move(line));
    }
  };
  co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<void> ContainerLog::appendClosingLine(std::string line) {
  auto work = [this, line = std::move(line)]() mutable {
    if (file_) writeToFile({line});
    ++lineCount_;
    subscribers_.send(line);
    keepRecent(std::move(line));
  };
  co_await runBlocking(strand_, std::move(work));
}

std::vector<std::string> ContainerLog::readTail(std::int64_t tail) const {
  // What memory holds always fits a read.
  static_assert(kMaxRecentBytes + kMaxRecentLines <= kMaxReadBytes);
  // A read goes out whole in one GetLogs reply, even were every byte replaced.
  static_assert(wire::kMaxLossyUtf8Growth * kMaxReadBytes + wire::kReplyEnvelopeBytes <= wire::kMaxReplyBytes);
  if (tail > 0 && recentLines_.size() >= static_cast<std::size_t>(tail)) {
    return {recentLines_.end() - tail, recentLines_.end()};
  }
  const UniqueFd file = openForReading(folder_, fileName_);
  std::optional<std::vector<std::string>> lines;
  if (file) lines = readNewestLines(file.get(), kMaxReadBytes);
  if (!lines) return {recentLines_.begin(), recentLines_.end()};
  if (tail > 0 && lines->size() > static_cast<std::size_t>(tail)) lines->erase(lines->begin(), lines->end() - tail);
  return std::move(*lines);
}

asio::awaitable<std::vector<std::string>> ContainerLog::read(std::int64_t tail) {
  auto work = [this, tail] { return readTail(tail); };
  std::vector<std::string> lines = co_await runBlocking(strand_, std::move(work));
  co_return lines;
}

asio::awaitable<AsyncStream<std::string>> ContainerLog::subscribe() {
  auto work = [this] {
    if (!ended_) return subscribers_.subscribe();
    auto [stream, continuation] = makeAsyncStream<std::string>();
    continuation.finish();
    return std::move(stream);
  };
  AsyncStream<std::string> stream = co_await runBlocking(strand_, std::move(work));
  co_return stream;
}

asio::awaitable<std::int64_t> ContainerLog::count() {
  auto work = [this] { return lineCount_; };
  const std::int64_t lines = co_await runBlocking(strand_, std::move(work));
  co_return lines;
}

asio::awaitable<void> ContainerLog::clear() {
  auto work = [this] {
    subscribers_.finishAll();
    file_.reset();
    if (const std::uint64_t lost = appender_.restart(); lost > 0) {
      logger_.info("The log " + logPath_.string() + " is emptied; " + std::to_string(lost) + " lines were lost before");
    }
    // Opening with truncation both empties the file and gives the new handle.
    try {
      file_ = folder_.openFile(fileName_, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC);
    } catch (const std::exception& error) {
      logger_.error(std::string(error.what()) + "; the lines of " + logPath_.string() + " are kept in memory only");
    }
    lineCount_ = 0;
    recentLines_.clear();
    recentBytes_ = 0;
  };
  co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<void> ContainerLog::end() {
  // On the strand, after every append before it: each subscriber has its
  // lines buffered when its stream is finished.
  auto work = [this] {
    ended_ = true;
    subscribers_.finishAll();
    // No marker goes in now: the file may be a new boot's log already.
    if (appender_.lost() > 0) {
      logger_.error("The log " + logPath_.string() + " ends with " + std::to_string(appender_.lost()) +
                    " lines that could not be written to it");
    }
  };
  co_await runBlocking(strand_, std::move(work));
}

}  // namespace mirn
