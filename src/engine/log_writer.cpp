#include "engine/log_writer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "engine/utf8_stream_decoder.h"
#include "platform/worker_pool.h"

namespace mirn {

// Shared with the draining coroutine, which may outlive the writer.
struct LogWriter::Lines {
  explicit Lines(std::shared_ptr<ContainerLog> target) : log(std::move(target)) {}

  const std::shared_ptr<ContainerLog> log;
  std::mutex mutex;
  Utf8StreamDecoder decoder;
  // The output since the last line end.
  std::string buffer;
  // Lines not yet handed to the log, oldest first.
  std::deque<std::string> queue;
  // Whether a coroutine is draining `queue`; at most one is, which keeps the
  // order.
  bool draining = false;

  // Under `mutex`: moves every complete line of `buffer` to the queue.
  void cutLines() {
    std::size_t start = 0;
    for (std::size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
      std::size_t lineEnd = end;
      if (lineEnd > start && buffer[lineEnd - 1] == '\r') --lineEnd;
      if (lineEnd > start) queue.push_back(buffer.substr(start, lineEnd - start));
      start = end + 1;
    }
    buffer.erase(0, start);
  }

  // Under `mutex`: whether the caller must start a drain.
  bool claimDrain() {
    if (draining || queue.empty()) return false;
    draining = true;
    return true;
  }

  // Hands the queued lines to the log one at a time, each after the previous
  // one was appended.
  static asio::awaitable<void> drain(std::shared_ptr<Lines> lines) {
    for (;;) {
      std::string line;
      {
        const std::lock_guard lock(lines->mutex);
        if (lines->queue.empty()) {
          lines->draining = false;
          co_return;
        }
        line = std::move(lines->queue.front());
        lines->queue.pop_front();
      }
      // A line the log cannot take is lost alone; the next ones still go.
      try {
        co_await lines->log->append(std::move(line));
      } catch (const std::exception&) {
      }
    }
  }

  static void startDrain(std::shared_ptr<Lines> lines) {
    asio::co_spawn(workerPool(), drain(std::move(lines)), asio::detached);
  }
};

LogWriter::LogWriter(std::shared_ptr<ContainerLog> log) : lines_(std::make_shared<Lines>(std::move(log))) {}

void LogWriter::write(std::span<const std::byte> bytes) {
  bool mustDrain = false;
  {
    const std::lock_guard lock(lines_->mutex);
    lines_->buffer += lines_->decoder.decode(bytes);
    lines_->cutLines();
    mustDrain = lines_->claimDrain();
  }
  if (mustDrain) Lines::startDrain(lines_);
}

void LogWriter::close() {
  bool mustDrain = false;
  {
    const std::lock_guard lock(lines_->mutex);
    lines_->buffer += lines_->decoder.finish();
    if (!lines_->buffer.empty()) lines_->queue.push_back(std::exchange(lines_->buffer, std::string()));
    mustDrain = lines_->claimDrain();
  }
  if (mustDrain) Lines::startDrain(lines_);
}

}  // namespace mirn
