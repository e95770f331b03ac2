#pragma once

#include <google/protobuf/descriptor.h>

namespace mirn::wire {

// The descriptor of vantorell.engine.v1.ContainerEngine; its methods are in
// the order of the method table.
const google::protobuf::ServiceDescriptor& containerEngineService();

// The descriptor of vantorell.catalog.v1.CatalogService.
const google::protobuf::ServiceDescriptor& catalogService();

}  // namespace mirn::wire
