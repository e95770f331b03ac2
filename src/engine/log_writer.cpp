#include "engine/log_writer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "engine/utf8_stream_decoder.h"
#include "logic/log_text.h"
#include "platform/logger.h"
#include "platform/worker_pool.h"

namespace mirn {
namespace {

const Logger& writerLogger() {
  static const Logger logger("software.quorvantic.Mirn", "LogWriter");
  return logger;
}

}  // namespace

// Shared with the draining coroutine, which may outlive the writer.
struct LogWriter::Lines {
  Lines(Sink target, End ending, std::size_t streams, std::string logName)
      : sink(std::move(target)), end(std::move(ending)), openStreams(streams), name(std::move(logName)) {}

  const Sink sink;
  // Empty when closes never end the log.
  const End end;
  mutable std::mutex mutex;
  // Signalled whenever a batch has reached the log.
  std::condition_variable room;
  Utf8StreamDecoder decoder;
  // The output since the last line end: valid UTF-8, and after cutLines()
  // never longer than kMaxLineBytes.
  std::string buffer;
  // The leading bytes of `buffer` already known to hold no line feed, so
  // each byte is searched once however the line arrives.
  std::size_t searched = 0;
  // Lines not yet handed to the log, oldest first.
  std::vector<std::string> queue;
  // The cost of `queue` and of the batch the log is taking.
  std::size_t pendingBytes = 0;
  std::size_t waitingWriters = 0;
  // Whether a coroutine is draining `queue`; at most one is, which keeps the
  // order.
  bool draining = false;
  // The output streams not closed yet.
  std::size_t openStreams;
  // Whether the last stream has closed and the drain is to end the log once
  // the queue is empty; it does so once.
  bool endDue = false;
  // What the log is, for the process's log.
  const std::string name;
  // The lines of the batches the log failed to take since the last one it
  // took; only the drain, one at a time, touches it.
  std::size_t lostInRun = 0;

  // Under `mutex`.
  void enqueue(std::string line) {
    pendingBytes += queuedLineCost(line);
    queue.push_back(std::move(line));
  }

  // Under `mutex`: moves every complete line of `buffer` to the queue, and
  // the first kMaxLineBytes of a line that grew longer, cut where a
  // character starts.
  void cutLines() {
    std::size_t start = 0;
    std::size_t from = searched;
    for (;;) {
      const std::size_t end = buffer.find('\n', from);
      const std::size_t lineEnd = end == std::string::npos ? buffer.size() : end;
      if (lineEnd - start > kMaxLineBytes) {
        std::size_t cut = start + kMaxLineBytes;
        while (cut > start && isUtf8ContinuationByte(buffer[cut])) --cut;
        enqueue(buffer.substr(start, cut - start));
        start = cut;
        from = lineEnd;
        continue;
      }
      if (end == std::string::npos) break;
      std::size_t contentEnd = end;
      if (contentEnd > start && buffer[contentEnd - 1] == '\r') --contentEnd;
      if (contentEnd > start) enqueue(buffer.substr(start, contentEnd - start));
      start = end + 1;
      from = start;
    }
    buffer.erase(0, start);
    searched = buffer.size();
  }

  // Under `mutex`: logs the unterminated last line, if any.
  void flush() {
    buffer += decoder.finish();
    cutLines();
    if (!buffer.empty()) enqueue(std::exchange(buffer, std::string()));
    searched = 0;
  }

  // Under `mutex`: counts the end of `streams` output streams; the last one
  // makes the end of the log due.
  void streamsClosed(std::size_t streams) {
    if (!end || openStreams == 0) return;
    openStreams -= std::min(streams, openStreams);
    if (openStreams == 0) endDue = true;
  }

  // Under `mutex`: whether the caller must start a drain.
  bool claimDrain() {
    if (draining || (queue.empty() && !endDue)) return false;
    draining = true;
    return true;
  }

  // Hands the queued lines to the log, a batch at a time, each after the
  // previous one was written; then ends the log when that is due.
  static asio::awaitable<void> drain(std::shared_ptr<Lines> lines) {
    for (;;) {
      std::vector<std::string> batch;
      std::size_t batchBytes = 0;
      bool ending = false;
      {
        const std::lock_guard lock(lines->mutex);
        if (!lines->queue.empty()) {
          batch.swap(lines->queue);
          for (const std::string& line : batch) batchBytes += queuedLineCost(line);
        } else if (!std::exchange(lines->endDue, false)) {
          lines->draining = false;
          co_return;
        } else {
          ending = true;
        }
      }
      if (ending) {
        try {
          auto ended = lines->end();
          co_await std::move(ended);
        } catch (const std::exception&) {
        }
        continue;
      }
      // A batch the log cannot take is lost alone; the next ones still go.
      // The process's log names the failure once per run of them.
      const std::size_t batchLines = batch.size();
      try {
        // Named before the co_await, as g++ 12 asks of call arguments there.
        auto appended = lines->sink(std::move(batch));
        co_await std::move(appended);
        if (lines->lostInRun > 0) {
          writerLogger().info(std::to_string(std::exchange(lines->lostInRun, 0)) + " lines of " + lines->name +
                              " were lost before it took lines again");
        }
      } catch (const std::exception& error) {
        if (lines->lostInRun == 0) {
          writerLogger().error("Lost lines of " + lines->name + ": " + error.what() +
                               "; more are lost until it takes lines again");
        }
        lines->lostInRun += batchLines;
      }
      {
        const std::lock_guard lock(lines->mutex);
        lines->pendingBytes -= batchBytes;
      }
      lines->room.notify_all();
    }
  }

  static void startDrain(std::shared_ptr<Lines> lines) {
    asio::co_spawn(workerPool(), drain(std::move(lines)), asio::detached);
  }
};

namespace {

LogWriter::Sink appendingTo(std::shared_ptr<ContainerLog> log) {
  return [log = std::move(log)](std::vector<std::string> lines) { return log->appendLines(std::move(lines)); };
}

}  // namespace

LogWriter::LogWriter(std::shared_ptr<ContainerLog> log, std::size_t streams)
    : LogWriter(appendingTo(log), [log] { return log->end(); }, streams, "the log " + log->path().string()) {}

LogWriter::LogWriter(Sink sink) : LogWriter(std::move(sink), End(), 0, "a container's log") {}

LogWriter::LogWriter(Sink sink, End end, std::size_t streams, std::string name)
    : lines_(std::make_shared<Lines>(std::move(sink), std::move(end), streams, std::move(name))) {}

void LogWriter::write(std::span<const std::byte> bytes) {
  bool mustDrain = false;
  {
    std::unique_lock lock(lines_->mutex);
    // A backlog always has a drain under way, so the wait ends.
    if (lines_->pendingBytes > kMaxBacklogBytes) {
      ++lines_->waitingWriters;
      lines_->room.wait(lock, [&] { return lines_->pendingBytes <= kMaxBacklogBytes; });
      --lines_->waitingWriters;
    }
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
    lines_->flush();
    lines_->streamsClosed(1);
    mustDrain = lines_->claimDrain();
  }
  if (mustDrain) Lines::startDrain(lines_);
}

LogWriter::~LogWriter() {
  bool mustDrain = false;
  {
    const std::lock_guard lock(lines_->mutex);
    if (lines_->openStreams == 0) return;
    lines_->flush();
    lines_->streamsClosed(lines_->openStreams);
    mustDrain = lines_->claimDrain();
  }
  if (mustDrain) Lines::startDrain(lines_);
}

LogWriter::Backlog LogWriter::backlog() const {
  const std::lock_guard lock(lines_->mutex);
  return {lines_->pendingBytes + lines_->buffer.size(), lines_->waitingWriters};
}

}  // namespace mirn
