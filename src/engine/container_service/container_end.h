// How a container's init ended, as the instance manager tells and shows it,
// and the signals by which a booted container's end reaches its boot and the
// start that booted it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "models/instance_state.h"
#include "runtime/container.h"

namespace mirn {

// "web exited with status 143", "web was killed by signal 9".
std::string describeContainerEnd(const std::string& name, const runtime::InitEnd& end);

// `stopped` after an exit with status 0, `error` after any other end.
ContainerState stateAfterEnd(const runtime::InitEnd& end);

// The instance's state as its containers' states make it: `error` when one
// is in error, `stopped` when all are stopped, else `running`.
InstanceState stateOfContainers(const std::map<std::string, ContainerState>& containerStates);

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

// The ends of the containers that one start has booted, any level, noted
// from the runtime's thread: the first fails the start, and it requests the
// start's stop, so that whatever the start awaits (a later level's checks,
// pulls, unpacks) ends at once. Once the start has passed its last check
// (`close`), an end is the running app's own, no longer the start's.
class StartupEnds {
 public:
  struct Ended {
    std::string name;
    runtime::InitEnd end;
  };

  explicit StartupEnds(std::stop_source startStop) : stop_(std::move(startStop)) {}
  // Whether the start takes the end: it has not passed its last check.
  bool note(const std::string& name, const runtime::InitEnd& end);
  // The first end the start took.
  std::optional<Ended> first() const;
  // The start has passed its last check; the first end it took before.
  std::optional<Ended> close();

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::optional<Ended> first_;
  std::stop_source stop_;
};

}  // namespace mirn
