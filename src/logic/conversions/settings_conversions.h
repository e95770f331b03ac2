// An instance's effective ports, environment variables and memory limits,
// as the configuration calls carry them.
#pragma once

#include "logic/conversions/wire_namespaces.h"
#include "models/resolved_settings.h"

namespace mirn {

// An empty description stays an empty description in both directions.
wire::v1::PortMapping toProto(const ResolvedPort& port);
ResolvedPort fromProto(const wire::v1::PortMapping& port);

// The variable's category, format and group do not travel: they are written
// as absent and read as none.
wire::v1::EnvironmentVariable toProto(const ResolvedEnvironmentVariable& variable);
ResolvedEnvironmentVariable fromProto(const wire::v1::EnvironmentVariable& variable);

wire::v1::ResourceLimitEntry toProto(const ResolvedResourceLimits& limits);
ResolvedResourceLimits fromProto(const wire::v1::ResourceLimitEntry& limits);

}  // namespace mirn
