// How long a follower of a container's log waits before it follows again
// after the engine ended its stream because it fell behind.
#pragma once

#include <chrono>

namespace mirn {

// A follow that brought lines is followed again at once: the gap is already
// behind it. One that brought none waits, twice as long as the last such wait
// up to `kLongest`, so an engine that keeps ending the follow at once is not
// asked again in a busy loop.
class RefollowPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kLongest{3200};

  std::chrono::milliseconds after(bool broughtLines);

 private:
  std::chrono::milliseconds last_{0};
};

}  // namespace mirn
