// The sink for a container's main-process output: the runtime hands the same
// writer both standard output and standard error, and the writer turns the
// bytes into lines of the container's log.
//
// Bytes are decoded as UTF-8 across chunk boundaries (invalid bytes become
// U+FFFD) and cut into lines at each line feed; a carriage return right
// before the line feed is dropped, a lone one is text. Empty lines are not
// logged. A line longer than kMaxLineBytes is logged in pieces of at most
// that many bytes, each ending on a character boundary, so one endless line
// costs no more memory than a short one.
//
// The lines reach the log in output order through one queue per writer,
// drained by one coroutine at a time that hands the log every queued line as
// one batch (one write and one flush to storage per batch). The queue has a
// bound: while the lines not yet in the log pass kMaxBacklogBytes, `write`
// waits for the log to catch up. The runtime's pump then stops reading the
// container's output, and the container blocks on its writes as it would on
// a slow terminal. `close` never waits.
//
// A writer made for a number of output streams ends its log once each has
// closed (the runtime closes a stream's writer at its end: the process has
// exited or was stopped), after every line before: the log's followers get
// the whole output, then the end. A writer that goes before that (its
// container never ran) ends the log too.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "logic/container_log.h"
#include "runtime/writer.h"

namespace mirn {

class LogWriter final : public runtime::Writer {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  static constexpr std::size_t kMaxBacklogBytes = 1024 * 1024;

  // Where the lines go, one batch at a time, oldest first; the next batch
  // waits until this one's coroutine ends. A batch that fails is lost alone;
  // the process's log names the failure once per run of failed batches and
  // then how many lines they held.
  using Sink = std::function<asio::awaitable<void>(std::vector<std::string> lines)>;

  // What the writer holds at this moment: the bytes of lines and of the
  // unfinished line not yet in the log (each line counted with its string's
  // own size), and the writers waiting for room.
  struct Backlog {
    std::size_t bytes = 0;
    std::size_t waitingWriters = 0;
  };

  // Feeds `log`. With `streams` above 0, the writer is the sink of that many
  // output streams, each closed once at its end, and the close that ends the
  // last of them ends the log.
  explicit LogWriter(std::shared_ptr<ContainerLog> log, std::size_t streams = 0);
  explicit LogWriter(Sink sink);
  // Nothing can write any more: closes the streams still open.
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Waits while the backlog passes its bound, then takes the bytes.
  void write(std::span<const std::byte> bytes) override;
  // Logs the unterminated last line, if any. The writer stays usable.
  // Counts as the end of one output stream.
  void close() override;

  Backlog backlog() const;

 private:
  // What ends the log once the output streams have ended.
  using End = std::function<asio::awaitable<void>()>;
  LogWriter(Sink sink, End end, std::size_t streams, std::string name);

  struct Lines;
  std::shared_ptr<Lines> lines_;
};

}  // namespace mirn
