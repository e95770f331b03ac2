// How a container's init ended, as the instance manager tells and shows it,
// and the signal by which a booting container's end reaches its boot.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "models/instance_state.h"
#include "runtime/container.h"

namespace mirn {

// "web exited with status 143", "web was killed by signal 9".
std::string describeContainerEnd(const std::string& name, const runtime::InitEnd& end);

// `stopped` after an exit with status 0, `error` after any other end.
ContainerState stateAfterEnd(const runtime::InitEnd& end);

// The end of one booted container's init, noted from the runtime's thread
// and read by its boot: its stop ends the boot's health-check wait at once.
class ContainerEndSignal {
 public:
  void note(const runtime::InitEnd& end);
  std::optional<runtime::InitEnd> end() const;
  // Requested once the end is noted.
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  mutable std::mutex mutex_;
  std::optional<runtime::InitEnd> end_;
  std::stop_source stop_;
};

}  // namespace mirn
