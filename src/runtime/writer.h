// Where a process's output goes: one chunk at a time, then closed. Both calls
// may throw; the runtime stops writing to a writer that failed.
#pragma once

#include <cstddef>
#include <span>

namespace mirn::runtime {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::span<const std::byte> bytes) = 0;
  // As `write`, for a caller that must not wait for a reader for ever: a
  // wait for the reader to take what is written ends once `giveUp` (a
  // descriptor) turns readable, and what was not written by then is left.
  // Answers how many bytes were written. A writer that never waits on a
  // peer writes everything.
  virtual std::size_t writeUntil(std::span<const std::byte> bytes, [[maybe_unused]] int giveUp) {
    write(bytes);
    return bytes.size();
  }
  virtual void close() = 0;
};

}  // namespace mirn::runtime
