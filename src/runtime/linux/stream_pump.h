// The threads that carry a process's standard streams: an output pump copies
// a pipe or terminal master into a Writer, an input pump feeds a ReaderStream
// into a pipe or master. Each pump has a thread of its own, because a Writer
// may block (a client's pipe) and must not stall any other process. A stop
// ends a pump without blocking: an output pump first copies what is readable
// at that moment, up to a bound, so a process that keeps writing cannot hold
// it.
#pragma once

#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <thread>

#include "platform/unique_fd.h"
#include "runtime/streams.h"
#include "runtime/writer.h"

namespace mirn::runtime {

// An event that every pump of one process watches beside its descriptor.
class StopSignal {
 public:
  StopSignal();
  void raise();
  int fd() const { return event_.get(); }

 private:
  UniqueFd event_;
};

class OutputPump {
 public:
  // Copies `source` into `writer` until end of file (a terminal master's EIO
  // counts as one) or a stop, then closes the writer. A writer that fails
  // gets nothing more, but the source is still drained; without a writer
  // the source is only drained.
  OutputPump(UniqueFd source, std::shared_ptr<Writer> writer, std::shared_ptr<const StopSignal> stop);
  ~OutputPump();

  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  void join();

 private:
  std::thread thread_;
};

class InputPump {
 public:
  // Writes the chunks of `stream` into `target`, which it closes at the end
  // of the stream (a pipe's reader then reads end of file) before it calls
  // `atEnd`, when given. A stop abandons the stream and calls nothing.
  InputPump(std::shared_ptr<ReaderStream> stream, UniqueFd target, std::shared_ptr<const StopSignal> stop,
            std::function<void()> atEnd = {});
  ~InputPump();

  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;

  // Abandons the stream and waits for the thread; a write that waits for
  // room ends when the stop signal is raised.
  void stop();

 private:
  std::shared_ptr<ReaderStream> stream_;
  AsyncStream<Bytes> chunks_;
  asio::io_context context_;
  std::thread thread_;
};

}  // namespace mirn::runtime
