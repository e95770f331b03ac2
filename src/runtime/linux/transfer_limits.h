// The limits every registry transfer keeps to, so that a registry that sends
// slowly, endlessly or not at all ends the pull with an error rather than
// holding it (and a thread of the engine) for ever.
#pragma once

#include <chrono>
#include <cstddef>

namespace mirn::runtime {

struct TransferLimits {
  // A transfer slower than `floorBytesPerSecond` over `floorWindow` fails. A
  // working registry always clears 1 KiB/s; a trickle of a few bytes a second
  // does not, however long it goes on.
  std::size_t floorBytesPerSecond = 1024;
  std::chrono::seconds floorWindow{60};
  // Manifests, indexes, configs, token answers and every other answer of at
  // most 4 MiB must arrive whole within this time.
  std::chrono::seconds smallAnswerTime{300};
};

}  // namespace mirn::runtime
