#include "engine/fd_process_streams.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/errno_error.h"

namespace mirn {

void FDWriter::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno("write");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

std::size_t FDWriter::writeUntil(std::span<const std::byte> bytes, int giveUp) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    pollfd watched[2] = {{fd_.get(), POLLOUT, 0}, {giveUp, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throwErrno("poll");
    }
    // A ready descriptor goes first: giving up only ends the waiting. A
    // reader that has gone shows as POLLERR, and the write then fails.
    if (watched[0].revents == 0) {
      if (watched[1].revents != 0) break;
      continue;
    }
    const std::size_t piece = std::min<std::size_t>(bytes.size() - written, PIPE_BUF);
    const ssize_t count = ::write(fd_.get(), bytes.data() + written, piece);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throwErrno("write");
    }
    written += static_cast<std::size_t>(count);
  }
  return written;
}

void FDWriter::close() {
  // Linux releases the descriptor even when close() reports an error, so it
  // must never be closed twice.
  if (::close(fd_.release()) != 0) throwErrno("close");
}

// One reading thread, the eventfd that stops it and the one that tells it
// its last chunk was taken.
//
// poll() saying the descriptor is readable does not keep its bytes for this
// read: another reader of the client's pipe (a process of the client's own)
// may take them first, and the read then blocks until the client writes or
// closes its end. The descriptor's flags are shared with the client and stay
// as they are, and a socket's MSG_DONTWAIT serves sockets only; so the thread
// reads a copy of the descriptor of its own, and an end that finds it inside
// a read leaves it there instead of joining it: the thread ends as soon as
// its read returns (the client wrote, closed its end, or the engine ended),
// touching nothing of the stream any more. No release waits on a client.
class FDReaderStream::Reading {
 public:
  Reading(int fd, AsyncStreamContinuation<runtime::Bytes> continuation)
      : stop_(makeEvent()), taken_(makeEvent()), shared_(std::make_shared<Shared>()) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) throwErrno("dup");
    continuation.onTermination([stop = stop_](StreamTermination) { signal(stop->get()); });
    continuation.onTaken([taken = taken_] { signal(taken->get()); });
    shared_->continuation.emplace(std::move(continuation));
    thread_ = std::thread([copy = std::move(copy), stop = stop_, taken = taken_, shared = shared_] {
      read(copy.get(), stop->get(), taken->get(), *shared);
    });
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  ~Reading() {
    signal(stop_->get());
    std::optional<AsyncStreamContinuation<runtime::Bytes>> left;
    {
      const std::lock_guard lock(shared_->mutex);
      shared_->stopped = true;
      if (shared_->inRead) {
        // Blocked on the client: it ends alone, and the stream is let go
        // here, on this side.
        thread_.detach();
        left.swap(shared_->continuation);
      }
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  // What the thread shares with the end of the reading.
  struct Shared {
    std::mutex mutex;
    bool stopped = false;
    bool inRead = false;
    std::optional<AsyncStreamContinuation<runtime::Bytes>> continuation;
  };

  static std::shared_ptr<UniqueFd> makeEvent() {
    auto event = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC));
    if (!*event) throwErrno("eventfd");
    return event;
  }

  static void signal(int event) {
    const std::uint64_t one = 1;
    // The counter only grows; a failure would mean it is already huge.
    [[maybe_unused]] const ssize_t ignored = ::write(event, &one, sizeof one);
  }

  enum class Wait { ready, stopped, failed };

  // Waits until `fd` is readable or the stop comes.
  static Wait awaitReadable(int fd, int stop) {
    for (;;) {
      pollfd watched[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Wait::failed;
      }
      if (watched[1].revents != 0) return Wait::stopped;
      if (watched[0].revents != 0) return Wait::ready;
    }
  }

  // The stream to pass a chunk or the end to; none once the reading ended.
  static std::optional<AsyncStreamContinuation<runtime::Bytes>> streamOf(Shared& shared) {
    const std::lock_guard lock(shared.mutex);
    if (shared.stopped) return std::nullopt;
    return shared.continuation;
  }

  static void read(int fd, int stop, int taken, Shared& shared) {
    runtime::Bytes chunk(kChunkLimit);
    for (;;) {
      Wait wait = awaitReadable(fd, stop);
      if (wait == Wait::stopped) return;
      if (wait == Wait::failed) break;
      {
        const std::lock_guard lock(shared.mutex);
        if (shared.stopped) return;
        shared.inRead = true;
      }
      const ssize_t count = ::read(fd, chunk.data(), chunk.size());
      {
        const std::lock_guard lock(shared.mutex);
        shared.inRead = false;
        if (shared.stopped) return;
      }
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file ends the stream; so does a failed read, which would only
      // fail again.
      if (count <= 0) break;
      const auto stream = streamOf(shared);
      if (!stream) return;
      stream->yield(runtime::Bytes(chunk.begin(), chunk.begin() + count));
      // The next chunk is read only once the consumer took this one: what
      // the process does not read stays in the client's pipe, and the client
      // waits on its writes.
      wait = awaitReadable(taken, stop);
      if (wait == Wait::stopped) return;
      if (wait == Wait::failed) break;
      std::uint64_t takenCount = 0;
      [[maybe_unused]] const ssize_t cleared = ::read(taken, &takenCount, sizeof takenCount);
    }
    if (const auto stream = streamOf(shared)) stream->finish();
  }

  // Shared with the stream's hooks and the thread, which may outlast this
  // reading: each eventfd stays open while anyone may signal or watch it, so
  // a signal never lands on a descriptor number that was reused.
  std::shared_ptr<UniqueFd> stop_;
  std::shared_ptr<UniqueFd> taken_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

FDReaderStream::FDReaderStream(UniqueFd fd) : fd_(std::move(fd)) {}

FDReaderStream::~FDReaderStream() { stopReading(); }

void FDReaderStream::stopReading() { reading_.reset(); }

AsyncStream<runtime::Bytes> FDReaderStream::stream() {
  stopReading();
  auto [stream, continuation] = makeAsyncStream<runtime::Bytes>();
  reading_ = std::make_unique<Reading>(fd_.get(), std::move(continuation));
  return std::move(stream);
}

}  // namespace mirn
