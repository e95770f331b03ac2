// Holds calls of the test double until the test opens it. A test can wait
// until a call is parked, so an operation that overlaps another (a stop
// during a start) happens at a point the test chooses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace mirn::runtime::testing {

class Gate {
 public:
  // A gate starts open.
  Gate() = default;

  void close();
  // Releases every parked call and lets later ones through.
  void open();
  // Parks the calling thread while the gate is closed.
  void pass();
  // As `pass`, but a stop requested through `stop` ends the parking too:
  // whether the gate let the call through.
  bool pass(std::stop_token stop);
  // Blocks until at least `count` calls are parked at once.
  void waitUntilParked(std::size_t count = 1);
  std::size_t parked() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = true;
  std::size_t parked_ = 0;
  std::size_t generation_ = 0;
};

}  // namespace mirn::runtime::testing
