// A process's standard streams as the runtime sees them: output goes to a
// Writer, input comes from a ReaderStream as chunks of bytes.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/async_stream.h"
#include "runtime/writer.h"

namespace mirn::runtime {

using Bytes = std::vector<std::byte>;

class ReaderStream {
 public:
  virtual ~ReaderStream() = default;
  // The chunks, until the source ends.
  virtual AsyncStream<Bytes> stream() = 0;
};

}  // namespace mirn::runtime
