// Resource metrics of containers and instances between the model and the wire.
#pragma once

#include "logic/conversions/wire_namespaces.h"
#include "models/resource_metrics.h"

namespace mirn {

wire::v1::ResourceMetrics toProto(const ResourceMetrics& metrics);
ResourceMetrics fromProto(const wire::v1::ResourceMetrics& metrics);

wire::v1::InstanceResourceMetrics toProto(const InstanceResourceMetrics& metrics);
InstanceResourceMetrics fromProto(const wire::v1::InstanceResourceMetrics& metrics);

}  // namespace mirn
