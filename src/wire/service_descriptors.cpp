#include "wire/service_descriptors.h"

#include "vantorell/catalog/v1/catalog.pb.h"
#include "vantorell/engine/v1/engine.pb.h"

namespace mirn::wire {
namespace {

// The engine's service file declares no message, so no generated class pulls
// its code out of this static library, and without that code the generated
// pool does not know the service. Keeping a reference to the file's
// descriptor table, which its generated header exports, links it in.
[[gnu::used]] const void* const engineServiceFile =
    &::descriptor_table_vantorell_2fengine_2fv1_2fengine_2eproto;

}  // namespace

const google::protobuf::ServiceDescriptor& containerEngineService() {
  return *google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "vantorell.engine.v1.ContainerEngine");
}

const google::protobuf::ServiceDescriptor& catalogService() {
  return *vantorell::catalog::v1::ListAppsRequest::descriptor()->file()->service(0);
}

}  // namespace mirn::wire
