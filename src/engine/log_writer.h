// The sink for a container's main-process output: the runtime hands the same
// writer both standard output and standard error, and the writer turns the
// bytes into lines of the container's log.
//
// Bytes are decoded as UTF-8 across chunk boundaries (invalid bytes become
// U+FFFD) and cut into lines at each line feed; a carriage return right
// before the line feed is dropped, a lone one is text. Empty lines are not
// logged. The lines reach the log in output order through one queue per
// writer, drained by one coroutine at a time, so callers never wait for the
// log: `write` and `close` hold the lock only to decode, split and enqueue.
#pragma once

#include <memory>
#include <span>

#include "logic/container_log.h"
#include "runtime/writer.h"

namespace mirn {

class LogWriter final : public runtime::Writer {
 public:
  explicit LogWriter(std::shared_ptr<ContainerLog> log);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void write(std::span<const std::byte> bytes) override;
  // Logs the unterminated last line, if any. The writer stays usable.
  void close() override;

 private:
  struct Lines;
  std::shared_ptr<Lines> lines_;
};

}  // namespace mirn
