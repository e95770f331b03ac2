// Fan-out of instance changes to every subscriber, in broadcast order.
//
// The instance manager owns one global stream (every instance, the user's
// order and what changed) and one stream per instance. Nothing is replayed at
// subscription: a subscriber gets the updates broadcast after `subscribe()`
// returns; one that wants the current state first sends it itself. A
// subscriber that ends its stream is removed by the stream's termination hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/app_instance.h"
#include "models/instance_state_update.h"
#include "platform/async_stream.h"
#include "platform/stream_broadcaster.h"

namespace mirn {

struct GlobalStateUpdate {
  std::vector<AppInstance> instances;
  std::string eventType;
  std::optional<std::string> changedInstanceId;
  std::vector<std::string> instanceOrder;
  std::uint64_t orderVersion = 0;

  friend bool operator==(const GlobalStateUpdate&, const GlobalStateUpdate&) = default;
};

// One stream kind per record type. Every operation is atomic with respect to
// the others (the broadcaster serialises them), so each subscriber receives
// the updates in the order the broadcasts ran, and a slow subscriber delays
// nobody: one that leaves more than kMaxSubscriberLag updates untaken has its
// stream ended as overrun.
template <class Update>
class StateStream {
 public:
  static constexpr std::size_t kMaxSubscriberLag = 128;

  // `who` names the subscribers in the log line of an overrun.
  explicit StateStream(std::string who) : broadcaster_(subscriberBound(), std::move(who)) {}

  static BufferBound<Update> subscriberBound() { return {kMaxSubscriberLag}; }

  AsyncStream<Update> subscribe() { return broadcaster_.subscribe(); }
  void broadcast(const Update& update) { broadcaster_.send(update); }
  // Ends every current subscription after what it has buffered; the stream
  // stays usable for later subscribers.
  void close() { broadcaster_.finishAll(); }
  std::size_t subscriberCount() const { return broadcaster_.subscriberCount(); }

 private:
  StreamBroadcaster<Update> broadcaster_;
};

class GlobalStateStream : public StateStream<GlobalStateUpdate> {
 public:
  GlobalStateStream() : StateStream("A subscriber of every instance's state") {}
};

class InstanceStateStream : public StateStream<InstanceStateUpdate> {
 public:
  InstanceStateStream() : StateStream("A subscriber of an instance's state") {}
};

}  // namespace mirn
