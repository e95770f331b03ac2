// The threads that carry a process's standard streams: an output pump copies
// a pipe or terminal master into a Writer, an input pump feeds a ReaderStream
// into a pipe or master. Each pump has a thread of its own, because a Writer
// may block (a client's pipe) and must not stall any other process. A stop
// ends a pump without blocking: an output pump first copies what is readable
// at that moment, up to a bound, so a process that keeps writing cannot hold
// it, and waits for its writer's reader only up to a grace, so a reader that
// never reads cannot hold it either.
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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
  // How long after a stop the pump waits for its writer's reader to take
  // what is left, all told; what it could not pass on by then is dropped.
  static constexpr std::chrono::milliseconds kDrainGrace{30000};

  // Copies `source` into `writer` until end of file (a terminal master's EIO
  // counts as one) or a stop, then closes the writer. Its writes wait on the
  // stop as well as on the writer: once the stop is raised, what is readable
  // at that moment is passed on within `drainGrace`. A writer that fails
  // (its reader has gone) ends the pump at once: it closes its source, so
  // the process learns it at its next write as in a pipeline, and calls
  // `atWriterFailure` when given. Without a writer the source is only
  // drained.
  OutputPump(UniqueFd source, std::shared_ptr<Writer> writer, std::shared_ptr<const StopSignal> stop,
             std::function<void()> atWriterFailure = {},
             std::chrono::milliseconds drainGrace = kDrainGrace);
  ~OutputPump();

  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  void join();
  // Waits until the pump has ended, up to `until`; true when it has.
  bool endsBy(std::chrono::steady_clock::time_point until) const;
  // After `join`: whether the stop cut the output, that is the pump dropped
  // what the process wrote (its writer's reader did not take it within the
  // grace, or the process wrote past the bound). A reader that has gone cuts
  // nothing: the process learns that it has.
  bool cut() const { return cut_; }

 private:
  bool cut_ = false;
  std::promise<void> ended_;
  const std::future<void> end_ = ended_.get_future();
  std::thread thread_;
};

class InputPump {
 public:
  // Writes the chunks of `stream` into `target`, which it closes at the end
  // of the stream (a pipe's reader then reads end of file) before it calls
  // `atEnd`, when given. A stop abandons the stream and calls nothing; so
  // does a target that hangs up (a pipe without reader, a terminal whose
  // other side is closed): the input has nowhere to go and is dropped.
  InputPump(std::shared_ptr<ReaderStream> stream, UniqueFd target, std::shared_ptr<const StopSignal> stop,
            std::function<void()> atEnd = {});
  ~InputPump();

  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;

  // Abandons the stream and waits for the thread; a write that waits for
  // room ends when the stop signal is raised.
  void stop();
  // Abandons the stream without waiting: the pump closes its target soon.
  // Any thread but the pump's own may call it.
  void abandon();

 private:
  std::shared_ptr<ReaderStream> stream_;
  std::atomic<bool> abandoned_ = false;
  AsyncStream<Bytes> chunks_;
  asio::io_context context_;
  std::thread thread_;
};

}  // namespace mirn::runtime
