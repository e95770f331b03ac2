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
  virtual void close() = 0;
};

}  // namespace mirn::runtime
