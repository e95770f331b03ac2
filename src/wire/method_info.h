// One row of a service's method table.
#pragma once

#include <string_view>

namespace mirn::wire {

enum class MethodKind { unary, serverStreaming };

struct MethodInfo {
  std::string_view service;  // full service name, as "vantorell.engine.v1.ContainerEngine"
  std::string_view name;     // as "StartInstance"
  std::string_view path;     // "/<service>/<name>", the path a call travels on
  MethodKind kind;
};

}  // namespace mirn::wire
