// Fan-out of configuration changes (ports, environment, resources) to every
// subscriber, whatever the instance; subscribers filter for themselves.
// Nothing is replayed. A subscriber whose stream ends is dropped by its
// termination hook, which only signals the broadcaster and may run on any
// thread; one that leaves more than kMaxSubscriberLag events untaken has its
// stream ended as overrun.
#pragma once

#include "engine/state_streams.h"
#include "models/configuration_change_event.h"

namespace mirn {

class ConfigurationChangeStream : public StateStream<ConfigurationChangeEvent> {
 public:
  ConfigurationChangeStream() : StateStream("A subscriber of configuration changes") {}
};

}  // namespace mirn
