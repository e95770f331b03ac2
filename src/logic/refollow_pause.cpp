/*
 * Doubles the pause after each round without lines, from kFirst up to kLongest, and resets it to
 * zero once lines arrive.
 */
#include "logic/refollow_pause.h"

#include <algorithm>

namespace mirn {

std::chrono::milliseconds RefollowPause::after(bool broughtLines) {
  if (broughtLines) {
    last_ = std::chrono::milliseconds(0);
  } else {
    last_ = last_.count() == 0 ? kFirst : std::min(last_ * 2, kLongest);
  }
  return last_;
}

}  // namespace mirn
