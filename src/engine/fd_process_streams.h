// A process's standard streams over file descriptors of the engine: the
// descriptors a client passed in (its pipes or terminal), or the ends of the
// engine's own pipes.
#pragma once

#include <memory>
#include <span>

#include "platform/unique_fd.h"
#include "runtime/streams.h"
#include "runtime/writer.h"

namespace mirn {

// Writes each chunk whole, blocking while the descriptor's buffer is full. A
// failed write or close throws std::system_error with the system's error (a
// pipe whose reader is gone gives EPIPE; the engine ignores SIGPIPE).
//
// `writeUntil` never blocks in a write: it poll()s the descriptor beside the
// descriptor to give up on and writes at most PIPE_BUF bytes per wake-up,
// which a pipe found writable takes at once. The descriptor's flags are never
// changed (a client may hand over a terminal it shares with its shell).
class FDWriter final : public runtime::Writer {
 public:
  explicit FDWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  void write(std::span<const std::byte> bytes) override;
  std::size_t writeUntil(std::span<const std::byte> bytes, int giveUp) override;
  void close() override;

 private:
  UniqueFd fd_;
};

// Reads a descriptor on a thread of its own until end of file, one chunk of
// at most 64 KiB per wake-up. The descriptor's flags are never changed (it
// may share its open file description with a user's terminal, and a
// non-blocking flag would leak into the user's shell), and poll() serves
// pipes, terminals, sockets and regular files alike.
//
// Ending the stream (end of file, or the consumer cancelling it) stops the
// reading; the descriptor stays open until the reader goes away. A second
// `stream()` stops the first and takes over. Neither waits for a read that
// blocks on the client (another reader of its pipe took what poll() saw):
// that thread ends by itself once its read returns.
class FDReaderStream final : public runtime::ReaderStream {
 public:
  static constexpr std::size_t kChunkLimit = 64 * 1024;

  explicit FDReaderStream(UniqueFd fd);
  FDReaderStream(const FDReaderStream&) = delete;
  FDReaderStream& operator=(const FDReaderStream&) = delete;
  ~FDReaderStream() override;

  AsyncStream<runtime::Bytes> stream() override;

 private:
  class Reading;
  void stopReading();

  UniqueFd fd_;
  std::unique_ptr<Reading> reading_;
};

}  // namespace mirn
