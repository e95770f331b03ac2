// A hook that holds routed calls before their operation runs, such as the gate
// that waits for the engine's start-up initialization.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>

#include "wire/method_info.h"

namespace mirn::wire {

class CallGate {
 public:
  virtual ~CallGate() = default;

  // Called once per routed call of `method`, after its request stream has
  // been read. The gate calls `resume` exactly once, from any thread and at
  // any later time: with OK to let the call go on, or with the status that
  // ends it.
  virtual void admit(const MethodInfo& method, std::function<void(grpc::Status)> resume) = 0;
};

}  // namespace mirn::wire
