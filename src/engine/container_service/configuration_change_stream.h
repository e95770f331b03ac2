// Fan-out of configuration changes (ports, environment, resources) to every
// subscriber, whatever the instance; subscribers filter for themselves.
// Nothing is replayed. A subscriber whose stream ends is dropped by its
// termination hook, which only signals the broadcaster and may run on any
// thread; one that leaves more than kMaxSubscriberLag events untaken has its
// stream ended as overrun.
#pragma once

#include <cstddef>

#include "models/configuration_change_event.h"
#include "platform/async_stream.h"
#include "platform/stream_broadcaster.h"

namespace mirn {

class ConfigurationChangeStream {
 public:
  static constexpr std::size_t kMaxSubscriberLag = 128;
  static BufferBound<ConfigurationChangeEvent> subscriberBound() { return {kMaxSubscriberLag}; }

  // Registered before it returns.
  AsyncStream<ConfigurationChangeEvent> subscribe() { return broadcaster_.subscribe(); }
  // Every registered subscriber receives the event, in broadcast order.
  void broadcast(const ConfigurationChangeEvent& event) { broadcaster_.send(event); }
  // Ends every current subscriber's stream after what it has buffered.
  void close() { broadcaster_.finishAll(); }
  std::size_t subscriberCount() const { return broadcaster_.subscriberCount(); }

 private:
  StreamBroadcaster<ConfigurationChangeEvent> broadcaster_{subscriberBound(), "A subscriber of configuration changes"};
};

}  // namespace mirn
