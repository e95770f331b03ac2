#include "logic/container_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "logic/log_text.h"
#include "platform/folders.h"
#include "platform/path_component.h"
#include "platform/worker_pool.h"

namespace mirn {

namespace {

void requirePathComponent(std::string_view value, const char* what) {
  if (isSinglePathComponent(value)) return;
  std::string shown;
  for (const char c : value) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  throw std::invalid_argument(std::string("Invalid ") + what + " for a container log: \"" + shown +
                              "\" (it must not be empty, \".\" or \"..\", nor hold \"/\" or NUL)");
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::vector<std::string>> readLines(const std::filesystem::path& path) {
  const auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  return splitLogLines(*text);
}

UniqueFd openForAppending(const std::filesystem::path& path, int extraFlags) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | extraFlags, 0644));
}

void writeLine(int fd, std::string_view line) {
  const std::string bytes = std::string(line) + "\n";
  std::string_view left = bytes;
  while (!left.empty()) {
    const ssize_t written = ::write(fd, left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  ::fdatasync(fd);
}

}  // namespace

std::filesystem::path ContainerLog::logsDirectory(std::string_view instanceId) {
  requirePathComponent(instanceId, "instance id");
  return cachesDirectory() / "software.quorvantic.Mirn" / "logs" / instanceId;
}

ContainerLog::ContainerLog(const std::string& instanceId, const std::string& containerName)
    : strand_(asio::make_strand(workerPool().get_executor())) {
  requirePathComponent(instanceId, "instance id");
  requirePathComponent(containerName, "container name");
  const std::filesystem::path folder = logsDirectory(instanceId);
  std::filesystem::create_directories(folder);
  logPath_ = folder / (containerName + ".log");
  file_ = openForAppending(logPath_, O_CREAT);
  if (!file_) throw std::system_error(errno, std::generic_category(), "Cannot open the log file " + logPath_.string());
  if (auto lines = readLines(logPath_)) {
    lineCount_ = static_cast<std::int64_t>(lines->size());
    const std::size_t kept = std::min(lines->size(), kMaxRecentLines);
    recentLines_.assign(std::make_move_iterator(lines->end() - static_cast<std::ptrdiff_t>(kept)),
                        std::make_move_iterator(lines->end()));
  }
}

void ContainerLog::keepRecent(std::string line) {
  recentLines_.push_back(std::move(line));
  if (recentLines_.size() > kMaxRecentLines) recentLines_.pop_front();
}

asio::awaitable<void> ContainerLog::append(std::string line) {
  auto work = [this, line = std::move(line)]() mutable {
    if (file_) writeLine(file_.get(), line);
    ++lineCount_;
    subscribers_.send(line);
    keepRecent(std::move(line));
  };
  co_await runBlocking(strand_, std::move(work));
}

std::vector<std::string> ContainerLog::readTail(std::int64_t tail) const {
  if (tail > 0 && recentLines_.size() >= static_cast<std::size_t>(tail)) {
    return {recentLines_.end() - tail, recentLines_.end()};
  }
  auto lines = readLines(logPath_);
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
  auto work = [this] { return subscribers_.subscribe(); };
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
    // Opening with truncation both empties the file and gives the new handle.
    file_ = openForAppending(logPath_, O_CREAT | O_TRUNC);
    lineCount_ = 0;
    recentLines_.clear();
  };
  co_await runBlocking(strand_, std::move(work));
}

}  // namespace mirn
